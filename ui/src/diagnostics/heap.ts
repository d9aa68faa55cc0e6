import { addBreadcrumb } from './crash';
import { deps } from './deps';

export const HEAP_TICK_MS = 30_000;
export const HEAP_WARN_MB = 700;
export const HEAP_CRIT_MB = 1200;
export const HEAP_TOAST_TTL_MS = 12_000;
export const HEAP_WARN_TITLE = 'Long session · memory getting large';
export const HEAP_CRIT_TITLE = 'High memory usage detected · consider restarting';
export const heapToastBody = (mb: number) => `Heap ${mb}MB · restarting Velmo Agent frees it up.`;

type HeapReader = () => number | null;

// WebKitGTK offers no performance.memory: there the monitor never starts.
const pageHeap: HeapReader = () => {
  const mem = (performance as unknown as { memory?: { usedJSHeapSize?: number } }).memory;
  return mem && typeof mem.usedJSHeapSize === 'number' ? mem.usedJSHeapSize : null;
};

let installed = false;

export interface HeapMonitorOptions {
  readHeap?: HeapReader;
  setInterval?: (fn: () => void, ms: number) => ReturnType<typeof setInterval>;
}

// Returns whether the monitor runs.
export function installSessionHealthMonitor(opts: HeapMonitorOptions = {}): boolean {
  if (installed || typeof window === 'undefined') return false;
  installed = true;
  const read = opts.readHeap ?? pageHeap;
  const first = read();
  if (first === null) return false;
  const start = deps().now();
  const mb = (bytes: number) => Math.round(bytes / 1_048_576);
  addBreadcrumb('health', `boot heap ${mb(first)}MB`);
  let warned = false;
  let critical = false;
  const toast = (kind: 'warn' | 'err', title: string, heap: number) => {
    deps()
      .loadToastPush()
      .then((push) => push(kind, title, { body: heapToastBody(heap), ttlMs: HEAP_TOAST_TTL_MS }))
      .catch(() => undefined);
  };
  (opts.setInterval ?? setInterval)(() => {
    const bytes = read();
    if (bytes === null) return;
    const heap = mb(bytes);
    const minutes = Math.round((deps().now() - start) / 60_000);
    if (heap > HEAP_CRIT_MB && !critical) {
      critical = true;
      addBreadcrumb('health', `CRITICAL heap ${heap}MB @ ${minutes}min`);
      toast('err', HEAP_CRIT_TITLE, heap);
      return;
    }
    if (heap > HEAP_WARN_MB && !warned) {
      warned = true;
      addBreadcrumb('health', `WARN heap ${heap}MB @ ${minutes}min`);
      toast('warn', HEAP_WARN_TITLE, heap);
    }
  }, HEAP_TICK_MS);
  return true;
}
