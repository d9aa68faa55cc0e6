// Shapes of the local plane's answers and the texts the Machine screen makes of them.
export interface Health {
  hostname?: string;
  os_name?: string;
  os_version?: string;
  uptime_secs?: number;
  cpu_model?: string | null;
  cpu_cores_logical?: number;
  cpu_usage_pct?: number | null;
  mem_total_mb?: number;
  mem_used_mb?: number;
  mem_available_mb?: number;
  mem_used_pct?: number | null;
  swap_total_mb?: number;
  swap_used_mb?: number;
  load_avg_1m?: number | null;
  load_avg_5m?: number | null;
  load_avg_15m?: number | null;
  process_count?: number;
}

export interface Disk {
  name: string;
  mount: string;
  filesystem: string;
  total_bytes: number;
  available_bytes: number;
  used_bytes: number;
  used_pct: number;
  is_removable: boolean;
}

export interface Service {
  name: string;
  status: string;
}

export interface StartupItem {
  name: string;
  source: string;
  path: string | null;
  schedule: string | null;
}

export interface ProcRecord {
  pid: number;
  command: string;
  started_at: string;
  status: string;
  exit_code: number | null;
  port_bindings: number[];
}

export interface BgTask {
  task_id: string;
  pid: number;
  command: string;
  label: string;
  cwd: string;
  started_at: string;
  state: string;
  exit_code: number | null;
}

export interface BgCheck extends BgTask {
  stdout_tail: string;
  stderr_tail: string;
}

export interface LogFile {
  name: string;
  path: string;
  size_bytes: number;
  modified_epoch: number | null;
}

export const TABS = ['Health', 'Disks', 'Services', 'Start-up', 'Processes', 'Tasks', 'Logs'] as const;
export type Tab = (typeof TABS)[number];

export const HEALTH_EVERY_MS = 3000;
export const TASK_EVERY_MS = 1000;
export const LOG_EVERY_MS = 2000;
export const TAIL_LINES = 200;
export const LOG_TAIL_BYTES = 65536;

export const EMPTY_PROCESSES = 'No processes registered. Servers and tools the assistant starts for you are listed here, so you can stop them.';
export const EMPTY_TASKS = 'No background tasks yet. Long commands the assistant runs in the background appear here with their output.';
export const EMPTY_LOGS = "No log files yet. The application's own logs appear here once it writes any.";
export const EMPTY_SERVICES = 'No services reported.';
export const EMPTY_STARTUP = 'No start-up entries: no cron lines and no autostart files.';
export const EMPTY_DISKS = 'No disks reported.';
export const PICK_TASK = 'Choose a task to see its output.';
export const PICK_LOG = 'Choose a log file to follow its end.';

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];

// 1536 -> "1.5 KB"; whole numbers below 10 keep one decimal, larger ones none.
export function formatBytes(n: number | null | undefined): string {
  if (typeof n !== 'number' || !Number.isFinite(n) || n < 0) return '—';
  let v = n;
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  if (u === 0) return `${v} B`;
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${UNITS[u]}`;
}

export const formatMb = (mb: number | null | undefined): string =>
  typeof mb === 'number' && Number.isFinite(mb) ? formatBytes(mb * 1024 * 1024) : '—';

export function formatPct(p: number | null | undefined): string {
  return typeof p === 'number' && Number.isFinite(p) ? `${Math.round(p * 10) / 10}%` : '—';
}

// 90061 -> "1d 1h 1m"; under a minute -> "0m".
export function formatUptime(secs: number | null | undefined): string {
  if (typeof secs !== 'number' || !Number.isFinite(secs) || secs < 0) return '—';
  const d = Math.floor(secs / 86400);
  const h = Math.floor((secs % 86400) / 3600);
  const m = Math.floor((secs % 3600) / 60);
  return [d ? `${d}d` : '', d || h ? `${h}h` : '', `${m}m`].filter(Boolean).join(' ');
}

export const formatLoad = (h: Health): string =>
  [h.load_avg_1m, h.load_avg_5m, h.load_avg_15m].map((x) => (typeof x === 'number' && Number.isFinite(x) ? x.toFixed(2) : '—')).join(' · ');

// "ts:1700000000" -> a local time text; anything else as it came.
export function taskStarted(startedAt: string): string {
  const m = /^ts:(\d+)$/.exec(startedAt);
  return m ? new Date(Number(m[1]) * 1000).toLocaleString() : startedAt;
}

// The text a task's output box shows: standard output, then standard error under its own mark.
export function taskOutput(c: Pick<BgCheck, 'stdout_tail' | 'stderr_tail'> | null): string {
  if (!c) return '';
  const out = c.stdout_tail ?? '';
  const err = c.stderr_tail ?? '';
  if (!err) return out;
  return out ? `${out}\n--- standard error ---\n${err}` : `--- standard error ---\n${err}`;
}

// A running task is checked while it runs; once it ended one more check gives its last output.
export const taskNeedsPolling = (state: string | undefined): boolean => state === 'running';

export function killAnswerText(r: { killed?: boolean; reason?: string; pid?: number }): { ok: boolean; text: string } {
  if (r.killed) return { ok: true, text: `Process ${r.pid} stopped.` };
  return { ok: false, text: r.reason ? r.reason : `Process ${r.pid} could not be stopped (it may have ended already).` };
}
