// Crash reports: sent only after the user opted in, at most one a minute, with file paths and
// e-mail addresses replaced so that no personal text leaves the machine through them.
import { baseUrl, deps, installId } from './deps';

export const CRASH_OPT_IN_KEY = 'velmo.crash.opt_in';
export const CRASH_PATH = '/api/crashes/submit';
export const CRASH_MIN_GAP_MS = 60_000;
export const BREADCRUMB_RING = 20;
export const TAG_MAX = 20;
export const MSG_MAX = 200;
export const REPORT_MESSAGE_MAX = 2000;
export const REPORT_STACK_MAX = 8000;
export const REPORT_SOURCE_MAX = 400;
export const REPORT_UA_MAX = 300;
export const UNKNOWN_ERROR = 'unknown error';
export const PATH_MARK = '<path>';
export const EMAIL_MARK = '<email>';
declare const __VELMO_UI_VERSION__: string | undefined;
export const UI_VERSION: string = typeof __VELMO_UI_VERSION__ === 'string' ? __VELMO_UI_VERSION__ : 'unknown';

export interface Breadcrumb {
  at: number;
  tag: string;
  msg: string;
}

export interface CrashReport {
  install_id: string;
  version: string;
  kind: 'error' | 'unhandled_rejection';
  message: string;
  stack: string;
  source: string;
  breadcrumbs: Breadcrumb[];
  platform: string;
  ua: string;
  ts: string;
}

const EMAIL = /[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/g;
// Absolute file paths (Unix, home-relative, Windows drive and file URLs) up to the next separator.
const PATH = /(?:file:\/\/)?(?:~|[A-Za-z]:)?(?:[\\/](?:[^\s\\/:"'`()<>[\]{},;]+))+[\\/]?/g;
// URLs of the page's own origin and web addresses stay readable: only local paths are personal.
const URL_LIKE = /\b[a-z][a-z0-9+.-]*:\/\/[^\s"'`<>()]+/gi;

export function scrub(text: string): string {
  if (!text) return text;
  const keep: string[] = [];
  const held = text.replace(URL_LIKE, (u) => {
    if (/^file:/i.test(u)) return u;
    keep.push(u.replace(EMAIL, EMAIL_MARK));
    return `\u0000${keep.length - 1}\u0000`;
  });
  return held
    .replace(EMAIL, EMAIL_MARK)
    .replace(PATH, (m, offset: number, all: string) => {
      // "a/b" inside a word (ratios, "and/or") is not a path: it must start the token.
      const before = offset > 0 ? all[offset - 1] : ' ';
      if (/[A-Za-z0-9]/.test(before) && !/^[A-Za-z]:|^~|^file:/.test(m)) return m;
      return m.length > 1 ? PATH_MARK : m;
    })
    .replace(/\u0000(\d+)\u0000/g, (_, i: string) => keep[Number(i)]);
}

let installed = false;
let lastSent = 0;
let ring: Breadcrumb[] = [];

export function crashOptedIn(): boolean {
  try {
    return deps().storage().getItem(CRASH_OPT_IN_KEY) === '1';
  } catch {
    return false;
  }
}

export function setCrashOptedIn(on: boolean): void {
  try {
    deps().storage().setItem(CRASH_OPT_IN_KEY, on ? '1' : '0');
  } catch {
    // a refusing storage leaves the choice as it was
  }
}

export function addBreadcrumb(tag: string, msg: string): void {
  ring.push({ at: deps().now(), tag: String(tag).slice(0, TAG_MAX), msg: String(msg).slice(0, MSG_MAX) });
  if (ring.length > BREADCRUMB_RING) ring = ring.slice(ring.length - BREADCRUMB_RING);
}

export const breadcrumbs = (): Breadcrumb[] => ring.map((b) => ({ ...b }));

export function buildReport(
  kind: CrashReport['kind'],
  message: string,
  stack: string,
  source: string,
  now: number,
): CrashReport {
  const nav = deps().navigator();
  return {
    install_id: installId(),
    version: UI_VERSION,
    kind,
    message: scrub(message.slice(0, REPORT_MESSAGE_MAX)),
    stack: scrub(stack.slice(0, REPORT_STACK_MAX)),
    source: scrub(source.slice(0, REPORT_SOURCE_MAX)),
    breadcrumbs: breadcrumbs().map((b) => ({ ...b, msg: scrub(b.msg) })),
    platform: nav ? nav.platform : 'unknown',
    ua: nav ? nav.userAgent.slice(0, REPORT_UA_MAX) : '',
    ts: new Date(now).toISOString(),
  };
}

// Returns whether a report was sent on its way (tests await it; the page listeners do not).
export async function reportCrash(kind: CrashReport['kind'], message: string, stack: string, source: string): Promise<boolean> {
  if (!crashOptedIn()) return false;
  const d = deps();
  const now = d.now();
  if (now - lastSent < CRASH_MIN_GAP_MS && lastSent !== 0) return false;
  lastSent = now;
  try {
    const base = (await baseUrl()).replace(/\/$/, '');
    const report = buildReport(kind, message, stack, source, now);
    await d.fetch(base + CRASH_PATH, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(report),
      keepalive: true,
      credentials: 'omit',
    });
  } catch {
    // the reporter never reports on itself
  }
  return true;
}

export function installCrashReporter(): void {
  if (installed || typeof window === 'undefined') return;
  installed = true;
  const onError = (e: ErrorEvent) => {
    const err = e.error as { message?: string; stack?: string } | undefined;
    const message = e.message || err?.message || UNKNOWN_ERROR;
    const source = `${e.filename || ''}:${e.lineno || 0}:${e.colno || 0}`;
    void reportCrash('error', message, err?.stack ?? '', source);
  };
  const onRejection = (e: PromiseRejectionEvent) => {
    const r = e.reason as { message?: string; stack?: string } | undefined;
    const message = r && typeof r.message === 'string' ? r.message : String(e.reason);
    void reportCrash('unhandled_rejection', message, typeof r?.stack === 'string' ? r.stack : '', '');
  };
  window.addEventListener('error', onError);
  window.addEventListener('unhandledrejection', onRejection);
  addBreadcrumb('boot', 'app loaded · ' + new Date(deps().now()).toISOString());
}
