// Work that can wait for the first screen: it starts once that screen has been drawn and the page
// is idle, so neither its scripts nor its calls stand between the start and a usable window. A
// first screen that never says it is shown (it failed to load) holds nothing back for long.
export const FIRST_SCREEN_WAIT_MS = 3000;

let release: (() => void) | null = null;
const firstScreen = new Promise<void>((r) => (release = r));

export function firstScreenShown(): void {
  release?.();
  release = null;
}

export function afterFirstScreen(work: () => void, waitMs = FIRST_SCREEN_WAIT_MS): void {
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    afterPaint(work);
  };
  void firstScreen.then(run);
  setTimeout(run, waitMs);
}

// After the next frame has been painted, in an idle moment when the browser offers one.
export function afterPaint(work: () => void): void {
  const idle = (globalThis as { requestIdleCallback?: (f: () => void, o?: { timeout: number }) => number }).requestIdleCallback;
  const next = () => (typeof idle === 'function' ? idle(work, { timeout: 500 }) : setTimeout(work, 0));
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(next, 0));
  else setTimeout(next, 0);
}
