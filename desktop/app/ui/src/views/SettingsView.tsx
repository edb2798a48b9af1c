// What can be changed or taken away on this computer once the profile exists:
// a local unlock, the fixed goals, a technical report for support, and the
// erasing of all of this computer's data. The agent enforces every rule; the
// page shows what it allows and reports what it answers.

import { useEffect, useRef, useState } from 'preact/hooks';
import { GoalsEditor } from '../components/GoalsEditor';
import { SecretInput } from '../components/SecretInput';
import { ChoiceButton } from '../components/fields';
import { useActiveConfig } from '../lib/activeConfig';
import { agentRequest, getAuthState, getText } from '../lib/api';
import { copyText } from '../lib/clipboard';
import { tr, weekdayClockText } from '../lib/i18n';
import type { AuthFactor, AuthState, Config, Goal, TypedFactor } from '../lib/types';
import { secretAcceptable } from './OnboardingView';

/** The methods that can be entered on this computer, in the policy's order. */
export function typedMethods(auth: AuthState | null): TypedFactor[] {
  return (auth?.usable ?? []).filter((f: AuthFactor): f is TypedFactor => f !== 'biometric');
}

/** The configuration as read, with only its goals replaced (key order kept). */
export function configWithGoals(config: Config, goals: Goal[]): Config {
  return { ...config, goals };
}

/** The outcome line of a save that applies from `fromMs`. */
export function savedLine(fromMs: number, now: number): string {
  if (fromMs <= now) return tr('settings.applies_now');
  return tr('settings.applies_from', { when: weekdayClockText(fromMs) });
}

const FACTOR_KEYS: Record<TypedFactor, string> = {
  pin: 'settings.factor_pin',
  password: 'settings.factor_password',
  pattern: 'settings.factor_pattern',
};

export function SettingsView({ onclose, onerror }: { onclose: () => void; onerror: (failure: unknown) => void }) {
  const [auth, setAuth] = useState<AuthState | null>(null);
  const [factor, setFactor] = useState<TypedFactor | null>(null);
  const [secret, setSecret] = useState('');
  const { config, reload } = useActiveConfig(onerror);
  const [goals, setGoals] = useState<Goal[]>([]);
  const [saveLine, setSaveLine] = useState('');
  const [report, setReport] = useState<string | null>(null);
  const [reportCopied, setReportCopied] = useState(false);
  const [eraseAsked, setEraseAsked] = useState(false);
  const [busy, setBusy] = useState(false);
  const alive = useRef(true);

  const readAuth = async () => {
    try {
      const state = await getAuthState();
      if (!alive.current) return;
      setAuth(state);
      setFactor((chosen) => chosen ?? typedMethods(state)[0] ?? null);
    } catch (failure) {
      if (alive.current) onerror(failure);
    }
  };

  useEffect(() => {
    alive.current = true;
    readAuth();
    return () => {
      alive.current = false;
      // However the view closes, the local authorization ends with it.
      agentRequest({ cmd: 'lock_settings' }).catch(() => undefined);
    };
  }, []);

  useEffect(() => {
    if (config) setGoals(config.goals);
  }, [config]);

  const action = async (work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
    } catch (failure) {
      if (alive.current) onerror(failure);
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const unlock = () =>
    action(async () => {
      const typed = secret;
      setSecret('');
      await agentRequest({ cmd: 'authorize_local', factor, secret: typed });
      await readAuth();
    });

  const save = () =>
    action(async () => {
      if (!config) return;
      setSaveLine('');
      const reply = await agentRequest({ cmd: 'set_config', config: configWithGoals(config, goals) });
      if (reply.type !== 'effective' || typeof reply.from_ms !== 'number') return;
      setSaveLine(savedLine(reply.from_ms, Date.now()));
      await reload();
    });

  const createReport = () =>
    action(async () => {
      setReport(await getText({ cmd: 'diagnostic_report', platform: [`ui=desktop platform=${navigator.platform}`] }));
    });

  const copyReport = async () => {
    if (report === null) return;
    try {
      await copyText(report);
      if (alive.current) setReportCopied(true);
    } catch (failure) {
      onerror(failure);
    }
  };

  const erase = () =>
    action(async () => {
      await agentRequest({ cmd: 'erase_all' });
      onclose();
    });

  const typed = typedMethods(auth);
  const canUnlock = !busy && factor !== null && secretAcceptable(factor, secret);
  const showUnlock = auth !== null && !auth.unlocked && typed.length > 0;

  let eraseBody;
  if (auth === null) {
    eraseBody = <p class="muted">{tr('app.connecting')}</p>;
  } else if (!auth.unlocked) {
    eraseBody = <p class="muted">{tr(typed.length === 0 ? 'settings.no_typed_method' : 'settings.unlock_first')}</p>;
  } else if (auth.contact_required) {
    eraseBody = <p class="muted">{tr('settings.erase_needs_contact')}</p>;
  } else if (eraseAsked) {
    eraseBody = (
      <>
        <p class="error" role="alert">
          {tr('settings.erase_confirm')}
        </p>
        <div class="row">
          <button type="button" class="btn-danger solid erase-confirm" disabled={busy} onClick={erase}>
            {tr('settings.erase_confirm_button')}
          </button>
          <button type="button" class="btn-secondary" onClick={() => setEraseAsked(false)}>
            {tr('common.cancel')}
          </button>
        </div>
      </>
    );
  } else {
    eraseBody = (
      <button type="button" class="btn-danger start erase-ask" onClick={() => setEraseAsked(true)}>
        {tr('settings.erase_button')}
      </button>
    );
  }

  return (
    <main class="settings stack">
      <button type="button" class="btn-text start" onClick={onclose}>
        {tr('common.back')}
      </button>
      <h1>{tr('settings.title')}</h1>

      {showUnlock && (
        <section class="card stack unlock-card" aria-labelledby="settings-unlock">
          <h2 id="settings-unlock">{tr('settings.unlock')}</h2>
          <p>{tr('settings.unlock_lead')}</p>
          {typed.length > 1 && (
            <div class="row" role="group" aria-label={tr('settings.method')}>
              {typed.map((method) => (
                <ChoiceButton
                  key={method}
                  pressed={factor === method}
                  onchoose={() => {
                    setFactor(method);
                    setSecret('');
                  }}
                >
                  {tr(FACTOR_KEYS[method])}
                </ChoiceButton>
              ))}
            </div>
          )}
          {factor && (
            <SecretInput factor={factor} value={secret} onvalue={setSecret} onsubmit={canUnlock ? unlock : undefined} />
          )}
          <button type="button" class="btn-primary start unlock" disabled={!canUnlock} onClick={unlock}>
            {tr('settings.unlock')}
          </button>
        </section>
      )}

      {config && (
        <section class="card stack goals-card" aria-labelledby="settings-goals">
          <h2 id="settings-goals">{tr('onb.fixed_goals')}</h2>
          <GoalsEditor goals={goals} onchange={setGoals} />
          <small class="muted">{tr('onb.anti_impulse')}</small>
          <button type="button" class="btn-primary start save-goals" disabled={busy} onClick={save}>
            {tr('settings.save_goals')}
          </button>
          {saveLine !== '' && (
            <p role="status" class="save-line">
              {saveLine}
            </p>
          )}
        </section>
      )}

      <section class="card stack report-card" aria-labelledby="settings-report">
        <h2 id="settings-report">{tr('settings.report_title')}</h2>
        <p class="muted">{tr('settings.report_lead')}</p>
        {report === null ? (
          <button type="button" class="btn-secondary start report-create" disabled={busy} onClick={createReport}>
            {tr('settings.report_create')}
          </button>
        ) : (
          <>
            <pre class="report">{report}</pre>
            <button type="button" class="btn-secondary start report-copy" onClick={copyReport}>
              {tr(reportCopied ? 'pair.copied' : 'settings.report_copy')}
            </button>
          </>
        )}
      </section>

      <section class="card stack erase-card" aria-labelledby="settings-erase">
        <h2 id="settings-erase">{tr('settings.erase_title')}</h2>
        <p class="muted">{tr('settings.erase_lead')}</p>
        {eraseBody}
      </section>
    </main>
  );
}
