// Requests to the agent and operations of the native host, over whichever
// transport the page runs with (see transport.ts).

import { hasWebkitHost, postToHost, shellInvoke } from './transport';
import type {
  AgentReply,
  AgentRequestBody,
  AgentStatus,
  AuthState,
  Config,
  DeviceSeen,
  FamilyAlertView,
  Goal,
  PendingRequest,
  Role,
} from './types';

/** A refusal or failure that the agent answered with an error reply. */
export class AgentError extends Error {
  readonly code: string;
  readonly cooldown_minutes: number;

  constructor(code: string, cooldownMinutes: number, message: string) {
    super(message);
    this.code = code;
    this.cooldown_minutes = cooldownMinutes;
  }
}

function unexpected(): Error {
  return new Error('unexpected response');
}

function asReply(value: unknown): AgentReply {
  if (value !== null && typeof value === 'object' && typeof (value as AgentReply).type === 'string') {
    return value as AgentReply;
  }
  throw unexpected();
}

/** Sends one request through the active transport and returns the reply object. */
export async function agentTransport(request: AgentRequestBody): Promise<AgentReply> {
  if (hasWebkitHost) {
    const answer = await postToHost('agent', request);
    if (typeof answer !== 'string') throw unexpected();
    let parsed: unknown;
    try {
      parsed = JSON.parse(answer);
    } catch {
      throw unexpected();
    }
    return asReply(parsed);
  }
  return asReply(await shellInvoke('agent', { request }));
}

/** Like agentTransport, but an error reply fails with an AgentError. */
export async function agentRequest(request: AgentRequestBody): Promise<AgentReply> {
  const reply = await agentTransport(request);
  if (reply.type === 'error') {
    const cooldown = typeof reply.cooldown_minutes === 'number' ? reply.cooldown_minutes : 0;
    const code = typeof reply.code === 'string' ? reply.code : '';
    const message = typeof reply.message === 'string' ? reply.message : '';
    throw new AgentError(code, cooldown, message);
  }
  return reply;
}

function listOf<T>(reply: AgentReply, type: string, key: string): T[] {
  const value = reply.type === type ? reply[key] : undefined;
  return Array.isArray(value) ? (value as T[]) : [];
}

/**
 * A goal as the agent writes it, with the keys it leaves out when empty
 * (`apps`, `sites`) put back as empty lists, so no view meets a missing list.
 */
export function goalFromReply(value: unknown): Goal {
  const goal = value as Goal;
  return { ...goal, apps: goal.apps ?? [], sites: goal.sites ?? [] };
}

/** A configuration as the agent writes it, its goals read as above. */
export function configFromReply(value: unknown): Config {
  const config = value as Config;
  return { ...config, goals: Array.isArray(config.goals) ? config.goals.map(goalFromReply) : [] };
}

export async function getStatus(): Promise<AgentStatus> {
  const reply = await agentRequest({ cmd: 'status' });
  if (reply.type !== 'status' || reply.agent === null || typeof reply.agent !== 'object') {
    throw unexpected();
  }
  return reply.agent as AgentStatus;
}

const ROLES: readonly string[] = ['owner', 'guardian', 'minor', 'trusted_contact'];

export async function getRole(): Promise<Role | null> {
  const reply = await agentRequest({ cmd: 'my_role' });
  const role = reply.type === 'role' ? reply.role : null;
  return typeof role === 'string' && ROLES.includes(role) ? (role as Role) : null;
}

export async function getFamilyLists(): Promise<{
  requests: PendingRequest[];
  alerts: FamilyAlertView[];
}> {
  const [requests, alerts] = await Promise.all([
    agentRequest({ cmd: 'pending_requests' }),
    agentRequest({ cmd: 'family_alerts' }),
  ]);
  return {
    requests: listOf<PendingRequest>(requests, 'requests', 'requests'),
    alerts: listOf<FamilyAlertView>(alerts, 'alerts', 'alerts'),
  };
}

export async function getAuthState(): Promise<AuthState | null> {
  const reply = await agentRequest({ cmd: 'auth_state' });
  const state = reply.type === 'auth' ? reply.state : null;
  return state !== null && typeof state === 'object' ? (state as AuthState) : null;
}

export async function getTodayGoals(): Promise<Goal[]> {
  return listOf<unknown>(await agentRequest({ cmd: 'today_goals' }), 'goals', 'goals').map(goalFromReply);
}

export async function getText(request: AgentRequestBody): Promise<string | null> {
  const reply = await agentRequest(request);
  if (reply.type !== 'text' && reply.type !== 'maybe_text') return null;
  return typeof reply.value === 'string' ? reply.value : null;
}

export async function getDevices(): Promise<DeviceSeen[]> {
  return listOf<DeviceSeen>(await agentRequest({ cmd: 'devices_seen' }), 'devices', 'devices');
}

// Native operations.

export async function lockScreen(): Promise<void> {
  if (hasWebkitHost) await postToHost('native', { cmd: 'lock_screen' });
  else await shellInvoke('lock_screen', {});
}

export async function renderQr(text: string): Promise<string> {
  const svg = hasWebkitHost
    ? await postToHost('native', { cmd: 'qr_svg', text })
    : await shellInvoke('qr_svg', { text });
  if (typeof svg !== 'string') throw unexpected();
  return svg;
}

/**
 * Raises (always on top, full screen, shown, focused) or lowers the shield
 * window. Every step runs in order even when an earlier one failed, so one
 * failed operation never keeps the shield from showing; the first failure is
 * reported at the end.
 */
export async function setShield(on: boolean): Promise<void> {
  if (hasWebkitHost) {
    await postToHost('native', { cmd: 'shield', on });
    return;
  }
  const raise = [() => shellInvoke('window_show', {}), () => shellInvoke('window_set_focus', {})];
  const steps = [
    () => shellInvoke('window_set_always_on_top', { on }),
    () => shellInvoke('window_set_fullscreen', { on }),
    ...(on ? raise : []),
  ];
  const failures: unknown[] = [];
  for (const step of steps) await step().catch((failure) => failures.push(failure));
  if (failures.length > 0) throw failures[0];
}

export async function showWindow(): Promise<void> {
  if (hasWebkitHost) {
    await postToHost('native', { cmd: 'show' });
    return;
  }
  await shellInvoke('window_show', {});
  await shellInvoke('window_set_focus', {});
}

export async function verifyOnPc(goalId: string, method: string, targetMinutes: number): Promise<boolean> {
  return (await shellInvoke('verify_on_pc', { goalId, method, targetMinutes })) === true;
}

export async function stopVerification(): Promise<void> {
  await shellInvoke('stop_verification', {});
}

/** The camera check exists only in the desktop shell. */
export const cameraAvailable: boolean = !hasWebkitHost;
