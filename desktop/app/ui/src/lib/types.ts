// Records of the agent's command API as the page reads and writes them.

export type GoalKind = 'key' | 'habit';
export type Role = 'owner' | 'guardian' | 'minor' | 'trusted_contact';
export type AuthFactor = 'pin' | 'password' | 'pattern' | 'biometric';
export type TypedFactor = 'pin' | 'password' | 'pattern';

export type GoalMethod =
  'focus_session' | 'reading_presence' | 'pose_reps' | 'food_photo' | 'page_ocr' | 'summary' | 'honor_declaration';

export interface TimeOfDay {
  minutes: number;
}

export interface Goal {
  id: string;
  title: string;
  kind: GoalKind;
  target_minutes: number;
  target_count: number;
  methods: GoalMethod[];
  weekdays: number;
  apps: string[];
  sites: string[];
}

export interface Config {
  schedule: { wake: TimeOfDay; bedtime: TimeOfDay };
  permits_per_day: number;
  permit_minutes: number;
  permit_cooldown_minutes: number;
  emergency_minutes: number;
  emergency_penalty: number;
  habit_penalty: boolean;
  goals: Goal[];
  free_days: number;
  essential_apps: string[];
  focus_apps: string[];
  web_allowlist: string[];
  weekly_bonus_permits?: number;
  auth?: unknown;
}

export type DayState =
  | { state: 'sleep' }
  | { state: 'locked' }
  | { state: 'pass'; until_ms: number }
  | { state: 'focus'; goal_id: string; apps: string[]; sites: string[] }
  | { state: 'free' }
  | { state: 'emergency'; until_ms: number };

export type DayStateName = DayState['state'];

export interface GoalProgress {
  goal_id: string;
  title: string;
  kind: GoalKind;
  done_count: number;
  target_count: number;
  focus_minutes: number;
  target_minutes: number;
  completed: boolean;
}

export interface Status {
  state: DayState;
  permits_left: number;
  day_start_ms: number;
  next_wake_ms: number;
  sleep_at_ms: number | null;
  free_day: boolean;
  needs_plan: boolean;
  goals: GoalProgress[];
}

export interface AgentStatus {
  core?: Status | null;
  blocked_app?: string | null;
  blocked_at_ms?: number | null;
  grace_until_ms?: number | null;
  synced_at_ms?: number | null;
}

export interface DeviceSeen {
  device_id: string;
  label: string;
  last_seen_ms: number;
  longest_gap_ms: number;
  is_me: boolean;
}

export type RequestKind =
  | { what: 'extra_permit'; minutes: number }
  | { what: 'rest_day' }
  | { what: 'later_bedtime'; minutes: number }
  | { what: 'add_site'; domain: string }
  | { what: 'config_change'; [key: string]: unknown };

export interface PendingRequest {
  request_id: string;
  what: RequestKind;
  at_ms: number;
}

export type FamilyAlert =
  | { alert: 'tamper'; what: string }
  | { alert: 'emergency' }
  | { alert: 'blocked_sites'; count: number }
  | { alert: 'granted'; what: unknown };

export interface FamilyAlertView {
  at_ms: number;
  alert: FamilyAlert;
  device_label: string;
}

export interface AuthState {
  methods: AuthFactor[];
  usable: AuthFactor[];
  guardian_methods: AuthFactor[];
  locked_until_ms: number;
  reset_at_ms: number | null;
  has_recovery_code: boolean;
  contact_required: boolean;
  contacts: number;
  unlocked: boolean;
}

/** One request of the command API, tagged by `cmd`. */
export interface AgentRequestBody {
  cmd: string;
  [arg: string]: unknown;
}

/** One reply of the command API, tagged by `type`. */
export interface AgentReply {
  type: string;
  [key: string]: unknown;
}
