// A minor's page about their guardian: ask for more minutes, a rest day or a
// site for homework, see the requests still waiting, and see exactly what the
// guardian sees of this device.

import { useEffect, useRef, useState } from 'preact/hooks';
import { Icon } from '../components/Icon';
import { agentRequest, getFamilyLists } from '../lib/api';
import { clockText, dateText, tr, trCount } from '../lib/i18n';
import type { FamilyAlert, FamilyAlertView, PendingRequest, RequestKind, Status } from '../lib/types';

const REFRESH_EVERY_MS = 30_000;

/** The text of a request, by its kind; a kind this device never sends reads as a rest day. */
export function requestText(kind: RequestKind): string {
  switch (kind.what) {
    case 'extra_permit':
      return tr('family.req_extra', { n: kind.minutes });
    case 'add_site':
      return tr('family.req_site', { domain: kind.domain });
    case 'later_bedtime':
      return tr('family.req_bedtime', { n: kind.minutes });
    default:
      return tr('family.rest_day');
  }
}

export function alertText(alert: FamilyAlert): string {
  switch (alert.alert) {
    case 'tamper':
      return tr(`tamper.${alert.what}`);
    case 'emergency':
      return tr('family.emergency_used');
    case 'granted':
      return tr('family.granted');
    case 'blocked_sites':
      return trCount('family.blocked_sites', alert.count);
  }
}

/** Short weekday, day and short month, then the time of day. */
export function entryTime(atMs: number): string {
  return `${dateText(atMs, 'short')}, ${clockText(atMs)}`;
}

function alertKey(view: FamilyAlertView): string {
  return `${view.at_ms}|${view.device_label}|${view.alert.alert}`;
}

export function FamilyView({
  status,
  onclose,
  onerror,
}: {
  status: Status;
  onclose: () => void;
  onerror: (failure: unknown) => void;
}) {
  const [requests, setRequests] = useState<PendingRequest[]>([]);
  const [alerts, setAlerts] = useState<FamilyAlertView[]>([]);
  const [site, setSite] = useState('');
  const [sending, setSending] = useState(false);
  const [sentLine, setSentLine] = useState('');
  const alive = useRef(true);

  const refresh = useRef(async () => {
    try {
      const lists = await getFamilyLists();
      if (!alive.current) return;
      setRequests(lists.requests);
      setAlerts(lists.alerts);
    } catch (failure) {
      if (alive.current) onerror(failure);
    }
  }).current;

  useEffect(() => {
    alive.current = true;
    refresh();
    const timer = setInterval(refresh, REFRESH_EVERY_MS);
    return () => {
      alive.current = false;
      clearInterval(timer);
    };
  }, []);

  const send = async (what: RequestKind) => {
    setSending(true);
    try {
      await agentRequest({ cmd: 'family_request', what });
      if (!alive.current) return;
      setSentLine(tr('family.sent', { what: requestText(what) }));
      setSite('');
      await refresh();
    } catch (failure) {
      onerror(failure);
    } finally {
      if (alive.current) setSending(false);
    }
  };

  const siteText = site.trim();
  const done = status.goals.filter((g) => g.completed).length;
  const passes = trCount('home.passes_available', status.permits_left);

  return (
    <main class="family stack">
      <button type="button" class="btn-text start" onClick={onclose}>
        {tr('common.back')}
      </button>
      <h1>{tr('home.your_guardian')}</h1>

      <section class="card stack ask" aria-labelledby="family-ask">
        <h2 id="family-ask">{tr('family.ask_title')}</h2>
        <div class="row">
          <button
            type="button"
            class="btn-secondary ask-extra"
            disabled={sending}
            onClick={() => send({ what: 'extra_permit', minutes: 15 })}
          >
            {tr('family.more_15')}
          </button>
          <button
            type="button"
            class="btn-secondary ask-rest"
            disabled={sending}
            onClick={() => send({ what: 'rest_day' })}
          >
            {tr('family.rest_day')}
          </button>
        </div>
        <form
          class="row site-form"
          onSubmit={(e) => {
            e.preventDefault();
            if (!sending && siteText !== '') send({ what: 'add_site', domain: siteText });
          }}
        >
          <label class="grow-field">
            <small class="muted">{tr('family.site_label')}</small>
            <input
              type="text"
              maxLength={253}
              placeholder="example.org"
              autocomplete="off"
              value={site}
              onInput={(e) => setSite(e.currentTarget.value)}
            />
          </label>
          <button type="submit" class="btn-secondary ask-site" disabled={sending || siteText === ''}>
            {tr('family.ask_access')}
          </button>
        </form>
        {sentLine !== '' && (
          <p role="status" class="sent">
            {sentLine}
          </p>
        )}
        {requests.length > 0 && (
          <>
            <h3>{tr('family.waiting')}</h3>
            <ul class="requests">
              {requests.map((request) => (
                <li key={request.request_id}>
                  {requestText(request.what)} <span class="muted">· {entryTime(request.at_ms)}</span>
                </li>
              ))}
            </ul>
          </>
        )}
      </section>

      <section class="card stack mirror" aria-labelledby="family-mirror">
        <h2 id="family-mirror" class="row">
          <Icon name="target" /> {tr('family.mirror_title')}
        </h2>
        <p class="muted">{tr('family.mirror_note')}</p>
        <p class="today">{tr('family.today', { done, total: status.goals.length, passes })}</p>
        {alerts.length === 0 ? (
          <p class="muted">{tr('family.no_alerts')}</p>
        ) : (
          <ul class="alerts">
            {alerts.map((view) => (
              <li key={alertKey(view)}>
                {alertText(view.alert)}{' '}
                <span class="muted">
                  · {entryTime(view.at_ms)} · {view.device_label}
                </span>
              </li>
            ))}
          </ul>
        )}
        <small class="muted">{tr('family.never_sees')}</small>
      </section>
    </main>
  );
}
