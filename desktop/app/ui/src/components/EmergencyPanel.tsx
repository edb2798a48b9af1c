// Opens the whole PC for the configured emergency length, after a written
// reason (never sent) and a 60-second wait.

import { useEffect, useState } from 'preact/hooks';
import { agentRequest } from '../lib/api';
import { tr, trCount } from '../lib/i18n';
import { Icon } from './Icon';

const WAIT_SECONDS = 60;
const MIN_REASON = 10;

export function EmergencyPanel({
  minutes = 15,
  penalty = 1,
  onerror,
}: {
  minutes?: number;
  penalty?: number;
  onerror?: (failure: unknown) => void;
}) {
  const [open, setOpen] = useState(false);
  const [reason, setReason] = useState('');
  const [countdown, setCountdown] = useState(WAIT_SECONDS);

  useEffect(() => {
    if (!open) return;
    const timer = setInterval(() => setCountdown((n) => Math.max(0, n - 1)), 1_000);
    return () => clearInterval(timer);
  }, [open]);

  const openPanel = () => {
    setCountdown(WAIT_SECONDS);
    setOpen(true);
  };

  if (!open) {
    return (
      <button type="button" class="btn-danger emergency-open" onClick={openPanel}>
        <Icon name="alert" size={18} /> {tr('emergency.title')}
      </button>
    );
  }

  const ready = countdown === 0;
  const use = async () => {
    try {
      await agentRequest({ cmd: 'emergency' });
      setOpen(false);
      setReason('');
    } catch (failure) {
      onerror?.(failure);
    }
  };
  const cost = penalty > 0 ? trCount('emergency.cost', penalty) : tr('emergency.recorded');

  return (
    <section class="card emergency stack" aria-labelledby="emergency-title">
      <h3 id="emergency-title">{tr('emergency.title')}</h3>
      <p class="muted">
        {tr('emergency.gives', { minutes })} {cost}
      </p>
      <div class="stack-tight">
        <label>
          <span>{tr('emergency.why')}</span>
          <textarea rows={2} maxLength={200} value={reason} onInput={(e) => setReason(e.currentTarget.value)} />
        </label>
        <small class="muted">{tr('emergency.not_saved')}</small>
      </div>
      <div class="row">
        <button
          type="button"
          class="btn-secondary"
          disabled={!ready || reason.trim().length < MIN_REASON}
          onClick={use}
        >
          {ready ? tr('emergency.use', { minutes }) : tr('common.wait_seconds', { n: countdown })}
        </button>
        <button type="button" class="btn-text" onClick={() => setOpen(false)}>
          {tr('common.cancel')}
        </button>
      </div>
      <p class="sr-only" aria-live="polite">
        {ready ? tr('emergency.ready') : ''}
      </p>
    </section>
  );
}
