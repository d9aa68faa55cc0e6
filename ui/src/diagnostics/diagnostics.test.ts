import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type * as CrashModule from './crash';
import { scrub } from './crash';
import type * as DepsModule from './deps';
import type { ToastPush, UsageEntry } from './deps';
import type * as HeapModule from './heap';
import type * as TelemetryModule from './telemetry';
import { aggregate, WEEK_MS } from './telemetry';
import type * as UpdaterModule from './updater';
import { NO_PENDING_UPDATE } from './updater';

const { fakeBridge, withFakeBridge } = await vi.hoisted(() => import('../fixtures/bridge'));
vi.mock('../bridge', async (original) => withFakeBridge(await original()));

class MemStorage implements Storage {
  m = new Map<string, string>();
  get length() { return this.m.size; }
  clear() { this.m.clear(); }
  getItem(k: string) { return this.m.has(k) ? this.m.get(k)! : null; }
  key(i: number) { return [...this.m.keys()][i] ?? null; }
  removeItem(k: string) { this.m.delete(k); }
  setItem(k: string, v: string) { this.m.set(k, String(v)); }
}
const refusing = { getItem() { throw new Error('denied'); }, setItem() { throw new Error('denied'); } } as unknown as Storage;

let now = 0;
let store: MemStorage;
let posts: { url: string; init: RequestInit }[];
let status = 200;

// The diagnostics of one run (nothing installed, no breadcrumbs, nothing sent yet).
let addBreadcrumb: typeof CrashModule.addBreadcrumb;
let breadcrumbs: typeof CrashModule.breadcrumbs;
let buildReport: typeof CrashModule.buildReport;
let crashOptedIn: typeof CrashModule.crashOptedIn;
let reportCrash: typeof CrashModule.reportCrash;
let setCrashOptedIn: typeof CrashModule.setCrashOptedIn;
let setDiagnosticsDeps: typeof DepsModule.setDiagnosticsDeps;
let installSessionHealthMonitor: typeof HeapModule.installSessionHealthMonitor;
let installTelemetryTicker: typeof TelemetryModule.installTelemetryTicker;
let setOptedIn: typeof TelemetryModule.setOptedIn;
let submitTelemetryIfDue: typeof TelemetryModule.submitTelemetryIfDue;
let checkForUpdates: typeof UpdaterModule.checkForUpdates;
let downloadAndInstallPending: typeof UpdaterModule.downloadAndInstallPending;
let hasPendingUpdate: typeof UpdaterModule.hasPendingUpdate;

async function restart(): Promise<void> {
  vi.resetModules();
  ({ addBreadcrumb, breadcrumbs, buildReport, crashOptedIn, reportCrash, setCrashOptedIn } = await import('./crash'));
  ({ setDiagnosticsDeps } = await import('./deps'));
  ({ installSessionHealthMonitor } = await import('./heap'));
  ({ installTelemetryTicker, setOptedIn, submitTelemetryIfDue } = await import('./telemetry'));
  ({ checkForUpdates, downloadAndInstallPending, hasPendingUpdate } = await import('./updater'));
  setDiagnosticsDeps({
    now: () => now,
    storage: () => store,
    randomBytes: (n) => new Uint8Array(n).fill(171),
    navigator: () => ({ platform: 'Linux x86_64', userAgent: 'UA/1' }) as Navigator,
    loadChatStore: async () => ({ backendUrl: 'http://127.0.0.1:9/' }),
    fetch: (async (url: string, init: RequestInit) => {
      posts.push({ url, init });
      return new Response('{}', { status });
    }) as typeof fetch,
  });
}

beforeEach(async () => {
  now = 10 * WEEK_MS;
  store = new MemStorage();
  posts = [];
  status = 200;
  await restart();
});
afterEach(() => {
  fakeBridge.reset();
  vi.useRealTimers();
});

describe('telemetry', () => {
  const e = (provider: string | undefined, ageMs: number, extra: Partial<UsageEntry> = {}): UsageEntry => ({ provider, tsMs: now - ageMs, ...extra });

  it('aggregates the last 7 days: ties keep first order, at most 3 providers, rounded latency', () => {
    const entries = [
      e('b', 1000, { latencyMs: 100 }), e('a', 1000, { latencyMs: 101, error: 'x' }), e('c', 1000), e('a', 1000), e('b', 1000),
      e('d', 1000), e(undefined, 1000), e('z', WEEK_MS + 1), { provider: 'noTime' },
      e('c', 2000, { latencyMs: '7' as unknown as number }),
    ];
    const agg = aggregate(entries, now, 'id', '');
    expect(agg).toEqual({
      install_id: 'id', version: '1.8.57', window_days: 7, turn_count: 8, error_count: 1,
      top_providers: [{ provider: 'b', count: 2 }, { provider: 'a', count: 2 }, { provider: 'c', count: 2 }],
      avg_latency_ms: 101, platform: 'unknown',
    });
    expect(aggregate([], now, 'id', 'p').avg_latency_ms).toBeNull();
  });

  it('sends weekly only when opted in; the stored time is the one taken before sending', async () => {
    expect(await submitTelemetryIfDue(true)).toEqual({ sent: false, msg: 'opt-in required' });
    setOptedIn(true);
    const first = await submitTelemetryIfDue();
    expect(first).toEqual({ sent: true, msg: 'Sent · window 7d · 0 turns' });
    expect(posts[0].url).toBe('http://127.0.0.1:9//api/telemetry/submit');
    expect(JSON.parse(String(posts[0].init.body)).install_id).toBe('ab'.repeat(16));
    expect(store.getItem('velmo.telemetry.last_submit_ms')).toBe(String(now));
    now += WEEK_MS - 1;
    expect(await submitTelemetryIfDue()).toEqual({ sent: false, msg: 'next submission not yet due' });
    status = 503;
    expect(await submitTelemetryIfDue(true)).toEqual({ sent: false, msg: 'HTTP 503' });
    now += 1;
    status = 200;
    expect((await submitTelemetryIfDue()).sent).toBe(true);
    setDiagnosticsDeps({ storage: () => refusing });
    expect(await submitTelemetryIfDue(true)).toEqual({ sent: false, msg: 'opt-in required' });
  });

  it('ticks after 2 minutes and then daily from the call', async () => {
    vi.useFakeTimers();
    setOptedIn(true);
    installTelemetryTicker();
    installTelemetryTicker();
    await vi.advanceTimersByTimeAsync(119_999);
    expect(posts).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(posts).toHaveLength(1);
    now += WEEK_MS;
    await vi.advanceTimersByTimeAsync(86_400_000 - 120_000);
    expect(posts).toHaveLength(2);
  });
});

describe('crash reports', () => {
  it('are off until the user opts in; a refusing storage means off', () => {
    expect(crashOptedIn()).toBe(false);
    setCrashOptedIn(true);
    expect(crashOptedIn()).toBe(true);
    setDiagnosticsDeps({ storage: () => refusing });
    expect(crashOptedIn()).toBe(false);
  });

  it('send at most one a minute, counted from before the send', async () => {
    setCrashOptedIn(true);
    const seq: boolean[] = [];
    for (const dt of [0, 10_000, 49_999, 1, 59_999, 1]) {
      now += dt;
      seq.push(await reportCrash('error', 'boom', '', ''));
    }
    expect(seq).toEqual([true, false, false, true, false, true]);
    expect(posts.map((p) => [p.url, p.init.keepalive])).toEqual(Array(3).fill(['http://127.0.0.1:9/api/crashes/submit', true]));
  });

  it('keep a ring of 20 cut breadcrumbs and cut the report fields', () => {
    for (let i = 0; i < 21; i++) addBreadcrumb(i === 20 ? 't'.repeat(25) : `b${i}`, 'm'.repeat(300));
    const ring = breadcrumbs();
    expect([ring.length, ring[0].tag, ring[19].tag, ring[19].msg.length]).toEqual([20, 'b1', 't'.repeat(20), 200]);
    const r = buildReport('error', 'x'.repeat(5000), 's'.repeat(9000), 'f'.repeat(500), now);
    expect([r.message.length, r.stack.length, r.source.length, r.platform, r.ua, r.ts]).toEqual([2000, 8000, 400, 'Linux x86_64', 'UA/1', new Date(now).toISOString()]);
  });

  it.each([
    ["ENOENT: no such file or directory, open '/home/ana/projects/secret/plan.md'", "ENOENT: no such file or directory, open '<path>'"],
    ['failed for ana.lopez+work@example.co.uk today', 'failed for <email> today'],
    ['at load (file:///home/ana/app/main.js:10:5)', 'at load (<path>:10:5)'],
    ['see ~/notes/todo.txt and C:\\Users\\ana\\x.txt', 'see <path> and <path>'],
    ['GET https://api.velmo.app/v1/x failed 3/4 times and/or later', 'GET https://api.velmo.app/v1/x failed 3/4 times and/or later'],
    ['SQLITE_BUSY on /var/lib/velmo/memory.db', 'SQLITE_BUSY on <path>'],
  ])('scrub %s', (input, out) => expect(scrub(input)).toBe(out));

  it('scrubs messages, stacks and breadcrumbs in the report', () => {
    addBreadcrumb('memory', 'recall failed for /home/ana/db.sqlite');
    const r = buildReport('unhandled_rejection', 'mail me@x.org', 'at f (/home/ana/a.js:1:1)', '', now);
    expect([r.message, r.stack, r.breadcrumbs[0].msg]).toEqual(['mail <email>', 'at f (<path>:1:1)', 'recall failed for <path>']);
  });
});

describe('heap monitor', () => {
  const MB = 1_048_576;
  const run = async (readings: (number | null)[]) => {
    const toasts: [string, string, string | undefined][] = [];
    setDiagnosticsDeps({ loadToastPush: async (): Promise<ToastPush> => (k, t, o) => void toasts.push([k, t, o.body]) });
    let i = 0;
    let tick: () => void = () => undefined;
    const running = installSessionHealthMonitor({
      readHeap: () => (readings[i] === null ? null : (readings[i] as number) * MB),
      setInterval: ((fn: () => void) => ((tick = fn), 1)) as never,
    });
    for (i = 1; i < readings.length; i++) {
      now += 30_000;
      tick();
      await Promise.resolve();
      await Promise.resolve();
    }
    return { running, toasts, crumbs: breadcrumbs().map((b) => b.msg) };
  };

  it.each([
    ['650 → 750 → 1300', [650, 650, 750, 1300], ['warn', 'err']],
    ['first tick already critical', [100, 1300, 1300], ['err', 'warn']],
    ['critical at boot shows nothing until the first tick', [1300], []],
    ['exactly at the thresholds', [700, 700, 1200], ['warn']],
    ['a tick without figures is skipped', [100, null, 750], ['warn']],
  ])('%s', async (_name, readings, kinds) => {
    const { toasts } = await run(readings as (number | null)[]);
    expect(toasts.map((t) => t[0])).toEqual(kinds);
  });

  it('says what it saw, and sits idle where the web view reports no heap', async () => {
    const { toasts, crumbs } = await run([100, 750]);
    expect(toasts[0]).toEqual(['warn', 'Long session · memory getting large', 'Heap 750MB · restarting Velmo Agent frees it up.']);
    expect(crumbs).toEqual(['boot heap 100MB', 'WARN heap 750MB @ 1min']);
    await restart();
    const idle = await run([null, 900]);
    expect([idle.running, idle.toasts, idle.crumbs]).toEqual([false, [], []]);
  });
});

describe('update client', () => {
  it('throttles checks to 15 minutes, counting failed checks', async () => {
    const asked: string[] = [];
    let answer: unknown = null;
    fakeBridge.invoke.mockImplementation(async (cmd) => { asked.push(cmd); if (answer instanceof Error) throw answer; return answer; });
    answer = new Error('offline');
    expect(await checkForUpdates()).toBeNull();
    now += 5 * 60_000;
    answer = { rid: 7, version: '1.9.0', currentVersion: '1.8.72', body: 'notes', date: '2026-12-01' };
    expect(await checkForUpdates()).toBeNull();
    expect(asked).toHaveLength(1);
    expect(await checkForUpdates(true)).toEqual({ version: '1.9.0', currentVersion: '1.8.72', body: 'notes', date: '2026-12-01', available: true });
    now += 900_000;
    answer = null;
    expect(await checkForUpdates()).toBeNull();
    expect(hasPendingUpdate()).toBe(true); // "no newer version" keeps the earlier one
  });

  it('reports progress, restarts only after a successful install', async () => {
    await expect(downloadAndInstallPending(() => undefined)).rejects.toThrow(NO_PENDING_UPDATE);
    const asked: [string, unknown][] = [];
    let fail = false;
    fakeBridge.invoke.mockImplementation(async (cmd, args) => {
      asked.push([cmd, args]);
      if (cmd === 'plugin:updater|check') return { rid: 3, version: '2.0.0', currentVersion: '1.8.72' };
      if (cmd === 'plugin:updater|download_and_install') {
        const ch = (payload: unknown) => fakeBridge.send((args as { onEvent: string }).onEvent, payload);
        ch({ event: 'Started', data: { contentLength: 10 } });
        ch({ event: 'Progress', data: { chunkLength: 4 } });
        ch({ event: 'Progress', data: { chunkLength: 6 } });
        ch({ event: 'Finished' });
        if (fail) throw 'signature mismatch';
      }
      return null;
    });
    await checkForUpdates(true);
    fail = true;
    await expect(downloadAndInstallPending(() => undefined)).rejects.toBe('signature mismatch');
    expect(asked.some(([c]) => c === 'plugin:process|restart')).toBe(false);
    fail = false;
    const progress: [number, number | undefined][] = [];
    await downloadAndInstallPending((d, t) => progress.push([d, t]));
    expect(progress).toEqual([[0, 10], [4, 10], [10, 10], [10, 10]]);
    expect(asked.at(-1)).toEqual(['plugin:process|restart', undefined]);
    expect(fakeBridge.listening()).toBe(0);
  });
});
