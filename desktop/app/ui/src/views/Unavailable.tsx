// Stands where a section of the page is not part of this build yet: it says
// so plainly and offers the way back, so nothing pretends to work.

import { tr } from '../lib/i18n';

export function Unavailable({ section, onback }: { section: string; onback?: () => void }) {
  return (
    <main class="unavailable stack" data-section={section}>
      {onback && (
        <button type="button" class="btn-text start" onClick={onback}>
          {tr('common.back')}
        </button>
      )}
      <p role="status">{tr('denied.wrong_state')}</p>
    </main>
  );
}
