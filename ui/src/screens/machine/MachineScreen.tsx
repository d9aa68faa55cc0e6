// This computer: health figures that refresh while the screen is on view, disks, services,
// start-up entries, the processes and background tasks the assistant started, and the
// application's logs.
import { useCallback, useRef, useState } from 'react';

import { pushToast, requestConfirm } from '../../lib/toast';
import {
  EMPTY_DISKS,
  EMPTY_LOGS,
  EMPTY_PROCESSES,
  EMPTY_SERVICES,
  EMPTY_STARTUP,
  EMPTY_TASKS,
  formatBytes,
  formatLoad,
  formatMb,
  formatPct,
  formatUptime,
  HEALTH_EVERY_MS,
  killAnswerText,
  LOG_EVERY_MS,
  LOG_TAIL_BYTES,
  PICK_LOG,
  PICK_TASK,
  TABS,
  TAIL_LINES,
  TASK_EVERY_MS,
  taskNeedsPolling,
  taskOutput,
  taskStarted,
  type BgCheck,
  type BgTask,
  type Disk,
  type Health,
  type LogFile,
  type ProcRecord,
  type Service,
  type StartupItem,
  type Tab,
} from './machine';
import { LogView, toastError, usePoll, useShown } from '../../lib/screenHooks';
import { namedTabs, TabPanel, Tabs } from '../../lib/Tabs';
import { VirtualList } from '../../lib/VirtualList';
import { invoke } from '../../bridge';
import '../../lib/tools.css';

export const SCREEN_ID = 'machine';
const TABS_LABEL = 'Machine sections';
const TAB_DEFS = namedTabs(TABS);

function Meter({ label, value }: { label: string; value: number | null | undefined }) {
  const v = typeof value === 'number' && Number.isFinite(value) ? Math.max(0, Math.min(100, value)) : 0;
  return <progress aria-label={label} max={100} value={v} style={{ width: '100%' }} />;
}

function HealthPanel({ active }: { active: boolean }) {
  const [h, setH] = useState<Health | null>(null);
  const [failed, setFailed] = useState(false);
  const failing = useRef(false);
  usePoll(
    async () => {
      try {
        setH(await invoke<Health>('local_ops_health'));
        failing.current = false;
        setFailed(false);
      } catch (e) {
        // One toast per failing run of polls, not one every few seconds.
        if (!failing.current) toastError(e);
        failing.current = true;
        setFailed(true);
      }
    },
    HEALTH_EVERY_MS,
    active,
  );
  if (!h) return <p role="status" className="vx-muted">{failed ? 'Health figures could not be read.' : 'Reading health figures…'}</p>;
  return (
    <div>
      <p className="vx-muted" style={{ marginTop: 0 }}>
        {h.hostname ?? 'This computer'} · {h.os_name} {h.os_version} · up {formatUptime(h.uptime_secs)} · refreshes every {HEALTH_EVERY_MS / 1000} s while shown
      </p>
      <div className="vx-screens-grid" aria-live="off">
        <section className="vx-card" aria-label="CPU">
          <div className="vx-muted">CPU {h.cpu_model ? `· ${h.cpu_model}` : ''}</div>
          <div className="vx-screens-figure">{formatPct(h.cpu_usage_pct)}</div>
          <Meter label="CPU usage" value={h.cpu_usage_pct} />
          <div className="vx-dim">{h.cpu_cores_logical ?? '—'} logical cores</div>
        </section>
        <section className="vx-card" aria-label="Memory">
          <div className="vx-muted">Memory</div>
          <div className="vx-screens-figure">{formatPct(h.mem_used_pct)}</div>
          <Meter label="Memory used" value={h.mem_used_pct} />
          <div className="vx-dim">
            {formatMb(h.mem_used_mb)} used of {formatMb(h.mem_total_mb)} · swap {formatMb(h.swap_used_mb)} / {formatMb(h.swap_total_mb)}
          </div>
        </section>
        <section className="vx-card" aria-label="Load">
          <div className="vx-muted">Load (1, 5, 15 min)</div>
          <div className="vx-screens-figure">{formatLoad(h)}</div>
          <div className="vx-dim">{h.process_count ?? '—'} processes</div>
        </section>
      </div>
    </div>
  );
}

// A list read once when its tab opens, with a Refresh button.
// A failed read shows the back end's text once, and the panel says so instead of waiting on.
function useLoaded<T>(load: () => Promise<T>): [T | null, () => Promise<void>, boolean] {
  const [v, setV] = useState<T | null>(null);
  const [failed, setFailed] = useState(false);
  const failing = useRef(false);
  const reload = useCallback(async () => {
    try {
      setV(await load());
      failing.current = false;
      setFailed(false);
    } catch (e) {
      if (!failing.current) toastError(e);
      failing.current = true;
      setFailed(true);
    }
  }, [load]);
  return [v, reload, failed];
}

function Unread({ what, onRetry }: { what: string; onRetry: () => void }) {
  return (
    <div className="vx-row">
      <p className="vx-muted vx-grow">{what} could not be read; the message says why. Try again once that is mended.</p>
      <Refresh onClick={onRetry} what={what.toLowerCase()} />
    </div>
  );
}

function Refresh({ onClick, what }: { onClick: () => void; what: string }) {
  return (
    <button type="button" className="vx-btn" aria-label={`Refresh ${what}`} onClick={onClick}>
      Refresh
    </button>
  );
}

function DisksPanel({ active }: { active: boolean }) {
  const [disks, reload, failed] = useLoaded(useCallback(() => invoke<Disk[]>('local_ops_disks'), []));
  usePoll(reload, 30000, active);
  if (!disks) return failed ? <Unread what="Disks" onRetry={() => void reload()} /> : <p role="status" className="vx-muted">Reading disks…</p>;
  if (disks.length === 0) return <p className="vx-muted">{EMPTY_DISKS}</p>;
  return (
    <VirtualList
      items={disks}
      label="Disks"
      keyOf={(d, i) => `${d.mount}#${i}`}
      render={(d) => (
        <div className="vx-screens-row">
          <span className="vx-grow" title={`${d.name} (${d.filesystem})`}>
            <strong>{d.mount}</strong> <span className="vx-dim">{d.name} · {d.filesystem}{d.is_removable ? ' · removable' : ''}</span>
          </span>
          <span style={{ width: 120 }}>
            <Meter label={`${d.mount} used`} value={d.used_pct} />
          </span>
          <span className="vx-dim" style={{ whiteSpace: 'nowrap' }}>
            {formatBytes(d.available_bytes)} free of {formatBytes(d.total_bytes)}
          </span>
        </div>
      )}
    />
  );
}

function ServicesPanel({ active }: { active: boolean }) {
  const [s, reload, failed] = useLoaded(useCallback(() => invoke<{ services: Service[]; tool_used?: string }>('local_ops_services'), []));
  usePoll(reload, 60000, active);
  const [filter, setFilter] = useState('');
  if (!s) return failed ? <Unread what="Services" onRetry={() => void reload()} /> : <p role="status" className="vx-muted">Reading services…</p>;
  const shown = s.services.filter((x) => x.name.toLowerCase().includes(filter.trim().toLowerCase()));
  return (
    <div>
      <div className="vx-row" style={{ marginBottom: 8 }}>
        <input className="vx-input vx-grow" aria-label="Filter services" placeholder="Filter services" value={filter} onChange={(e) => setFilter(e.target.value)} />
        <Refresh onClick={() => void reload()} what="services" />
      </div>
      <p className="vx-dim" style={{ margin: '0 0 6px' }}>
        {s.services.length} services{s.tool_used ? `, from ${s.tool_used}` : ''}.
      </p>
      {shown.length === 0 ? (
        <p className="vx-muted">{s.services.length ? 'No service matches the filter.' : EMPTY_SERVICES}</p>
      ) : (
        <VirtualList
          items={shown}
          label="Services"
          keyOf={(x, i) => `${x.name}#${i}`}
          render={(x) => (
            <div className="vx-screens-row">
              <span className="vx-grow vx-screens-mono">{x.name}</span>
              <span className="vx-badge" style={x.status === 'running' ? { color: 'var(--velmo-success)' } : undefined}>{x.status}</span>
            </div>
          )}
        />
      )}
    </div>
  );
}

function StartupPanel({ active }: { active: boolean }) {
  const [items, reload, failed] = useLoaded(useCallback(() => invoke<StartupItem[]>('local_ops_startup'), []));
  usePoll(reload, 60000, active);
  if (!items) return failed ? <Unread what="Start-up entries" onRetry={() => void reload()} /> : <p role="status" className="vx-muted">Reading start-up entries…</p>;
  if (items.length === 0) return <p className="vx-muted">{EMPTY_STARTUP}</p>;
  return (
    <VirtualList
      items={items}
      label="Start-up entries"
      keyOf={(x, i) => `${x.source}:${x.name}#${i}`}
      render={(x) => (
        <div className="vx-screens-row">
          <span className="vx-badge">{x.source}</span>
          <span className="vx-grow vx-screens-mono" title={x.path ?? x.name}>{x.name}</span>
          {x.schedule && <span className="vx-dim vx-screens-mono">{x.schedule}</span>}
        </div>
      )}
    />
  );
}

function ProcessesPanel({ active }: { active: boolean }) {
  const [all, setAll] = useState(false);
  const [list, reload, failed] = useLoaded(
    useCallback(async () => (await invoke<{ processes: ProcRecord[] }>('local_plane_list_processes', { includeFinished: all })).processes, [all]),
  );
  usePoll(reload, 3000, active, all);
  const stop = async (p: ProcRecord, signal: 'SIGTERM' | 'SIGKILL') => {
    const yes = await requestConfirm({
      title: signal === 'SIGKILL' ? `Kill process ${p.pid}?` : `Stop process ${p.pid}?`,
      body: `${p.command}${signal === 'SIGKILL' ? ' is ended at once, without a chance to save its work.' : ' is asked to end.'}`,
      confirmLabel: signal === 'SIGKILL' ? 'Kill' : 'Stop',
      danger: true,
    });
    if (!yes) return;
    try {
      const r = killAnswerText(await invoke('local_plane_kill_process', { pid: p.pid, signal }));
      pushToast(r.text, { kind: r.ok ? 'ok' : 'warn' });
    } catch (e) {
      toastError(e);
    }
    await reload();
  };
  return (
    <div>
      <div className="vx-row" style={{ marginBottom: 8 }}>
        <label className="vx-row vx-grow">
          <input type="checkbox" checked={all} onChange={(e) => setAll(e.target.checked)} /> Show ended processes
        </label>
        <Refresh onClick={() => void reload()} what="processes" />
      </div>
      {!list ? (
        failed ? <Unread what="Processes" onRetry={() => void reload()} /> : <p role="status" className="vx-muted">Reading processes…</p>
      ) : list.length === 0 ? (
        <p className="vx-muted">{EMPTY_PROCESSES}</p>
      ) : (
        <VirtualList
          items={list}
          label="Registered processes"
          keyOf={(p) => String(p.pid)}
          render={(p) => (
            <div className="vx-screens-row">
              <span className="vx-screens-mono">{p.pid}</span>
              <span className="vx-grow vx-screens-mono" title={p.command}>{p.command}</span>
              {p.port_bindings.length > 0 && <span className="vx-dim">ports {p.port_bindings.join(', ')}</span>}
              <span className="vx-badge">{p.status === 'exited' ? `exited ${p.exit_code ?? ''}` : p.status}</span>
              {p.status === 'running' && (
                <>
                  <button type="button" className="vx-btn" aria-label={`Stop process ${p.pid}`} onClick={() => void stop(p, 'SIGTERM')}>Stop</button>
                  <button type="button" className="vx-btn is-danger" aria-label={`Kill process ${p.pid}`} onClick={() => void stop(p, 'SIGKILL')}>Kill</button>
                </>
              )}
            </div>
          )}
        />
      )}
    </div>
  );
}

function TasksPanel({ active }: { active: boolean }) {
  const [tasks, reload, failed] = useLoaded(useCallback(() => invoke<BgTask[]>('local_bg_list'), []));
  usePoll(reload, 3000, active);
  const [picked, setPicked] = useState<string | null>(null);
  const [check, setCheck] = useState<BgCheck | null>(null);
  const sorted = tasks ? [...tasks].reverse() : null; // newest first
  const pickedTask = sorted?.find((t) => t.task_id === picked) ?? null;
  const following = active && picked !== null && (check === null || check.task_id !== picked || taskNeedsPolling(check.state));
  usePoll(
    async () => {
      if (!picked) return;
      try {
        setCheck(await invoke<BgCheck>('local_bg_check', { taskId: picked, tailLines: TAIL_LINES }));
      } catch (e) {
        toastError(e);
        setPicked(null);
      }
    },
    TASK_EVERY_MS,
    following,
  );
  const cancel = async (t: BgTask) => {
    const yes = await requestConfirm({
      title: 'Cancel this task?',
      body: `${t.label || t.command} is sent SIGTERM and stops.`,
      confirmLabel: 'Cancel task',
      cancelLabel: 'Keep running',
      danger: true,
    });
    if (!yes) return;
    try {
      const r = await invoke<{ killed: boolean }>('local_bg_cancel', { taskId: t.task_id });
      pushToast(r.killed ? 'Task cancelled.' : 'The task could not be cancelled (it may have ended already).', { kind: r.killed ? 'ok' : 'warn' });
    } catch (e) {
      toastError(e);
    }
    setCheck(null);
    await reload();
  };
  if (!sorted) return failed ? <Unread what="Background tasks" onRetry={() => void reload()} /> : <p role="status" className="vx-muted">Reading background tasks…</p>;
  if (sorted.length === 0) return <p className="vx-muted">{EMPTY_TASKS}</p>;
  const shownCheck = check && check.task_id === picked ? check : null;
  const state = shownCheck?.state ?? pickedTask?.state;
  return (
    <div className="vx-screens-split">
      <VirtualList
        items={sorted}
        label="Background tasks"
        keyOf={(t) => t.task_id}
        estimate={48}
        render={(t) => (
          <button
            type="button"
            className="vx-screens-tree-item"
            aria-current={t.task_id === picked ? 'true' : undefined}
            onClick={() => {
              setCheck(null);
              setPicked(t.task_id);
            }}
            style={{ flexDirection: 'column' }}
          >
            <span className="vx-screens-mono" style={{ overflow: 'hidden', textOverflow: 'ellipsis' }}>{t.label || t.command}</span>
            <span className="vx-dim">{t.state} · {taskStarted(t.started_at)}</span>
          </button>
        )}
      />
      <div>
        {!pickedTask ? (
          <p className="vx-muted">{PICK_TASK}</p>
        ) : (
          <>
            <div className="vx-row" style={{ marginBottom: 6 }}>
              <span className="vx-grow vx-screens-mono" title={pickedTask.command}>{pickedTask.command}</span>
              <span className="vx-badge" role="status" aria-label={`Task state: ${state}`}>{state}</span>
              {state === 'running' && <span className="vx-spinner" aria-hidden="true" style={{ width: 14, height: 14, margin: 0, borderWidth: 2 }} />}
              <button type="button" className="vx-btn is-danger" disabled={state !== 'running'} onClick={() => void cancel(pickedTask)}>
                Cancel task
              </button>
            </div>
            <LogView text={taskOutput(shownCheck)} label="Task output" empty={shownCheck ? 'No output yet.' : 'Reading output…'} />
          </>
        )}
      </div>
    </div>
  );
}

function LogsPanel({ active }: { active: boolean }) {
  const [logs, reload, failed] = useLoaded(useCallback(() => invoke<{ roots: string[]; files: LogFile[] }>('local_ops_logs'), []));
  usePoll(reload, 10000, active);
  const [picked, setPicked] = useState<string | null>(null);
  const [tail, setTail] = useState('');
  usePoll(
    async () => {
      if (!picked) return;
      try {
        setTail(await invoke<string>('local_ops_log_tail', { path: picked, maxBytes: LOG_TAIL_BYTES }));
      } catch (e) {
        toastError(e);
        setPicked(null);
      }
    },
    LOG_EVERY_MS,
    active && picked !== null,
  );
  if (!logs) return failed ? <Unread what="Logs" onRetry={() => void reload()} /> : <p role="status" className="vx-muted">Reading logs…</p>;
  if (logs.files.length === 0) return <p className="vx-muted">{EMPTY_LOGS}</p>;
  return (
    <div className="vx-screens-split">
      <VirtualList
        items={logs.files}
        label="Log files"
        keyOf={(f) => f.path}
        render={(f) => (
          <button
            type="button"
            className="vx-screens-tree-item"
            aria-current={f.path === picked ? 'true' : undefined}
            onClick={() => {
              setTail('');
              setPicked(f.path);
            }}
          >
            <span className="vx-grow">{f.name}</span>
            <span className="vx-dim">{formatBytes(f.size_bytes)}</span>
          </button>
        )}
      />
      {picked ? <LogView text={tail} label="Log tail" empty="The file is empty." height={300} /> : <p className="vx-muted">{PICK_LOG}</p>}
    </div>
  );
}

export default function MachineScreen() {
  const shown = useShown();
  const [tab, setTab] = useState<Tab>('Health');
  const on = (t: Tab) => shown && tab === t;
  return (
    <div className="vx-screens">
      <Tabs label={TABS_LABEL} idPrefix="machine" tabs={TAB_DEFS} current={tab} onChange={(t) => setTab(t as Tab)} />
      <TabPanel idPrefix="machine" id={tab}>
        {tab === 'Health' && <HealthPanel active={on('Health')} />}
        {tab === 'Disks' && <DisksPanel active={on('Disks')} />}
        {tab === 'Services' && <ServicesPanel active={on('Services')} />}
        {tab === 'Start-up' && <StartupPanel active={on('Start-up')} />}
        {tab === 'Processes' && <ProcessesPanel active={on('Processes')} />}
        {tab === 'Tasks' && <TasksPanel active={on('Tasks')} />}
        {tab === 'Logs' && <LogsPanel active={on('Logs')} />}
      </TabPanel>
    </div>
  );
}
