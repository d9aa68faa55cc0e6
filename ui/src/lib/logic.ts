// Small pure helpers the Memory, World and Autonomy screens share.
import { errorText } from './errorText';


// Some commands answer a refusal as {ok: false, error}; that is a failure, never a success.
export function okAnswer<T>(v: T): T {
  if (v && typeof v === 'object' && (v as { ok?: unknown }).ok === false) {
    const why = (v as { error?: unknown }).error;
    throw typeof why === 'string' && why ? why : 'refused';
  }
  return v;
}

export const asArray = <T = unknown>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);
export const asRecord = (v: unknown): Record<string, unknown> =>
  v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
export const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
export const str = (v: unknown): string => (typeof v === 'string' ? v : v == null ? '' : String(v));

// A moment as the person reads it: local date and time, or a dash when there is none.
export function whenText(ms: unknown): string {
  const n = num(ms);
  if (n === null || n <= 0) return '—';
  const d = new Date(n);
  return Number.isNaN(d.getTime()) ? '—' : d.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

// Time left as h:mm:ss (or m:ss under an hour); "expired" once it is over.
export function countdownText(ms: number): string {
  if (!(ms > 0)) return 'expired';
  const total = Math.floor(ms / 1000);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (x: number) => String(x).padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

// A JSON value for a viewer: two-space indented, or the error of the attempt.
export function prettyJson(v: unknown): string {
  try {
    const s = JSON.stringify(v, null, 2);
    return s === undefined ? String(v) : s;
  } catch (e) {
    return errorText(e);
  }
}
