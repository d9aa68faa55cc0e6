import type { RiskLevel } from '../theme';

export interface ScopeGrant {
  category: string;
  allow_until: number;
  allow_paths: string | null;
  allow_pattern: string | null;
  note: string;
}

export interface PermissionCategory {
  key: string;
  label: string;
  detail: string;
  risk: RiskLevel;
  presets: readonly number[];
}

// Linux name of the system-information facility's process-kill call.
const KILL_CALL = 'kill(2)';

export const PERMISSION_CATEGORIES: readonly PermissionCategory[] = [
  { key: 'read_only', label: 'System introspection', detail: 'processes · services · disks · logs — always on, no confirm.', risk: 'READ', presets: [] },
  { key: 'file_ops', label: 'File operations', detail: 'move · copy · write · delete inside $HOME.', risk: 'WRITE', presets: [1, 8, 24] },
  { key: 'open_app', label: 'Launch applications', detail: 'start any .exe / .app / binary as the current user.', risk: 'WRITE', presets: [1, 8, 24] },
  { key: 'run_command', label: 'Shell command execution', detail: 'non-elevated only; safety filter blocks a small set of destructive verbs.', risk: 'WRITE', presets: [1, 8, 24] },
  { key: 'kill_process', label: 'Kill process', detail: KILL_CALL + '; refuses svchost / winlogon / systemd / launchd.', risk: 'WRITE', presets: [1] },
  {
    key: 'ui_control',
    label: 'Drive UI (click / type / select / toggle / send-keys)',
    detail:
      'UI Automation on foreground app · refuses to drive when best element match scores below 0.55 · rate-limited to 20 actions/min (raise via orvu_ui_set_rate_limit) · ui_send_keys sends into whichever window has focus so LLM can drive global shortcuts (Ctrl+S) + IME typing.',
    risk: 'WRITE',
    presets: [1, 8],
  },
  { key: 'service_control', label: 'Service control (stop/start/restart)', detail: 'sc / systemctl / launchctl. May require UAC prompt.', risk: 'ADMIN', presets: [] },
];

export const HOUR_MS = 3_600_000;
export const TITLE = 'Permission Center';
export const INTRO =
  'Orvu operates through 3 permission tiers. READ actions run silently; WRITE actions ask on each call unless you grant a time-boxed scope; ADMIN actions always ask.';
export const SCOPE_ACTIVE_PREFIX = '✓ Scope active — expires in ';
export const RESTRICTED_PREFIX = ' · restricted to ';
export const KILL_PREFIX = 'Global kill switch — ';
export const KILL_PAUSED = 'Orvu is paused';
export const KILL_ACTIVE = 'Orvu is active';
export const KILL_DETAIL =
  'Perception pauses · ambient scheduler halts · pending & new action proposals are refused. Chat / Code / other surfaces unaffected.';
export const KILL_RESUME = '▶ Resume';
export const KILL_PAUSE = '🛑 Pause all';
export const FG_TITLE = 'Foreground window perception';
export const FG_DETAIL =
  "When enabled, the assistant knows which app and window you are in when you ask it something. Local only · never sent anywhere without your action.";
export const GRANT_NOTE_PREFIX = 'Granted via Permission Center · ';
export const AUTO_NOTE_PREFIX = 'Auto-suggested from ';

// Per category, the last grant in list order that has not yet ended.
export function activeScopes(scopes: readonly ScopeGrant[], now: number): Map<string, ScopeGrant> {
  const out = new Map<string, ScopeGrant>();
  for (const s of scopes) if (s.allow_until > now) out.set(s.category, s);
  return out;
}

export function remainingText(ms: number): string {
  const r = Math.max(0, ms);
  const h = Math.floor(r / HOUR_MS);
  const m = Math.floor((r % HOUR_MS) / 60_000);
  return h > 0 ? `${h}h ${m}m` : `${m}m`;
}

export function presetGrant(category: string, hours: number, now: number): ScopeGrant {
  return { category, allow_until: now + hours * HOUR_MS, allow_paths: null, allow_pattern: null, note: `${GRANT_NOTE_PREFIX}${hours}h` };
}

export interface LearnedPreference {
  category: string;
  total_actions: number;
  approved: number;
  approval_rate: number;
  suggested_scope_hours: number;
  rationale: string;
}

export function suggestedGrant(p: LearnedPreference, now: number): ScopeGrant {
  return {
    category: p.category,
    allow_until: now + p.suggested_scope_hours * HOUR_MS,
    allow_paths: null,
    allow_pattern: null,
    note: `${AUTO_NOTE_PREFIX}${p.approved}/${p.total_actions} approvals`,
  };
}

// Math.round rounds halves up for the non-negative rates shown here.
export const approvalPercent = (rate: number): string => `${Math.round(100 * rate)}%`;
export const approvalIsHigh = (rate: number): boolean => rate >= 0.8;
