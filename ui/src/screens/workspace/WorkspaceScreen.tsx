// The project folder: pick it, browse its files and open them in the editor, work with its git
// repository, start a new project from a template and run a command in it.
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from 'react';

import { useSettings } from '../../settings';
import { pushToast, requestConfirm } from '../../lib/toast';
import { LogView, toastError, useShown } from '../../lib/screenHooks';
import { namedTabs, TabPanel, Tabs } from '../../lib/Tabs';
import { VirtualList } from '../../lib/VirtualList';
import { invoke } from '../../bridge';
import '../../lib/tools.css';
import {
  buildTree,
  checkoutTarget,
  DEFAULT_TIMEOUT_S,
  fileArgs,
  joinPath,
  languageFor,
  LIST_LIMIT,
  MAX_OPEN_BYTES,
  oneAtATime,
  runArgs,
  runSummary,
  SHELLS,
  statusWord,
  syncSummary,
  TEMPLATES,
  visibleRows,
  type CommitInfo,
  type FileEntry,
  type GitBranches,
  type GitFile,
  type GitStatus,
  type RunResult,
  type TreeNode,
} from './workspace';
import { grantFolder, MSG_OPEN_FOLDER_FAILED, openFolder, workspaceText } from './folder';
import { errorText } from '../../lib/errorText';

const EditorPane = lazy(() => import('../../views/EditorPane'));

export const SCREEN_ID = 'workspace';
export const OPEN_FOLDER_LABEL = 'Open Folder…';
export const NO_FOLDER = 'No folder is open. Choose Open Folder… to pick a project folder, type its path, or create a new project from a template.';
export const EMPTY_FOLDER = 'This folder has no files yet. Create some, or start a new project from a template.';
export const NOT_A_REPO = 'This folder is not a git repository. Initialise one to track its changes.';
export const NOT_SAVED = 'Edits here are not written to the file: the editor shows it for reading and notes.';
export const NOT_UTF8_MARK = '(name not UTF-8)';
export const CLEAN_TREE = 'Nothing to commit: the working tree is clean.';
export const STOP_NOTE =
  'The back end runs the command to its end or its time limit and sends the output only then; Stop stops waiting here, while the command itself runs on until it ends or reaches the limit.';
const TABS = ['Files', 'Source control', 'Run command', 'New project'] as const;
type Tab = (typeof TABS)[number];
const TABS_LABEL = 'Workspace sections';
const TAB_DEFS = namedTabs(TABS);

function FolderBar({ folder }: { folder: string }) {
  const [typed, setTyped] = useState('');
  const [busy, setBusy] = useState(false);
  // The same step as File → Open Folder…: the folder picker, then the grant.
  const pick = () => void openFolder();
  const open = async (path: string) => {
    setBusy(true);
    try {
      const f = await grantFolder(path.trim());
      setTyped('');
      pushToast(workspaceText(f));
    } catch (e) {
      pushToast(MSG_OPEN_FOLDER_FAILED + errorText(e), { kind: 'err' });
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="vx-row" style={{ marginBottom: 10, flexWrap: 'wrap' }}>
      <button type="button" className="vx-btn is-primary" onClick={pick} disabled={busy}>
        {OPEN_FOLDER_LABEL}
      </button>
      <form
        className="vx-row vx-grow"
        style={{ minWidth: 260, flexWrap: 'nowrap' }}
        onSubmit={(e) => {
          e.preventDefault();
          if (typed.trim()) void open(typed);
        }}
      >
        <input className="vx-input vx-grow" aria-label="Folder path" placeholder="or type a folder path" value={typed} onChange={(e) => setTyped(e.target.value)} />
        <button type="submit" className="vx-btn" disabled={busy || !typed.trim()}>
          Open path
        </button>
      </form>
      {folder && (
        <span className="vx-badge vx-screens-mono" title={folder} style={{ flexBasis: '100%', maxWidth: 'max-content', overflow: 'hidden', textOverflow: 'ellipsis' }}>
          {folder}
        </span>
      )}
    </div>
  );
}

// ---- files ----------------------------------------------------------------------------------------

interface OpenFile {
  path: string;
  content: string;
}

function FilesPanel({ folder, active }: { folder: string; active: boolean }) {
  const [tree, setTree] = useState<TreeNode | null>(null);
  const [count, setCount] = useState(0);
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(new Set());
  const [opened, setOpened] = useState<OpenFile | null>(null);
  const [loading, setLoading] = useState(false);
  const load = useCallback(async () => {
    setLoading(true);
    try {
      const entries = await invoke<FileEntry[]>('list_project_files', { path: folder, limit: LIST_LIMIT });
      setTree(buildTree(entries));
      setCount(entries.length);
    } catch (e) {
      toastError(e);
      setTree(buildTree([]));
      setCount(0);
    } finally {
      setLoading(false);
    }
  }, [folder]);
  useEffect(() => {
    setExpanded(new Set());
    setOpened(null);
    setTree(null);
  }, [folder]);
  useEffect(() => {
    if (active && tree === null) void load();
  }, [active, tree, load]);

  const openFile = async (n: TreeNode) => {
    if (n.size > MAX_OPEN_BYTES) {
      pushToast(`${n.path} is too large to open here (over ${MAX_OPEN_BYTES / 1024 / 1024} MB).`, { kind: 'warn' });
      return;
    }
    try {
      const content = await invoke<string>('plugin:fs|read_text_file', { path: joinPath(folder, n.path) });
      setOpened({ path: n.path, content });
    } catch (e) {
      toastError(e);
    }
  };
  const toggle = (n: TreeNode) => {
    const next = new Set(expanded);
    if (next.has(n.path)) next.delete(n.path);
    else next.add(n.path);
    setExpanded(next);
  };
  if (!tree) return <p role="status" className="vx-muted">Listing files…</p>;
  const rows = visibleRows(tree, expanded);
  return (
    <div className="vx-screens-split">
      <div>
        <div className="vx-row" style={{ marginBottom: 6 }}>
          <span className="vx-grow vx-dim" role="status">
            {loading ? 'Listing files…' : `${count} files${count >= LIST_LIMIT ? ' (the first 4000)' : ''}`}
          </span>
          <button type="button" className="vx-btn" aria-label="Refresh files" onClick={() => void load()} disabled={loading}>
            Refresh
          </button>
        </div>
        {rows.length === 0 ? (
          <p className="vx-muted">{EMPTY_FOLDER}</p>
        ) : (
          <VirtualList
            items={rows}
            label="Project files"
            keyOf={(r) => r.node.path}
            estimate={28}
            maxHeight={380}
            render={({ node, depth }) => (
              <button
                type="button"
                className="vx-screens-tree-item"
                style={{ paddingLeft: 8 + depth * 14 }}
                aria-expanded={node.dir ? expanded.has(node.path) : undefined}
                aria-current={opened?.path === node.path ? 'true' : undefined}
                aria-label={node.dir ? `Folder ${node.path}` : `Open ${node.path}`}
                title={node.path}
                onClick={() => (node.dir ? toggle(node) : void openFile(node))}
              >
                <span aria-hidden="true">{node.dir ? (expanded.has(node.path) ? '▾' : '▸') : ' '}</span>
                <span>{node.name}</span>
              </button>
            )}
          />
        )}
      </div>
      <div>
        {opened && <p className="vx-dim" style={{ margin: '0 0 6px' }}>{NOT_SAVED}</p>}
        <div className="vx-screens-editor">
          {opened ? (
            <Suspense fallback={<p className="vx-muted" style={{ padding: 12 }}>Loading editor…</p>}>
              <EditorPane key={opened.path} initialPath={opened.path} initialContent={opened.content} initialLang={languageFor(opened.path)} onClose={() => setOpened(null)} />
            </Suspense>
          ) : (
            <p className="vx-muted" style={{ padding: 12 }}>Choose a file on the left to open it here.</p>
          )}
        </div>
      </div>
    </div>
  );
}

// ---- git --------------------------------------------------------------------------------------------

function FileList({ title, files, action, onAction }: { title: string; files: GitFile[]; action?: string; onAction?: (f: GitFile) => void }) {
  if (files.length === 0) return null;
  return (
    <>
      <h3>
        {title} ({files.length})
      </h3>
      <VirtualList
        items={files}
        label={title}
        keyOf={(f, i) => `${f.path}#${i}`}
        maxHeight={180}
        render={(f) => (
          <div className="vx-screens-row">
            <span className="vx-screens-status-letter" aria-hidden="true">
              {f.indexStatus}
              {f.workStatus}
            </span>
            <span className="vx-grow vx-screens-mono" title={f.pathQuoted ?? f.path}>
              {f.origPath !== undefined && `${f.origPath} → `}
              {f.path}
              {(f.pathQuoted !== undefined || f.origPathQuoted !== undefined) && (
                <span className="vx-badge" title="The name is not UTF-8: its undecodable bytes are shown as �.">
                  {' '}
                  {NOT_UTF8_MARK}
                </span>
              )}
            </span>
            <span className="vx-dim" aria-label={`${f.linesAdded} lines added, ${f.linesDeleted} removed`}>
              +{f.linesAdded} −{f.linesDeleted}
            </span>
            <span className="vx-dim">{statusWord(f.indexStatus !== ' ' && f.indexStatus !== '?' ? f.indexStatus : f.workStatus)}</span>
            {action && onAction && (
              <button type="button" className="vx-btn" aria-label={`${action} ${f.path}`} onClick={() => onAction(f)}>
                {action}
              </button>
            )}
          </div>
        )}
      />
    </>
  );
}

function GitPanel({ folder, active }: { folder: string; active: boolean }) {
  const [status, setStatus] = useState<GitStatus | null>(null);
  const [branches, setBranches] = useState<GitBranches | null>(null);
  const [commits, setCommits] = useState<CommitInfo[]>([]);
  const [busy, setBusy] = useState<string | null>(null);
  const [message, setMessage] = useState('');
  const [amend, setAmend] = useState(false);
  const [target, setTarget] = useState('');
  const [newBranch, setNewBranch] = useState('');
  const [output, setOutput] = useState('');

  // git_status is asked once at a time (a refresh asked meanwhile waits, and several become one),
  // and an answer is shown only while the panel is still on the folder it was asked for.
  const folderRef = useRef(folder);
  folderRef.current = folder;
  const ask = useMemo(
    () =>
      oneAtATime(async (asked: string) => {
        const current = () => folderRef.current === asked;
        try {
          const s = await invoke<GitStatus>('git_status', { path: asked });
          if (!current()) return;
          setStatus(s);
          if (!s.isRepo) return;
          const b = await invoke<GitBranches>('git_branches', { path: asked });
          if (!current()) return;
          setBranches(b);
          let log: CommitInfo[] = [];
          try {
            log = await invoke<CommitInfo[]>('git_recent_commits', { path: asked, limit: 20 });
          } catch {
            // a repository without commits has no log yet
          }
          if (current()) setCommits(log);
        } catch (e) {
          if (current()) toastError(e);
        }
      }),
    [],
  );
  const refresh = useCallback(() => ask(folderRef.current), [ask]);
  useEffect(() => {
    setStatus(null);
    setBranches(null);
    setCommits([]);
  }, [folder]);
  useEffect(() => {
    if (active) void ask(folder);
  }, [active, folder, ask]);

  // One git step at a time; its failure is shown with git's own text, and the last step's output
  // never stands beside it.
  const run = async (label: string, cmd: string, args: Record<string, unknown>, done?: (v: unknown) => void) => {
    setBusy(label);
    setOutput('');
    try {
      const v = await invoke(cmd, { path: folder, ...args });
      done?.(v);
    } catch (e) {
      toastError(e);
    } finally {
      setBusy(null);
      await refresh();
    }
  };

  if (!status) return <p role="status" className="vx-muted">Reading the repository…</p>;
  if (!status.isRepo)
    return (
      <div>
        <p className="vx-muted">{NOT_A_REPO}</p>
        <button type="button" className="vx-btn is-primary" disabled={busy !== null} onClick={() => void run('Initialising', 'git_init', {}, () => pushToast('Repository initialised.'))}>
          Initialise repository
        </button>
      </div>
    );
  const sync = syncSummary(status);
  const refs = branches ? [...branches.local, ...branches.remote] : [];
  const commit = async () => {
    if (amend) {
      const yes = await requestConfirm({
        title: 'Amend the last commit?',
        body: 'The last commit is replaced by a new one. If it was pushed already, pushing the new one is refused until the branches are reconciled.',
        confirmLabel: 'Amend',
        danger: true,
      });
      if (!yes) return;
    }
    await run('Committing', 'git_commit', { message, amend }, (sha) => {
      pushToast(`Committed ${String(sha)}.`);
      setMessage('');
      setAmend(false);
    });
  };
  const checkout = async () => {
    if (!target) return;
    const dirty = status.staged.length + status.unstaged.length + status.conflicts.length > 0;
    if (dirty) {
      const yes = await requestConfirm({
        title: `Check out ${target}?`,
        body: 'You have changes that are not committed. Git carries them over when it can and refuses otherwise.',
        confirmLabel: 'Check out',
      });
      if (!yes) return;
    }
    await run('Checking out', 'git_checkout', { refname: checkoutTarget(target, branches?.local ?? []) }, () => pushToast(`Checked out ${target}.`));
  };
  return (
    <div>
      <div className="vx-row" style={{ marginBottom: 8, flexWrap: 'wrap' }}>
        <strong>{status.branch ? `On ${status.branch}` : 'No branch (detached, or no commit yet)'}</strong>
        {sync && <span className="vx-dim">{sync}</span>}
        <span className="vx-grow" />
        {busy && (
          <span role="status" className="vx-row vx-dim">
            <span className="vx-spinner" aria-hidden="true" style={{ width: 14, height: 14, margin: 0, borderWidth: 2 }} /> {busy}…
            {(busy === 'Pushing' || busy === 'Pulling') && ' git runs to its end; this cannot be stopped from here.'}
          </span>
        )}
        <button type="button" className="vx-btn" aria-label="Refresh git status" disabled={busy !== null} onClick={() => void refresh()}>
          Refresh
        </button>
        <button type="button" className="vx-btn" disabled={busy !== null} onClick={() => void run('Pulling', 'git_pull', {}, (v) => setOutput(String(v ?? '') || 'Pulled.'))}>
          Pull
        </button>
        <button type="button" className="vx-btn" disabled={busy !== null} onClick={() => void run('Pushing', 'git_push', {}, (v) => setOutput(String(v ?? '') || 'Pushed.'))}>
          Push
        </button>
      </div>
      {output && (
        <p className="vx-dim vx-screens-mono" role="status" style={{ whiteSpace: 'pre-wrap' }}>
          {output}
        </p>
      )}
      <section className="vx-screens-section" aria-label="Changes">
        {status.clean && <p className="vx-muted">{CLEAN_TREE}</p>}
        <FileList title="Conflicts" files={status.conflicts} />
        <FileList title="Staged" files={status.staged} action="Unstage" onAction={(f) => void run('Unstaging', 'git_unstage', fileArgs(f, true))} />
        <FileList title="Changed" files={status.unstaged} action="Stage" onAction={(f) => void run('Staging', 'git_stage', fileArgs(f))} />
        <FileList title="Untracked" files={status.untracked} action="Stage" onAction={(f) => void run('Staging', 'git_stage', fileArgs(f))} />
        {!status.clean && (
          <div className="vx-row" style={{ marginTop: 8 }}>
            <button type="button" className="vx-btn" disabled={busy !== null} onClick={() => void run('Staging', 'git_stage', { files: [] })}>
              Stage all
            </button>
            <button type="button" className="vx-btn" disabled={busy !== null || status.staged.length === 0} onClick={() => void run('Unstaging', 'git_unstage', { files: [] })}>
              Unstage all
            </button>
          </div>
        )}
      </section>
      <section className="vx-screens-section" aria-label="Commit">
        <h2>Commit</h2>
        <textarea className="vx-input" rows={2} aria-label="Commit message" placeholder="Commit message" value={message} onChange={(e) => setMessage(e.target.value)} />
        <div className="vx-row" style={{ marginTop: 6 }}>
          <label className="vx-row">
            <input type="checkbox" checked={amend} onChange={(e) => setAmend(e.target.checked)} /> Amend the last commit
          </label>
          <span className="vx-grow" />
          <button type="button" className="vx-btn is-primary" disabled={busy !== null} onClick={() => void commit()}>
            Commit
          </button>
        </div>
      </section>
      <section className="vx-screens-section" aria-label="Branches">
        <h2>Branches</h2>
        <div className="vx-row" style={{ flexWrap: 'wrap' }}>
          <select className="vx-input" style={{ width: 'auto', minWidth: 180 }} aria-label="Branch to check out" value={target} onChange={(e) => setTarget(e.target.value)}>
            <option value="">Choose a branch…</option>
            {refs.map((r) => (
              <option key={r} value={r}>
                {r}
                {r === branches?.current ? ' (current)' : ''}
              </option>
            ))}
          </select>
          <button type="button" className="vx-btn" disabled={busy !== null || !target} onClick={() => void checkout()}>
            Check out
          </button>
          <input className="vx-input" style={{ width: 180 }} aria-label="New branch name" placeholder="new-branch" value={newBranch} onChange={(e) => setNewBranch(e.target.value)} />
          <button
            type="button"
            className="vx-btn"
            disabled={busy !== null}
            onClick={() => void run('Creating branch', 'git_create_branch', { name: newBranch }, () => {
              pushToast(`Created and checked out ${newBranch.trim()}.`);
              setNewBranch('');
            })}
          >
            Create branch
          </button>
        </div>
      </section>
      {commits.length > 0 && (
        <section className="vx-screens-section" aria-label="Recent commits">
          <h2>Recent commits</h2>
          <VirtualList
            items={commits}
            label="Recent commits"
            keyOf={(c) => c.sha}
            maxHeight={200}
            render={(c) => (
              <div className="vx-screens-row">
                <span className="vx-screens-mono">{c.shortSha}</span>
                <span className="vx-grow" title={c.message}>
                  {c.message}
                </span>
                <span className="vx-dim">{c.author}</span>
              </div>
            )}
          />
        </section>
      )}
    </div>
  );
}

// ---- run a command ----------------------------------------------------------------------------------

function RunPanel({ folder }: { folder: string }) {
  const [script, setScript] = useState('');
  const [program, setProgram] = useState<string>('sh');
  const [timeoutS, setTimeoutS] = useState(DEFAULT_TIMEOUT_S);
  const [running, setRunning] = useState<{ id: number; started: number } | null>(null);
  const [elapsed, setElapsed] = useState(0);
  const [result, setResult] = useState<RunResult | null>(null);
  const [note, setNote] = useState('');
  const runId = useRef(0);
  useEffect(() => {
    if (!running) return;
    const t = setInterval(() => setElapsed(Math.floor((Date.now() - running.started) / 1000)), 500);
    return () => clearInterval(t);
  }, [running]);
  const start = async () => {
    const id = ++runId.current;
    setResult(null);
    setNote('');
    setElapsed(0);
    setRunning({ id, started: Date.now() });
    try {
      const r = await invoke<RunResult>('run_safe_command', runArgs(program, script, folder, timeoutS));
      if (runId.current === id) setResult(r);
    } catch (e) {
      if (runId.current === id) toastError(e);
    } finally {
      if (runId.current === id) setRunning(null);
    }
  };
  const stop = () => {
    runId.current++;
    setRunning(null);
    setNote(`Stopped waiting. ${STOP_NOTE}`);
  };
  const output = result ? [result.stdout, result.stderr ? `--- standard error ---\n${result.stderr}` : ''].filter(Boolean).join('\n') : '';
  return (
    <div>
      <form
        className="vx-screens-form"
        onSubmit={(e) => {
          e.preventDefault();
          if (script.trim() && !running) void start();
        }}
      >
        <label htmlFor="ws-run-script">Command</label>
        <input id="ws-run-script" className="vx-input vx-screens-mono" value={script} placeholder="e.g. ls -la" onChange={(e) => setScript(e.target.value)} />
        <label htmlFor="ws-run-shell">Shell</label>
        <select id="ws-run-shell" className="vx-input" value={program} onChange={(e) => setProgram(e.target.value)}>
          {SHELLS.map((s) => (
            <option key={s} value={s}>
              {s}
            </option>
          ))}
        </select>
        <label htmlFor="ws-run-timeout">Time limit (seconds)</label>
        <input id="ws-run-timeout" className="vx-input" type="number" min={1} max={600} value={timeoutS} onChange={(e) => setTimeoutS(Number(e.target.value))} />
        <span />
        <div className="vx-row">
          <button type="submit" className="vx-btn is-primary" disabled={!script.trim() || running !== null}>
            Run
          </button>
          <button type="button" className="vx-btn" disabled={running === null} onClick={stop}>
            Stop
          </button>
          <span className="vx-dim">in {folder}</span>
        </div>
      </form>
      <div style={{ marginTop: 10 }}>
        {running ? (
          <div role="status" className="vx-row">
            <span className="vx-spinner" aria-hidden="true" style={{ width: 14, height: 14, margin: 0, borderWidth: 2 }} />
            Running… {elapsed} s of at most {timeoutS} s. The output appears when the command ends.
          </div>
        ) : result ? (
          <p role="status" style={{ margin: '0 0 6px' }}>
            {runSummary(result)}
          </p>
        ) : note ? (
          <p role="status" className="vx-muted">
            {note}
          </p>
        ) : null}
        <LogView text={output} label="Command output" empty={running ? 'Waiting for the command to end…' : 'Run a command to see its output here.'} />
      </div>
    </div>
  );
}

// ---- new project ------------------------------------------------------------------------------------

function NewProjectPanel({ folder }: { folder: string }) {
  const [name, setName] = useState('');
  const [parent, setParent] = useState(folder ? folder.replace(/\/[^/]*\/?$/, '') : '');
  const [template, setTemplate] = useState('empty');
  const [gitInit, setGitInit] = useState(true);
  const [busy, setBusy] = useState(false);
  const create = async () => {
    const path = joinPath(parent.trim(), name.trim());
    setBusy(true);
    try {
      const root = await invoke<string>('create_project_folder', {
        name: name.trim(),
        path,
        template,
        gitInit,
        commitMsg: '',
        stackHints: [],
      });
      const f = await grantFolder(root);
      pushToast(`Created ${f}.`);
      setName('');
    } catch (e) {
      toastError(e);
    } finally {
      setBusy(false);
    }
  };
  const ok = name.trim() && parent.trim() && !/[/\\]/.test(name.trim());
  return (
    <form
      className="vx-screens-form"
      onSubmit={(e) => {
        e.preventDefault();
        if (ok && !busy) void create();
      }}
    >
      <label htmlFor="ws-new-name">Project name</label>
      <input id="ws-new-name" className="vx-input" value={name} placeholder="my-project" onChange={(e) => setName(e.target.value)} />
      <label htmlFor="ws-new-parent">Create in folder</label>
      <input id="ws-new-parent" className="vx-input vx-screens-mono" value={parent} placeholder="/home/you/projects" onChange={(e) => setParent(e.target.value)} />
      <label htmlFor="ws-new-template">Template</label>
      <select id="ws-new-template" className="vx-input" value={template} onChange={(e) => setTemplate(e.target.value)}>
        {TEMPLATES.map((t) => (
          <option key={t.id} value={t.id}>
            {t.label}
          </option>
        ))}
      </select>
      <span />
      <label className="vx-row">
        <input type="checkbox" checked={gitInit} onChange={(e) => setGitInit(e.target.checked)} /> Put it under git with a first commit
      </label>
      <span />
      <div className="vx-row">
        <button type="submit" className="vx-btn is-primary" disabled={!ok || busy}>
          Create project
        </button>
        {busy && <span role="status" className="vx-dim">Creating…</span>}
        {ok && <span className="vx-dim vx-screens-mono">{joinPath(parent.trim(), name.trim())}</span>}
      </div>
    </form>
  );
}

export default function WorkspaceScreen() {
  const folder = useSettings((s) => s.workspaceFolder);
  const shown = useShown();
  const [tab, setTab] = useState<Tab>('Files');
  const needsFolder = tab !== 'New project';
  return (
    <div className="vx-screens">
      <FolderBar folder={folder} />
      <Tabs label={TABS_LABEL} idPrefix="workspace" tabs={TAB_DEFS} current={tab} onChange={(t) => setTab(t as Tab)} />
      <TabPanel idPrefix="workspace" id={tab}>
        {needsFolder && !folder ? (
          <p className="vx-muted">{NO_FOLDER}</p>
        ) : (
          <>
            {tab === 'Files' && <FilesPanel folder={folder} active={shown} />}
            {tab === 'Source control' && <GitPanel folder={folder} active={shown} />}
            {tab === 'Run command' && <RunPanel folder={folder} />}
            {tab === 'New project' && <NewProjectPanel folder={folder} />}
          </>
        )}
      </TabPanel>
    </div>
  );
}

