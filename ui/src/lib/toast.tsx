import { Component, useEffect, useReducer, useRef, type ReactNode } from 'react';

import { useDialogFocus } from './useDialogFocus';

export type ToastKind = 'ok' | 'warn' | 'err' | string;

export interface Toast {
  id: number;
  msg: ReactNode;
  kind: ToastKind;
  ttlMs: number;
  createdAt: number;
  // Toasts of one kind that came while this one was shown: it stands for all of them.
  count: number;
  group: string | null;
}

export interface ConfirmOptions {
  title: string;
  body?: ReactNode;
  confirmLabel?: string;
  cancelLabel?: string;
  danger?: boolean;
}
interface ConfirmRequest extends ConfirmOptions {
  id: number;
  resolve(v: boolean): void;
}

export const DEFAULT_TTL_MS = 4000;
export const MIN_VISIBLE_MS = 400;
export const DISMISS_LABEL = 'Dismiss';
const ICONS: Record<string, string> = { ok: '✓', warn: '!', err: '×' };
export const toastIcon = (kind: ToastKind): string => ICONS[kind] ?? '◉';

let nextId = 1;
let toasts: Toast[] = [];
let confirms: ConfirmRequest[] = [];
const listeners = new Set<() => void>();

function notify(): void {
  for (const fn of [...listeners]) {
    try {
      fn();
    } catch {
      // one failing listener must not stop the others
    }
  }
}

export const repeatedText = (n: number) => `${n} times`;

// A toast of a kind already on screen (the same text, or the same `group`) does not pile up: the
// one shown takes its text, counts it and starts its time again.
export function pushToast(msg: ReactNode, opts: { kind?: ToastKind; ttlMs?: number; group?: string } = {}): number {
  const id = nextId++;
  const kind = opts.kind ?? 'ok';
  const group = opts.group ? `${kind}\n${opts.group}` : typeof msg === 'string' ? `${kind}\n=${msg}` : null;
  const fresh: Toast = { id, msg, kind, ttlMs: opts.ttlMs ?? DEFAULT_TTL_MS, createdAt: Date.now(), count: 1, group };
  const same = group === null ? -1 : toasts.findIndex((t) => t.group === group);
  if (same >= 0) toasts = toasts.map((t, n) => (n === same ? { ...fresh, count: t.count + 1 } : t));
  else toasts = [...toasts, fresh];
  notify();
  return id;
}

export function dismissToast(id: number): void {
  const before = toasts.length;
  toasts = toasts.filter((t) => t.id !== id);
  if (toasts.length !== before) notify();
}

export function requestConfirm(opts: ConfirmOptions): Promise<boolean> {
  try {
    return new Promise<boolean>((resolve) => {
      confirms = [...confirms, { ...opts, id: nextId++, resolve }];
      notify();
    });
  } catch {
    return Promise.resolve(false);
  }
}

function answer(id: number, v: boolean): void {
  const req = confirms.find((c) => c.id === id);
  confirms = confirms.filter((c) => c.id !== id);
  notify();
  req?.resolve(v);
}

// How long a toast still has once a host sees it; never less than MIN_VISIBLE_MS.
export const remainingTtl = (t: Pick<Toast, 'ttlMs' | 'createdAt'>, now: number): number =>
  Math.max(MIN_VISIBLE_MS, t.ttlMs - (now - t.createdAt));

export function useToast() {
  return { push: pushToast, confirm: requestConfirm };
}

function HostInner({ inline }: { inline: boolean }) {
  const [, rerender] = useReducer((x: number) => x + 1, 0);
  const timers = useRef(new Map<number, ReturnType<typeof setTimeout>>());

  useEffect(() => {
    listeners.add(rerender);
    return () => void listeners.delete(rerender);
  }, []);

  useEffect(() => {
    const live = new Set(toasts.map((t) => t.id));
    for (const [id, h] of timers.current) {
      if (!live.has(id)) {
        clearTimeout(h);
        timers.current.delete(id);
      }
    }
    for (const t of toasts) {
      if (timers.current.has(t.id)) continue;
      timers.current.set(
        t.id,
        setTimeout(() => {
          timers.current.delete(t.id);
          dismissToast(t.id);
        }, remainingTtl(t, Date.now())),
      );
    }
  });

  useEffect(() => {
    const map = timers.current;
    return () => {
      for (const h of map.values()) clearTimeout(h);
      map.clear();
    };
  }, []);

  return (
    <>
      <div aria-live="polite" className={`vx-toasts${inline ? ' is-inline' : ''}`} data-testid="toasts">
        {toasts.map((t) => (
          <div key={t.id} className="vx-card vx-row vx-toast" data-testid="toast" data-kind={t.kind}>
            <span aria-hidden="true">{toastIcon(t.kind)}</span>
            <span className="vx-grow vx-toast-text">{t.msg}</span>
            {t.count > 1 && (
              <span className="vx-badge vx-toast-count" aria-label={repeatedText(t.count)}>
                ×{t.count}
              </span>
            )}
            <button type="button" className="vx-btn" aria-label={DISMISS_LABEL} onClick={() => dismissToast(t.id)}>×</button>
          </div>
        ))}
      </div>
      {confirms.map((c) => (
        <ConfirmDialog key={c.id} req={c} />
      ))}
    </>
  );
}

// Takes the focus (on Cancel, the safe answer), keeps Tab inside and answers Cancel on Escape.
function ConfirmDialog({ req: c }: { req: ConfirmRequest }) {
  const box = useRef<HTMLDivElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  useDialogFocus(box, () => answer(c.id, false), cancel);
  return (
    <div className="vx-modal-backdrop">
      <div ref={box} className="vx-modal" role="dialog" aria-modal="true" aria-label={c.title}>
        <h2 style={{ marginTop: 0 }}>{c.title}</h2>
        {c.body ? <div className="vx-muted">{c.body}</div> : null}
        <div className="vx-row" style={{ justifyContent: 'flex-end', marginTop: 14 }}>
          <button ref={cancel} type="button" className="vx-btn" onClick={() => answer(c.id, false)}>{c.cancelLabel || 'Cancel'}</button>
          <button type="button" className={`vx-btn ${c.danger ? 'is-danger' : 'is-primary'}`} onClick={() => answer(c.id, true)}>
            {c.confirmLabel || 'Confirm'}
          </button>
        </div>
      </div>
    </div>
  );
}

// A host whose rendering failed renders nothing from then on.
class Guard extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  render() {
    return this.state.failed ? null : this.props.children;
  }
}

// The toasts and confirmations. `inline`: the toasts take their own strip in the layout where the
// host stands (the frame puts it above the status line), so they never cover a control; otherwise
// they float in the top right corner of a page of its own.
export function ToastHost({ inline = false }: { inline?: boolean }) {
  return (
    <Guard>
      <HostInner inline={inline} />
    </Guard>
  );
}
