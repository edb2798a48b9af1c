// The page's one top-level component: keeps the agent's status fresh, chooses
// the view, switches the theme, raises the shield at bedtime and brings the
// window forward when the day's plan is due.

import { useEffect, useReducer, useRef } from 'preact/hooks';
import { agentRequest, getRole, getStatus, getTodayGoals, lockScreen, setShield, showWindow } from './lib/api';
import { dayState, planDue, shieldReason, themeFor } from './lib/day';
import { errorText } from './lib/i18n';
import type { AgentRequestBody, AgentStatus, Goal, Role } from './lib/types';
import { FamilyView } from './views/FamilyView';
import { FocusView } from './views/FocusView';
import { HomeView } from './views/HomeView';
import { LoadingView } from './views/LoadingView';
import { OnboardingView } from './views/OnboardingView';
import { PairView } from './views/PairView';
import { PlanView } from './views/PlanView';
import { SettingsView } from './views/SettingsView';
import { ShieldView } from './views/ShieldView';

const POLL_MS = 1_000;
/** How long an error that the user's own action caused stays, unless the user acts again first. */
export const ACTION_ERROR_MS = 8_000;

export type UiView = 'home' | 'overview' | 'family' | 'pair' | 'settings' | 'plan';

interface RootState {
  agent: AgentStatus | null;
  goals: Goal[];
  role: Role | null;
  now: number;
  view: UiView;
  declaredGoal: string | null;
  dismissedBlock: number | null;
  error: string;
  /**
   * Where the error line's text came from: a poll's failure clears on the next
   * good poll; an action's failure stays until the user's next action or for
   * ACTION_ERROR_MS, so a poll that follows the action at once cannot hide it.
   */
  errorFrom: ErrorSource;
  /** Counts action errors, so the timer of an older one never clears a newer one. */
  errorSerial: number;
}

type ErrorSource = 'poll' | 'action';

type Action =
  | { type: 'polled'; agent: AgentStatus; goals: Goal[]; role: Role | null; now: number }
  | { type: 'error'; text: string; from: ErrorSource }
  | { type: 'acted' }
  | { type: 'expire'; serial: number }
  | { type: 'view'; view: UiView }
  | { type: 'declare'; goalId: string | null }
  | { type: 'dismiss'; view?: UiView };

function reduce(state: RootState, action: Action): RootState {
  switch (action.type) {
    case 'polled': {
      const { agent, goals, role, now } = action;
      let declaredGoal = state.declaredGoal;
      if (declaredGoal !== null && !goals.some((g) => g.id === declaredGoal)) declaredGoal = null;
      let view = state.view;
      if (dayState(agent.core) !== 'focus' && view === 'overview' && declaredGoal === null) view = 'home';
      const error = state.errorFrom === 'poll' ? '' : state.error;
      return { ...state, agent, goals, role, now, declaredGoal, view, error };
    }
    case 'error':
      return {
        ...state,
        error: action.text,
        errorFrom: action.from,
        errorSerial: state.errorSerial + (action.from === 'action' ? 1 : 0),
      };
    case 'acted':
      return withoutActionError(state);
    case 'expire':
      return state.errorFrom === 'action' && state.errorSerial === action.serial ? withoutActionError(state) : state;
    case 'view':
      return { ...state, view: action.view };
    case 'declare':
      return { ...state, declaredGoal: action.goalId };
    case 'dismiss':
      return {
        ...state,
        dismissedBlock: state.agent?.blocked_at_ms ?? null,
        view: action.view ?? state.view,
      };
  }
}

/** Each view opens at its top, not where the previous one was scrolled to. */
function ScrollToTop({ screen }: { screen: string }) {
  useEffect(() => window.scrollTo(0, 0), [screen]);
  return null;
}

function withoutActionError(state: RootState): RootState {
  return state.errorFrom === 'action' ? { ...state, error: '', errorFrom: 'poll' } : state;
}

export function AppRoot() {
  const [state, dispatch] = useReducer(reduce, undefined, () => ({
    agent: null,
    goals: [],
    role: null,
    now: Date.now(),
    view: 'home' as UiView,
    declaredGoal: null,
    dismissedBlock: null,
    error: '',
    errorFrom: 'poll' as ErrorSource,
    errorSerial: 0,
  }));

  // Polls start every second whether or not the last one has finished, so an
  // older reply can arrive after a newer one: only a poll that started after
  // the one last applied may change the state.
  const pollsStarted = useRef(0);
  const pollApplied = useRef(0);
  const poll = useRef(async () => {
    const seq = ++pollsStarted.current;
    try {
      const agent = await getStatus();
      const goals = agent.core ? await getTodayGoals() : [];
      const role = agent.core ? await getRole() : null;
      if (seq <= pollApplied.current) return;
      pollApplied.current = seq;
      dispatch({ type: 'polled', agent, goals, role, now: Date.now() });
    } catch (failure) {
      if (seq <= pollApplied.current) return;
      pollApplied.current = seq;
      dispatch({ type: 'error', text: errorText(failure), from: 'poll' });
    }
  }).current;

  useEffect(() => {
    poll();
    const timer = setInterval(poll, POLL_MS);
    return () => clearInterval(timer);
  }, []);

  const { agent, goals, role, now, view, declaredGoal } = state;
  const core = agent?.core ?? null;
  const state_ = dayState(core);
  const reason = shieldReason(agent, state.dismissedBlock);
  const theme = themeFor(core, now);
  const due = planDue(core);
  const focusActive = state_ === 'focus' || declaredGoal !== null;

  useEffect(() => {
    document.documentElement.setAttribute('data-theme', theme);
  }, [theme]);

  const reasonNow = useRef(reason);
  reasonNow.current = reason;
  const shieldShown = useRef(false);
  const shieldUp = reason !== null;
  useEffect(() => {
    if (shieldUp === shieldShown.current) return;
    shieldShown.current = shieldUp;
    (async () => {
      // A failed window operation leaves the workstation to be locked all the same.
      const failures: unknown[] = [];
      await setShield(shieldUp).catch((failure) => failures.push(failure));
      if (shieldUp && reasonNow.current === 'sleep') await lockScreen().catch((failure) => failures.push(failure));
      if (failures.length > 0) dispatch({ type: 'error', text: errorText(failures[0]), from: 'poll' });
    })();
  }, [shieldUp]);

  const planShownFor = useRef(0);
  const dayStart = core?.day_start_ms ?? 0;
  useEffect(() => {
    if (!due || dayStart === planShownFor.current) return;
    planShownFor.current = dayStart;
    showWindow().catch(() => undefined);
  }, [due, dayStart]);

  // The user's next press of a key or a pointer is the next action, whatever
  // it reaches; it ends an action's error line before that action runs.
  useEffect(() => {
    const acted = () => dispatch({ type: 'acted' });
    document.addEventListener('pointerdown', acted, true);
    document.addEventListener('keydown', acted, true);
    return () => {
      document.removeEventListener('pointerdown', acted, true);
      document.removeEventListener('keydown', acted, true);
    };
  }, []);

  useEffect(() => {
    if (state.errorFrom !== 'action') return;
    const serial = state.errorSerial;
    const timer = setTimeout(() => dispatch({ type: 'expire', serial }), ACTION_ERROR_MS);
    return () => clearTimeout(timer);
  }, [state.errorFrom, state.errorSerial]);

  // Every failure a view reports comes from something the user did there.
  const onerror = (failure: unknown) => dispatch({ type: 'error', text: errorText(failure), from: 'action' });
  const onact = (request: AgentRequestBody) => {
    agentRequest(request).then(() => poll(), onerror);
  };
  const onstart = (goal: Goal) => {
    dispatch({ type: 'view', view: 'home' });
    if (goal.methods.includes('focus_session')) onact({ cmd: 'start_focus', goal_id: goal.id });
    else dispatch({ type: 'declare', goalId: goal.id });
  };
  const goHome = () => dispatch({ type: 'view', view: 'home' });

  let body;
  let screen: string;
  if (!agent) {
    screen = 'loading';
    body = <LoadingView failing={state.error !== ''} />;
  } else if (!core) {
    screen = 'onboarding';
    body = <OnboardingView ondone={poll} onerror={onerror} />;
  } else if (reason) {
    screen = 'shield';
    body = (
      <ShieldView
        reason={reason}
        agent={agent}
        goals={goals}
        now={now}
        minor={role === 'minor'}
        onstart={onstart}
        onact={onact}
        onerror={onerror}
        ondismiss={() => dispatch({ type: 'dismiss' })}
        onfamily={() => dispatch({ type: 'dismiss', view: 'family' })}
      />
    );
  } else if (view === 'family') {
    screen = 'family';
    body = <FamilyView status={core} onclose={goHome} onerror={onerror} />;
  } else if (view === 'pair') {
    screen = 'pair';
    body = <PairView onclose={goHome} onerror={onerror} />;
  } else if (view === 'settings') {
    screen = 'settings';
    body = <SettingsView onclose={goHome} onerror={onerror} />;
  } else if (due || view === 'plan') {
    screen = 'plan';
    body = (
      <PlanView
        goals={goals}
        adding={!due}
        onerror={onerror}
        ondone={() => {
          goHome();
          poll();
        }}
        oncancel={goHome}
      />
    );
  } else if (focusActive && view !== 'overview') {
    screen = 'focus';
    const inFocus = core.state.state === 'focus' ? core.state : null;
    body = (
      <FocusView
        status={core}
        goals={goals}
        goalId={inFocus ? inFocus.goal_id : (declaredGoal ?? '')}
        declaring={!inFocus}
        onact={onact}
        onerror={onerror}
        onoverview={() => dispatch({ type: 'view', view: 'overview' })}
        ondeclared={() => {
          dispatch({ type: 'declare', goalId: null });
          poll();
        }}
        oncancel={() => dispatch({ type: 'declare', goalId: null })}
      />
    );
  } else {
    screen = 'home';
    body = (
      <HomeView
        agent={agent}
        status={core}
        goals={goals}
        now={now}
        focusActive={focusActive}
        onstart={onstart}
        onact={onact}
        onerror={onerror}
        onpair={() => dispatch({ type: 'view', view: 'pair' })}
        onfamily={role === 'minor' ? () => dispatch({ type: 'view', view: 'family' }) : undefined}
        onplan={() => dispatch({ type: 'view', view: 'plan' })}
        onsettings={() => dispatch({ type: 'view', view: 'settings' })}
        onback={goHome}
      />
    );
  }

  return (
    <>
      <ScrollToTop screen={screen} />
      {body}
      {state.error !== '' && (
        <p role="alert" class="toast error">
          {state.error}
        </p>
      )}
    </>
  );
}
