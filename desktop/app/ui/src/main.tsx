import { render } from 'preact';
import { AppRoot } from './AppRoot';
import { pickLanguage } from './lib/i18n';
import './styles.css';

pickLanguage();
const mount = document.getElementById('app');
if (mount) render(<AppRoot />, mount);
