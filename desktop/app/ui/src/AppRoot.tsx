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
}

type Action =
  | { type: 'polled'; agent: AgentStatus; goals: Goal[]; role: Role | null; now: number }
  | { type: 'error'; text: string }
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
      return { ...state, agent, goals, role, now, declaredGoal, view, error: '' };
    }
    case 'error':
      return { ...state, error: action.text };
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
      dispatch({ type: 'error', text: errorText(failure) });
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
      if (failures.length > 0) dispatch({ type: 'error', text: errorText(failures[0]) });
    })();
  }, [shieldUp]);

  const planShownFor = useRef(0);
  const dayStart = core?.day_start_ms ?? 0;
  useEffect(() => {
    if (!due || dayStart === planShownFor.current) return;
    planShownFor.current = dayStart;
    showWindow().catch(() => undefined);
  }, [due, dayStart]);

  const onerror = (failure: unknown) => dispatch({ type: 'error', text: errorText(failure) });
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
  if (!agent) {
    body = <LoadingView failing={state.error !== ''} />;
  } else if (!core) {
    body = <OnboardingView ondone={poll} onerror={onerror} />;
  } else if (reason) {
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
    body = <FamilyView status={core} onclose={goHome} onerror={onerror} />;
  } else if (view === 'pair') {
    body = <PairView onclose={goHome} onerror={onerror} />;
  } else if (view === 'settings') {
    body = <SettingsView onclose={goHome} onerror={onerror} />;
  } else if (due || view === 'plan') {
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
      {body}
      {state.error !== '' && (
        <p role="alert" class="toast error">
          {state.error}
        </p>
      )}
    </>
  );
}
