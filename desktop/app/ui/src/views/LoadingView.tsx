import { tr } from '../lib/i18n';

export function LoadingView({ failing }: { failing: boolean }) {
  return (
    <main class="loading">
      <img src="/logo.png" width={72} height={72} alt="" />
      <h1>Tarnwick</h1>
      <p class="muted" aria-live="polite">
        {tr(failing ? 'app.no_service' : 'app.connecting')}
      </p>
    </main>
  );
}
