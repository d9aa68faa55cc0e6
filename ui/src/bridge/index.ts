// The page side of the bridge to the native back end.
//
// Two transports, picked once per page:
// - desktop (WebKitGTK): a relay script in an isolated world listens for `velmo:ipc` events on
//   `document`, forwards them to the native handler and answers with `velmo:ipc-reply`; events
//   arrive as `velmo:event`. The relay marks the root element with data-velmo-native="1" when
//   pinged.
// - browser mode (`velmo-agent --serve`): POST /ipc with the per-run token, events from the
//   server-sent event stream /events.
// See docs/bridge-protocol.md.
import { errorText } from '../lib/errorText';

export type UnlistenFn = () => void;

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

export type EventHandler<T = unknown> = (e: BridgeEvent<T>) => void;

export type InvokeArgs = Record<string, unknown>;

interface Transport {
  invoke(cmd: string, args: InvokeArgs): Promise<unknown>;
  // Called when the page starts listening; transports that need a connection open it here.
  subscribe(): void;
  dispose(): void;
}

// sessionStorage key of the browser-mode token (kept per tab).
export const TOKEN_STORAGE_KEY = 'velmo-bridge-token';
export const OVERLAY_LABEL = 'orvu-overlay';
export const MAIN_LABEL = 'main';

type Deliver = (event: string, payload: unknown) => void;

function parseDetail(detail: unknown): Record<string, unknown> | null {
  try {
    const v = typeof detail === 'string' ? JSON.parse(detail) : detail;
    return v && typeof v === 'object' ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

class DesktopTransport implements Transport {
  private nextId = 1;
  private readonly pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: string) => void }>();

  private readonly onReplyEvent = (e: Event) => this.onReply((e as CustomEvent).detail);
  private readonly onEvent = (e: Event) => {
    const msg = parseDetail((e as CustomEvent).detail);
    if (msg && typeof msg.event === 'string') this.deliver(msg.event, msg.payload ?? null);
  };

  constructor(private readonly deliver: Deliver) {
    document.addEventListener('velmo:ipc-reply', this.onReplyEvent);
    document.addEventListener('velmo:event', this.onEvent);
  }

  dispose(): void {
    document.removeEventListener('velmo:ipc-reply', this.onReplyEvent);
    document.removeEventListener('velmo:event', this.onEvent);
  }

  invoke(cmd: string, args: InvokeArgs): Promise<unknown> {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      const detail = JSON.stringify({ id, cmd, args });
      document.dispatchEvent(new CustomEvent('velmo:ipc', { detail }));
    });
  }

  subscribe(): void {}

  private onReply(detail: unknown): void {
    const msg = parseDetail(detail);
    if (!msg || typeof msg.id !== 'number') return;
    const call = this.pending.get(msg.id);
    if (!call) return;
    this.pending.delete(msg.id);
    if (msg.ok === true) call.resolve(msg.value ?? null);
    else call.reject(typeof msg.error === 'string' ? msg.error : errorText(msg.error));
  }
}

// The token arrives once in the page URL (?token=...); it is kept in sessionStorage and taken out
// of the address bar so it does not end up in the history or in shared links.
function takeToken(): string | null {
  let token: string | null = null;
  try {
    const url = new URL(window.location.href);
    const fromUrl = url.searchParams.get('token');
    if (fromUrl) {
      token = fromUrl;
      try {
        window.sessionStorage.setItem(TOKEN_STORAGE_KEY, fromUrl);
      } catch {
        // storage refused: the token lives as long as this page
      }
      url.searchParams.delete('token');
      window.history.replaceState(window.history.state, '', url.pathname + url.search + url.hash);
    }
  } catch {
    // no usable location (not a browser page)
  }
  if (token) return token;
  try {
    return window.sessionStorage.getItem(TOKEN_STORAGE_KEY);
  } catch {
    return null;
  }
}

export function pageLabel(): string {
  const path = typeof window !== 'undefined' ? window.location.pathname : '/';
  return path === '/overlay.html' || path === '/overlay' || path === '/overlay/' ? OVERLAY_LABEL : MAIN_LABEL;
}

class BrowserTransport implements Transport {
  private readonly token: string;
  private source: EventSource | null = null;

  constructor(private readonly deliver: Deliver) {
    this.token = takeToken() ?? '';
  }

  async invoke(cmd: string, args: InvokeArgs): Promise<unknown> {
    let res: Response;
    try {
      res = await fetch('/ipc', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Velmo-Token': this.token },
        body: JSON.stringify({ cmd, args }),
      });
    } catch (err) {
      throw errorText(err);
    }
    const text = await res.text();
    let body: Record<string, unknown> | null = null;
    try {
      body = JSON.parse(text) as Record<string, unknown>;
    } catch {
      body = null;
    }
    if (!body || typeof body !== 'object' || typeof body.ok !== 'boolean') {
      throw text.trim() || `HTTP ${res.status}`;
    }
    if (body.ok) return body.value ?? null;
    throw typeof body.error === 'string' ? body.error : errorText(body.error);
  }

  dispose(): void {
    this.source?.close();
    this.source = null;
  }

  subscribe(): void {
    if (this.source) return;
    const q = new URLSearchParams({ token: this.token, label: pageLabel() });
    this.source = new EventSource(`/events?${q.toString()}`);
    // Visible state for people and tests: events sent from now on reach this page.
    this.source.onopen = () => {
      document.documentElement.dataset.velmoEvents = 'open';
    };
    this.source.onerror = () => {
      delete document.documentElement.dataset.velmoEvents;
    };
    this.source.onmessage = (m: MessageEvent) => {
      const msg = parseDetail(m.data);
      if (msg && typeof msg.event === 'string') this.deliver(msg.event, msg.payload ?? null);
    };
  }
}

// True when the page runs inside the native window shell (the relay answers the ping at once).
export function isNativeShell(): boolean {
  if (typeof document === 'undefined') return false;
  const root = document.documentElement;
  if (root.dataset.velmoNative !== '1') document.dispatchEvent(new CustomEvent('velmo:ping'));
  return root.dataset.velmoNative === '1';
}

// The page's end of the bridge: its transport, picked on first use, and its event listeners.
export class Bridge {
  private readonly listeners = new Map<string, Set<EventHandler>>();
  private transport: Transport | null = null;

  private readonly deliver = (event: string, payload: unknown): void => {
    const set = this.listeners.get(event);
    if (!set) return;
    // A handler may unlisten while we iterate: walk a copy.
    for (const h of [...set]) {
      try {
        h({ event, payload });
      } catch (err) {
        console.error(`[bridge] listener for ${event} failed`, err);
      }
    }
  };

  private current(): Transport {
    if (!this.transport) this.transport = isNativeShell() ? new DesktopTransport(this.deliver) : new BrowserTransport(this.deliver);
    return this.transport;
  }

  // Calls a back-end command; resolves with its answer or rejects with its error text (a string).
  invoke<T = unknown>(cmd: string, args: InvokeArgs = {}): Promise<T> {
    let t: Transport;
    try {
      t = this.current();
    } catch (err) {
      return Promise.reject(errorText(err));
    }
    return t.invoke(cmd, args) as Promise<T>;
  }

  // Listens for a back-end event; the returned function stops listening (calling it twice is harmless).
  listen<T = unknown>(event: string, handler: EventHandler<T>): UnlistenFn {
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    const h = handler as EventHandler;
    set.add(h);
    this.current().subscribe();
    return () => {
      const s = this.listeners.get(event);
      if (!s) return;
      s.delete(h);
      if (s.size === 0) this.listeners.delete(event);
    };
  }

  // Sends an event to every page of the application (this one included).
  async emit(event: string, payload?: unknown): Promise<void> {
    await this.invoke('plugin:event|emit', { event, payload: payload ?? null });
  }

  // Closes the transport (the event stream of browser mode) and forgets every listener.
  dispose(): void {
    this.transport?.dispose();
    this.transport = null;
    this.listeners.clear();
  }
}

// The page's one bridge.
const bridge = new Bridge();

export function invoke<T = unknown>(cmd: string, args: InvokeArgs = {}): Promise<T> {
  return bridge.invoke<T>(cmd, args);
}

export function listen<T = unknown>(event: string, handler: EventHandler<T>): UnlistenFn {
  return bridge.listen(event, handler);
}

export function emit(event: string, payload?: unknown): Promise<void> {
  return bridge.emit(event, payload);
}

// The URL under which the native shell serves a local file inside the asset scope.
export function convertFileSrc(path: string): string {
  return `asset://localhost/${encodeURIComponent(path)}`;
}
