// The main window: navigation on the left, the current screen with its heading, the status line,
// and the toasts. Screens load on first visit and stay mounted afterwards (hidden), so a
// conversation keeps running while the user looks at Settings.
import { Component, lazy, Suspense, useEffect, useMemo, useRef, useState, type ComponentType, type CSSProperties, type ReactNode } from 'react';

import { invoke, listen } from '../bridge';
import { MENU_IDS } from '../bridge/events';
import { getSettings, useSettings } from '../settings';
import { Skeleton } from '../views/Skeleton';
import { pushToast, ToastHost } from '../lib/toast';
import { ScreenOnView } from '../lib/screenHooks';
import { useDialogFocus } from '../lib/useDialogFocus';
import { CHAT_ASK_EVENT } from './events';
import { applyFrameToDocument, openPanel, showScreen, useFrameStore } from './frameStore';
import { handleMenu } from './menu';
import { CHAT_SCREEN, findScreen, loadedScreen, SCREENS, type ScreenDef } from './registry';
import './screens';
import { StatusLine } from './StatusLine';
import { clearMatches, findRanges, showMatch, type FindState } from '../lib/find';
import { afterFirstScreen, firstScreenShown } from './deferred';
import { setTurnPrerequisite } from '../chat/engine';
import './frame.css';

export const FIRST_RUN_TITLE = 'Welcome to Velmo Agent';
export const MSG_ASK_NEEDS_MODEL = 'Choose how to reach a model first; the question was not asked.';

// The first run is for a page without a model: a page that has one never loads it.
const FirstRun = lazy(() => import('./FirstRun').then((m) => ({ default: m.FirstRun })));

// The page's start-up work, loaded and run once the first screen is on view.
const loadStartup = () => import('./startup');

// Rendered after a screen's content: says that the first screen is on view.
function Shown() {
  useEffect(() => firstScreenShown(), []);
  return null;
}

const lazyCache = new Map<string, ComponentType>();
function lazyScreen(def: ScreenDef): ComponentType {
  let c = lazyCache.get(def.id) ?? loadedScreen(def.id);
  if (!c) {
    c = lazy(def.load);
    lazyCache.set(def.id, c);
  }
  return c;
}

class ScreenBoundary extends Component<{ title: string; children: ReactNode }, { error: string | null }> {
  state = { error: null as string | null };
  static getDerivedStateFromError(e: unknown) {
    return { error: e instanceof Error ? e.message : String(e) };
  }
  render() {
    if (this.state.error === null) return this.props.children;
    return (
      <div className="vx-card is-danger" role="alert">
        <strong>{this.props.title} could not be shown.</strong>
        <div className="vx-muted">{this.state.error}</div>
      </div>
    );
  }
}

function Nav() {
  const screen = useFrameStore((s) => s.screen);
  return (
    <nav className="velmo-nav" aria-label="Screens">
      <div className="velmo-nav-brand">
        <span className="velmo-nav-mark" aria-hidden="true" />
        Velmo Agent
      </div>
      <ul>
        {SCREENS.map((s) => (
          <li key={s.id}>
            <button
              type="button"
              className="velmo-nav-item"
              aria-current={s.id === screen ? 'page' : undefined}
              onClick={() => showScreen(s.id)}
            >
              {s.title}
            </button>
          </li>
        ))}
      </ul>
    </nav>
  );
}

function ScreenHost({ firstRun }: { firstRun: boolean }) {
  const screen = useFrameStore((s) => s.screen);
  const mounted = useFrameStore((s) => s.mounted);
  const def = findScreen(screen);
  const heading = useRef<HTMLHeadingElement>(null);
  const title = firstRun && screen === CHAT_SCREEN ? FIRST_RUN_TITLE : (def?.title ?? '');
  const first = useRef(true);
  useEffect(() => {
    // Moving to another screen puts the focus on its heading, so keyboard and screen-reader users
    // start there; the first screen of a start keeps the page's natural focus.
    // A screen that put the focus somewhere of its own as it came into view (the message box
    // after Ctrl+N) keeps it there.
    if (first.current) first.current = false;
    else if (!document.activeElement?.closest(`[data-screen="${screen}"]`)) heading.current?.focus();
  }, [screen]);
  return (
    <main className="velmo-screen" aria-labelledby="velmo-screen-title">
      <h1 id="velmo-screen-title" className="velmo-screen-title" tabIndex={-1} ref={heading}>
        {title}
      </h1>
      {mounted.map((id) => {
        const d = findScreen(id);
        if (!d) return null;
        const hidden = id !== screen;
        if (id === CHAT_SCREEN && firstRun) {
          return (
            <section key="first-run" className="velmo-screen-body" hidden={hidden}>
              <Suspense fallback={<Skeleton showTitle lines={5} />}>
                <FirstRun />
                <Shown />
              </Suspense>
            </section>
          );
        }
        const Screen = lazyScreen(d);
        return (
          <section key={id} className="velmo-screen-body" hidden={hidden} data-screen={id}>
            <ScreenBoundary title={d.title}>
              <ScreenOnView.Provider value={!hidden}>
                <Suspense fallback={<Skeleton showTitle lines={5} />}>
                  <Screen />
                  <Shown />
                </Suspense>
              </ScreenOnView.Provider>
            </ScreenBoundary>
          </section>
        );
      })}
    </main>
  );
}

export const FIND_LABEL = 'Find in page';
export const NO_MATCH = 'No match';

function FindBar() {
  const box = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);
  const [text, setText] = useState('');
  const [state, setState] = useState<FindState>({ ranges: [], index: -1 });
  const [noMatch, setNoMatch] = useState(false);
  const close = () => openPanel(null);
  useDialogFocus(box, close, input, false);
  useEffect(() => clearMatches, []);
  const find = (backwards: boolean) => {
    if (!text) return;
    const root = document.querySelector('.velmo-screen-body:not([hidden])');
    let ranges = state.ranges;
    let index = state.index;
    // The screen may have changed since the last search: search afresh when a match went stale.
    if (ranges.length === 0 || ranges.some((r) => !root?.contains(r.startContainer))) {
      ranges = root ? findRanges(root, text) : [];
      index = -1;
    }
    setNoMatch(ranges.length === 0);
    if (ranges.length === 0) {
      setState({ ranges: [], index: -1 });
      clearMatches();
      return;
    }
    index = backwards ? (index <= 0 ? ranges.length - 1 : index - 1) : (index + 1) % ranges.length;
    const next = { ranges, index };
    setState(next);
    showMatch(next);
  };
  const status = state.index >= 0 ? `${state.index + 1} of ${state.ranges.length}` : noMatch ? NO_MATCH : '';
  return (
    <div ref={box} className="velmo-findbar" role="search" aria-label={FIND_LABEL}>
      <input
        ref={input}
        className="vx-input"
        type="search"
        aria-label={FIND_LABEL}
        placeholder="Find…"
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          setState({ ranges: [], index: -1 });
          setNoMatch(false);
          clearMatches();
        }}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            find(e.shiftKey);
          }
        }}
      />
      <button type="button" className="vx-btn" onClick={() => find(true)}>Previous</button>
      <button type="button" className="vx-btn" onClick={() => find(false)}>Next</button>
      <span className="velmo-findbar-status" role="status">{status}</span>
      <button type="button" className="vx-btn" aria-label="Close find" onClick={close}>×</button>
    </div>
  );
}

export const REPORT_TITLE = 'Report Issue';

function ReportDialog() {
  const box = useRef<HTMLDivElement>(null);
  const area = useRef<HTMLTextAreaElement>(null);
  const text = useFrameStore((s) => s.reportText) ?? '';
  const close = () => openPanel(null);
  useDialogFocus(box, close, area);
  useEffect(() => area.current?.select(), []);
  return (
    <div className="vx-modal-backdrop" onClick={(e) => e.target === e.currentTarget && close()}>
      <div ref={box} className="vx-modal velmo-info" role="dialog" aria-modal="true" aria-labelledby="velmo-report-title">
        <h2 id="velmo-report-title" style={{ marginTop: 0 }}>{REPORT_TITLE}</h2>
        <p>Copy these details (Ctrl+C) into your report, and add what happened.</p>
        <textarea ref={area} className="vx-input velmo-report-text" readOnly value={text} aria-label="Report details" rows={8} />
        <div className="vx-row" style={{ justifyContent: 'flex-end', marginTop: 12 }}>
          <button type="button" className="vx-btn is-primary" onClick={close}>Close</button>
        </div>
      </div>
    </div>
  );
}

export const HELP_TITLE = 'Velmo Agent Help';
export const RELEASE_NOTES_TITLE = 'Release Notes';
export const KILL_SWITCH_HELP =
  "stops the assistant's running actions, model streams and memory queries, and refuses new actions until you turn it off. Background tasks you started keep running.";

function InfoDialog({ kind }: { kind: 'help' | 'release_notes' }) {
  const box = useRef<HTMLDivElement>(null);
  const close = () => openPanel(null);
  useDialogFocus(box, close);
  const [version, setVersion] = useState('');
  const [notes, setNotes] = useState<{ version: string; body: string } | null>(null);
  useEffect(() => {
    invoke<string>('plugin:app|version').then((v) => setVersion(String(v)), () => setVersion('unknown'));
    if (kind === 'release_notes') {
      void import('../diagnostics/updater').then(async (u) => {
        const info = await u.checkForUpdates(false);
        if (info) setNotes({ version: info.version, body: info.body });
      });
    }
  }, [kind]);
  const title = kind === 'help' ? HELP_TITLE : RELEASE_NOTES_TITLE;
  return (
    <div className="vx-modal-backdrop" onClick={(e) => e.target === e.currentTarget && close()}>
      <div ref={box} className="vx-modal velmo-info" role="dialog" aria-modal="true" aria-labelledby="velmo-info-title">
        <h2 id="velmo-info-title" style={{ marginTop: 0 }}>{title}</h2>
        {kind === 'help' ? (
          <>
            <p>Velmo Agent is an assistant that works on this computer. Ask in <strong>Chat</strong>; actions that change something wait for your approval.</p>
            <ul className="velmo-info-list">
              <li><strong>Kill switch</strong> (status line): {KILL_SWITCH_HELP}</li>
              <li><strong>Settings</strong> (Ctrl+,): model provider and key, Local Mode, account, appearance, privacy, updates.</li>
              <li><strong>Zoom</strong>: Ctrl+= and Ctrl+- ; Ctrl+0 for the actual size.</li>
              <li><strong>Find</strong>: Ctrl+F searches the current screen.</li>
            </ul>
          </>
        ) : (
          <>
            <p>You are running Velmo Agent {version || '…'}.</p>
            {notes ? (
              <>
                <h3>What's new in {notes.version}</h3>
                <pre className="velmo-info-notes" tabIndex={0}>{notes.body || 'No notes were published with this release.'}</pre>
              </>
            ) : (
              <p className="vx-muted">Release notes arrive with an update; use Check for Updates… to look for one.</p>
            )}
          </>
        )}
        <div className="vx-row" style={{ justifyContent: 'flex-end' }}>
          <button type="button" className="vx-btn is-primary" onClick={close}>Close</button>
        </div>
      </div>
    </div>
  );
}

export function Frame() {
  const sidebarOpen = useFrameStore((s) => s.sidebarOpen);
  const theme = useFrameStore((s) => s.theme);
  const zoom = useFrameStore((s) => s.zoom);
  const panel = useFrameStore((s) => s.panel);
  const model = useSettings((s) => s.model);
  const firstRun = !model;

  useEffect(() => applyFrameToDocument({ theme, zoom }), [theme, zoom]);

  useEffect(() => {
    const offs = MENU_IDS.map((id) => listen(`menu:${id}`, () => void handleMenu(id)));
    // A question from the overlay: the Chat screen listens for it itself; bring it to the front.
    offs.push(
      listen(CHAT_ASK_EVENT, () => {
        showScreen(CHAT_SCREEN);
        // Without a model the first run stands where Chat would be: nothing can answer yet.
        if (!getSettings().model) pushToast(MSG_ASK_NEEDS_MODEL, { kind: 'warn', ttlMs: 8000 });
      }),
    );
    // A turn asked before the start-up work has run (an early question from the overlay) waits for
    // the keys and memory it needs.
    setTurnPrerequisite(() => loadStartup().then((s) => s.startTurnEssentials()));
    afterFirstScreen(() => void loadStartup().then((s) => s.startFrameServices()));
    return () => offs.forEach((off) => off());
  }, []);

  const style = useMemo(() => ({ zoom }) as CSSProperties, [zoom]);
  return (
    <div className={`velmo-frame${sidebarOpen ? '' : ' is-collapsed'}`} style={style}>
      {sidebarOpen && <Nav />}
      <div className="velmo-frame-main">
        {panel === 'find' && <FindBar />}
        <ScreenHost firstRun={firstRun} />
        <ToastHost inline />
        <StatusLine />
      </div>
      {(panel === 'help' || panel === 'release_notes') && <InfoDialog kind={panel} />}
      {panel === 'report' && <ReportDialog />}
    </div>
  );
}
