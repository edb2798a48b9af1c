// Shown while this device belongs to no profile: create a personal profile,
// or join one with a pairing code from another device.

import { useEffect, useRef, useState } from 'preact/hooks';
import { SecretInput, patternCells } from '../components/SecretInput';
import { GoalsEditor } from '../components/GoalsEditor';
import { ChoiceButton, NumberField } from '../components/fields';
import { agentRequest, getStatus, getText } from '../lib/api';
import { boxNumber, EVERY_DAY } from '../lib/goals';
import { parseClock, tr, weekdayNames } from '../lib/i18n';
import type { Config, Goal, TypedFactor } from '../lib/types';
import { wait } from '../lib/wait';

const JOIN_POLLS = 100;
const JOIN_POLL_MS = 3_000;

export function defaultGoals(): Goal[] {
  return [
    {
      id: 'read-30',
      title: tr('onb.goal_read'),
      kind: 'key',
      target_minutes: 30,
      target_count: 1,
      methods: ['focus_session', 'honor_declaration'],
      weekdays: EVERY_DAY,
      apps: [],
      sites: [],
    },
    {
      id: 'eat-healthy',
      title: tr('onb.goal_eat'),
      kind: 'habit',
      target_minutes: 0,
      target_count: 2,
      methods: ['honor_declaration'],
      weekdays: EVERY_DAY,
      apps: [],
      sites: [],
    },
  ];
}

export interface ProfileForm {
  wake: string;
  bedtime: string;
  freeDays: number;
  passes: string;
  passMinutes: string;
  goals: Goal[];
}

/** The configuration a new profile starts with; weekly bonus and auth keep their defaults. */
export function configFromForm(form: ProfileForm): Config {
  return {
    schedule: { wake: { minutes: parseClock(form.wake) }, bedtime: { minutes: parseClock(form.bedtime) } },
    permits_per_day: boxNumber(form.passes, 0, 10),
    permit_minutes: boxNumber(form.passMinutes, 1, 60),
    permit_cooldown_minutes: 60,
    emergency_minutes: 15,
    emergency_penalty: 1,
    habit_penalty: true,
    goals: form.goals,
    free_days: form.freeDays,
    essential_apps: [],
    focus_apps: [],
    web_allowlist: [],
  };
}

export function secretAcceptable(factor: TypedFactor | null, secret: string): boolean {
  if (factor === null) return true;
  if (factor === 'pattern') return patternCells(secret).length >= 4;
  return secret !== '';
}

function deviceLabel(name: string): string {
  return name.trim() || 'PC';
}

const FACTORS: readonly TypedFactor[] = ['pin', 'password', 'pattern'];

export function OnboardingView({ ondone, onerror }: { ondone: () => void; onerror: (failure: unknown) => void }) {
  const [tab, setTab] = useState<'new' | 'join'>('new');
  const [deviceName, setDeviceName] = useState('PC');
  const [wake, setWake] = useState('06:30');
  const [bedtime, setBedtime] = useState('22:30');
  const [freeDays, setFreeDays] = useState(96);
  const [passes, setPasses] = useState('3');
  const [passMinutes, setPassMinutes] = useState('5');
  const [goals, setGoals] = useState<Goal[]>(defaultGoals);
  const [factor, setFactor] = useState<TypedFactor | null>(null);
  const [secret, setSecret] = useState('');
  const [pairingCode, setPairingCode] = useState('');
  const [comparison, setComparison] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  // The join road waits for the agent over minutes; it must stop once the view is gone.
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const chooseFactor = (next: TypedFactor | null) => {
    setFactor(next);
    setSecret('');
  };

  const create = async () => {
    setBusy(true);
    try {
      if (factor) await agentRequest({ cmd: 'check_secret', factor, secret });
      const config = configFromForm({ wake, bedtime, freeDays, passes, passMinutes, goals });
      await agentRequest({ cmd: 'create_profile', label: deviceLabel(deviceName), config });
      if (factor) await agentRequest({ cmd: 'set_secret', factor, secret });
      setSecret('');
      ondone();
    } catch (failure) {
      onerror(failure);
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const join = async () => {
    setBusy(true);
    try {
      const code = await getText({ cmd: 'pairing_join', qr: pairingCode.trim(), label: deviceLabel(deviceName) });
      if (!alive.current) return;
      setComparison(code ?? '');
      for (let i = 0; i < JOIN_POLLS; i++) {
        await wait(JOIN_POLL_MS);
        if (!alive.current) return;
        const agent = await getStatus();
        if (!alive.current) return;
        if (agent.core) {
          ondone();
          return;
        }
      }
    } catch (failure) {
      if (alive.current) onerror(failure);
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const long = weekdayNames('long');
  const narrow = weekdayNames('narrow');
  const hasKey = goals.some((goal) => goal.kind === 'key');
  const canCreate = !busy && hasKey && secretAcceptable(factor, secret);

  return (
    <main class="onb stack">
      <header class="stack-tight">
        <img src="/logo.png" width={64} height={64} alt="" />
        <h1>{tr('onb.title')}</h1>
        <p class="lead muted">{tr('onb.subtitle')}</p>
      </header>

      <div class="row" role="tablist" aria-label={tr('onb.how_to_start')}>
        {(['new', 'join'] as const).map((name) => (
          <button
            type="button"
            role="tab"
            key={name}
            aria-selected={tab === name}
            class={tab === name ? 'btn-tonal' : 'btn-text'}
            onClick={() => setTab(name)}
          >
            {tr(name === 'new' ? 'onb.create' : 'onb.join')}
          </button>
        ))}
      </div>

      <label>
        <span>{tr('onb.device_name')}</span>
        <input
          type="text"
          name="device-name"
          maxLength={64}
          value={deviceName}
          onInput={(e) => setDeviceName(e.currentTarget.value)}
        />
      </label>

      <div class="stack" hidden={tab !== 'new'}>
        <section class="card stack" aria-labelledby="onb-schedule">
          <h2 id="onb-schedule">{tr('onb.schedule')}</h2>
          <div class="row">
            <label>
              <span>{tr('onb.wake')}</span>
              <input type="time" name="wake" value={wake} onInput={(e) => setWake(e.currentTarget.value)} />
            </label>
            <label>
              <span>{tr('onb.bedtime')}</span>
              <input type="time" name="bedtime" value={bedtime} onInput={(e) => setBedtime(e.currentTarget.value)} />
            </label>
          </div>
          <fieldset class="free-days">
            <legend>
              {tr('onb.free_days')} <small class="muted">{tr('onb.free_days_hint')}</small>
            </legend>
            <div class="row">
              {narrow.map((name, day) => (
                <label class="day" key={day}>
                  <input
                    type="checkbox"
                    aria-label={long[day]}
                    data-day={day}
                    checked={(freeDays & (1 << day)) !== 0}
                    onChange={() => setFreeDays((mask) => mask ^ (1 << day))}
                  />
                  <span>{name}</span>
                </label>
              ))}
            </div>
          </fieldset>
          <div class="row">
            <NumberField
              label={tr('onb.passes_per_day')}
              name="passes"
              min={0}
              max={10}
              value={passes}
              onvalue={setPasses}
            />
            <NumberField
              label={tr('onb.minutes_per_pass')}
              name="pass-minutes"
              min={1}
              max={60}
              value={passMinutes}
              onvalue={setPassMinutes}
            />
          </div>
          <p class="muted">{tr('onb.anti_impulse')}</p>
        </section>

        <section class="card stack" aria-labelledby="onb-protect">
          <h2 id="onb-protect">{tr('onb.protect_title')}</h2>
          <p class="muted">{tr('onb.protect_hint')}</p>
          <div class="row" role="group" aria-label={tr('settings.method')}>
            <ChoiceButton pressed={factor === null} onchoose={() => chooseFactor(null)}>
              {tr('onb.protect_none')}
            </ChoiceButton>
            {FACTORS.map((name) => (
              <ChoiceButton key={name} pressed={factor === name} onchoose={() => chooseFactor(name)}>
                {tr(`settings.factor_${name}`)}
              </ChoiceButton>
            ))}
          </div>
          {factor && (
            <div class="stack-tight">
              <p class="muted">{tr(`onb.hint_${factor}`)}</p>
              <SecretInput
                factor={factor}
                value={secret}
                onvalue={setSecret}
                onsubmit={canCreate ? create : undefined}
              />
            </div>
          )}
        </section>

        <section class="card stack" aria-labelledby="onb-goals">
          <h2 id="onb-goals">{tr('onb.fixed_goals')}</h2>
          <GoalsEditor goals={goals} onchange={setGoals} />
        </section>

        <button type="button" class="btn-primary start" disabled={!canCreate} onClick={create}>
          {tr('onb.create_profile')}
        </button>
      </div>
      {tab === 'join' &&
        (comparison !== null ? (
          <section class="card stack" aria-live="polite">
            <p>{tr('onb.check_code')}</p>
            <p class="code num">{comparison}</p>
            <p class="muted">{tr('onb.confirm_there')}</p>
          </section>
        ) : (
          <div class="stack">
            <p>{tr('onb.join_instructions')}</p>
            <textarea
              rows={4}
              name="pairing-code"
              aria-label={tr('onb.pairing_code')}
              value={pairingCode}
              onInput={(e) => setPairingCode(e.currentTarget.value)}
            />
            <button type="button" class="btn-primary start" disabled={busy || pairingCode.trim() === ''} onClick={join}>
              {tr('onb.join_button')}
            </button>
          </div>
        ))}
    </main>
  );
}
