import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';

import { invoke, isNativeShell, listen, type InvokeArgs } from '../../bridge';
import { argsTemplate, COMMANDS, findCommand } from './commands';
import { BACKEND_EVENTS } from '../../bridge/events';

type Version = { state: 'loading' } | { state: 'ok'; text: string } | { state: 'error'; text: string };

interface CallResult {
  cmd: string;
  ok: boolean;
  // "answer": the back end answered; "error": it rejected; "local": nothing was sent.
  kind: 'answer' | 'error' | 'local';
  text: string;
  ms: number;
}

interface EventRow {
  seq: number;
  time: string;
  event: string;
  payload: string;
}

const MAX_EVENTS = 200;

function clock(d = new Date()): string {
  return d.toLocaleTimeString(undefined, { hour12: false });
}

// Every back-end command by name, with its arguments as JSON, and the events as they arrive.
function TitleBar({ version, native }: { version: Version; native: boolean }) {
  return (
    <header className="velmo-titlebar">
      <div className="velmo-titlebar-meta">
        <span className="velmo-pill" title="How this page reaches the back end">
          {native ? 'Desktop' : 'Browser'}
        </span>
        <span
          className={`velmo-pill velmo-pill-version${version.state === 'error' ? ' is-error' : ''}`}
          data-testid="version"
          title="Back-end version"
        >
          {version.state === 'loading' ? '…' : version.state === 'ok' ? `v${version.text}` : version.text}
        </span>
      </div>
    </header>
  );
}

function CommandList({ filter, selected, onPick }: { filter: string; selected: string; onPick: (n: string) => void }) {
  const shown = useMemo(() => {
    const f = filter.trim().toLowerCase();
    return f ? COMMANDS.filter((c) => c.name.includes(f)) : COMMANDS;
  }, [filter]);
  // The arrows, Home and End move between the commands as in any list box; each stays a button.
  const onKeyDown = (e: KeyboardEvent<HTMLUListElement>) => {
    const options = [...e.currentTarget.querySelectorAll<HTMLButtonElement>('[role="option"]')];
    const at = options.indexOf(document.activeElement as HTMLButtonElement);
    const next = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: options.length - 1 }[e.key];
    if (next === undefined || options.length === 0) return;
    e.preventDefault();
    options[Math.max(0, Math.min(options.length - 1, next))].focus();
  };
  if (shown.length === 0) return <p className="velmo-console-empty">No command matches.</p>;
  return (
    <ul className="velmo-console-list" role="listbox" aria-label="Commands" onKeyDown={onKeyDown}>
      {shown.map((c) => (
        <li key={c.name} role="none">
          <button
            type="button"
            role="option"
            aria-selected={c.name === selected}
            className={c.name === selected ? 'is-selected' : undefined}
            onClick={() => onPick(c.name)}
          >
            <span className="velmo-console-name">{c.name}</span>
            {c.async && <span className="velmo-tag">async</span>}
          </button>
        </li>
      ))}
    </ul>
  );
}

export default function DeveloperConsole() {
  const native = useMemo(() => isNativeShell(), []);
  const [version, setVersion] = useState<Version>({ state: 'loading' });
  const [cmd, setCmd] = useState('orvu_is_killed');
  const [argsText, setArgsText] = useState('{}');
  const [filter, setFilter] = useState('');
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<CallResult | null>(null);
  const [events, setEvents] = useState<EventRow[]>([]);
  const seq = useRef(0);

  useEffect(() => {
    let alive = true;
    invoke<string>('plugin:app|version').then(
      (v) => alive && setVersion({ state: 'ok', text: String(v) }),
      (e: string) => alive && setVersion({ state: 'error', text: e }),
    );
    return () => {
      alive = false;
    };
  }, []);

  useEffect(() => {
    const offs = BACKEND_EVENTS.map((name) =>
      listen(name, ({ event, payload }) => {
        seq.current += 1;
        const row: EventRow = { seq: seq.current, time: clock(), event, payload: JSON.stringify(payload, null, 2) };
        setEvents((prev) => [row, ...prev].slice(0, MAX_EVENTS));
      }),
    );
    return () => offs.forEach((off) => off());
  }, []);

  const pick = useCallback((name: string) => {
    setCmd(name);
    const spec = findCommand(name);
    if (spec) setArgsText(argsTemplate(spec));
  }, []);

  const run = useCallback(async () => {
    const name = cmd.trim();
    if (!name || running) return;
    let args: unknown = {};
    if (argsText.trim() !== '') {
      try {
        args = JSON.parse(argsText);
      } catch (e) {
        setResult({ cmd: name, ok: false, kind: 'local', text: `Arguments are not valid JSON: ${(e as Error).message}`, ms: 0 });
        return;
      }
    }
    setRunning(true);
    const started = performance.now();
    try {
      const value = await invoke(name, args as InvokeArgs);
      setResult({ cmd: name, ok: true, kind: 'answer', text: JSON.stringify(value, null, 2) ?? 'null', ms: performance.now() - started });
    } catch (e) {
      setResult({ cmd: name, ok: false, kind: 'error', text: String(e), ms: performance.now() - started });
    } finally {
      setRunning(false);
    }
  }, [cmd, argsText, running]);

  const spec = findCommand(cmd.trim());

  return (
    <div className="velmo-window velmo-console-screen">
      <TitleBar version={version} native={native} />
      <div className="velmo-console">
        <section className="velmo-card velmo-console-picker" aria-label="Command list">
          <h2>Commands <span className="velmo-count">{COMMANDS.length}</span></h2>
          <input
            className="velmo-input"
            type="search"
            placeholder="Filter…"
            value={filter}
            onChange={(e) => setFilter(e.target.value)}
            aria-label="Filter commands"
            data-testid="cmd-filter"
          />
          <CommandList filter={filter} selected={cmd.trim()} onPick={pick} />
        </section>

        <section className="velmo-card velmo-console-call" aria-label="Call">
          <h2>Call</h2>
          <label className="velmo-field">
            <span>Command</span>
            <input
              className="velmo-input velmo-mono"
              value={cmd}
              onChange={(e) => setCmd(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') void run();
              }}
              spellCheck={false}
              autoComplete="off"
              data-testid="cmd-input"
            />
          </label>
          {spec && spec.args.length > 0 && (
            <div className="velmo-console-keys">
              {spec.args.map((a) => (
                <code key={a.key} className={a.optional ? 'is-optional' : undefined} title={a.kind}>
                  {a.key}
                  {a.optional ? '?' : ''}
                </code>
              ))}
            </div>
          )}
          <label className="velmo-field velmo-field-grow">
            <span>Arguments (JSON)</span>
            <textarea
              className="velmo-input velmo-mono"
              value={argsText}
              onChange={(e) => setArgsText(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
                  e.preventDefault();
                  void run();
                }
              }}
              spellCheck={false}
              data-testid="args-input"
            />
          </label>
          <div className="velmo-console-actions">
            <button type="button" className="velmo-btn velmo-btn-primary" onClick={() => void run()} disabled={running} data-testid="run">
              {running ? 'Running…' : 'Run'}
            </button>
            <span className="velmo-hint">Ctrl+Enter</span>
          </div>
          <div className="velmo-console-result" aria-live="polite">
            {result ? (
              <>
                <div className="velmo-console-result-head">
                  <span
                    className={`velmo-status ${result.ok ? 'is-ok' : 'is-error'}`}
                    data-testid="result-status"
                  >
                    {result.kind === 'answer' ? 'answer' : result.kind === 'error' ? 'error' : 'not sent'}
                  </span>
                  <code>{result.cmd}</code>
                  {result.kind !== 'local' && <span className="velmo-hint">{result.ms.toFixed(0)} ms</span>}
                </div>
                <pre className="velmo-mono" data-testid="result" tabIndex={0}>{result.text}</pre>
              </>
            ) : (
              <p className="velmo-hint">The answer or the error text appears here.</p>
            )}
          </div>
        </section>

        <section className="velmo-card velmo-console-events" aria-label="Events">
          <h2>
            Events <span className="velmo-count">{events.length}</span>
            <button type="button" className="velmo-btn velmo-btn-small" onClick={() => setEvents([])} disabled={events.length === 0}>
              Clear
            </button>
          </h2>
          <ol className="velmo-events" data-testid="events" tabIndex={0}>
            {events.map((ev) => (
              <li key={ev.seq}>
                <div className="velmo-events-head">
                  <code>{ev.event}</code>
                  <span className="velmo-hint">{ev.time}</span>
                </div>
                <pre className="velmo-mono">{ev.payload}</pre>
              </li>
            ))}
            {events.length === 0 && <li className="velmo-console-empty">Events appear here as they arrive.</li>}
          </ol>
        </section>
      </div>
    </div>
  );
}
