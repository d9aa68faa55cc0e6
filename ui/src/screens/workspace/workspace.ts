// The Workspace screen's own logic: the file tree made from the project listing, the rows a
// folded tree shows, editor languages, git status shapes and the arguments of a timed command.
export interface FileEntry {
  path: string;
  mtimeUnix: number;
  size: number;
}

export interface TreeNode {
  name: string;
  path: string;
  dir: boolean;
  size: number;
  children: TreeNode[];
}

export interface TreeRow {
  node: TreeNode;
  depth: number;
}

// The listing is at most this long: the back end collects no more files than this.
export const LIST_LIMIT = 4000;

// Folders first, then files, each by name (case-insensitive, then exact).
function byKindThenName(a: TreeNode, b: TreeNode): number {
  if (a.dir !== b.dir) return a.dir ? -1 : 1;
  const la = a.name.toLowerCase();
  const lb = b.name.toLowerCase();
  if (la !== lb) return la < lb ? -1 : 1;
  return a.name < b.name ? -1 : a.name > b.name ? 1 : 0;
}

// A tree from the flat listing ("src/app/main.ts" gives folders src and src/app). Empty path
// pieces (a leading, doubled or trailing "/") are ignored; the same path twice is listed once.
export function buildTree(entries: readonly FileEntry[]): TreeNode {
  const root: TreeNode = { name: '', path: '', dir: true, size: 0, children: [] };
  const dirs = new Map<string, TreeNode>([['', root]]);
  const files = new Set<string>();
  for (const e of entries) {
    const parts = e.path.split('/').filter(Boolean);
    if (parts.length === 0) continue;
    let parent = root;
    let at = '';
    for (let i = 0; i < parts.length - 1; i++) {
      at = at ? `${at}/${parts[i]}` : parts[i];
      let d = dirs.get(at);
      if (!d) {
        d = { name: parts[i], path: at, dir: true, size: 0, children: [] };
        dirs.set(at, d);
        parent.children.push(d);
      }
      parent = d;
    }
    const path = parts.join('/');
    if (files.has(path) || dirs.has(path)) continue;
    files.add(path);
    parent.children.push({ name: parts[parts.length - 1], path, dir: false, size: e.size, children: [] });
  }
  const sort = (n: TreeNode) => {
    n.children.sort(byKindThenName);
    for (const c of n.children) if (c.dir) sort(c);
  };
  sort(root);
  return root;
}

// The rows a tree shows with the given folders open, in display order.
export function visibleRows(root: TreeNode, expanded: ReadonlySet<string>): TreeRow[] {
  const out: TreeRow[] = [];
  const walk = (n: TreeNode, depth: number) => {
    for (const c of n.children) {
      out.push({ node: c, depth });
      if (c.dir && expanded.has(c.path)) walk(c, depth + 1);
    }
  };
  walk(root, 0);
  return out;
}

const LANGS: Record<string, string> = {
  ts: 'typescript', tsx: 'typescript', mts: 'typescript', cts: 'typescript',
  js: 'javascript', jsx: 'javascript', mjs: 'javascript', cjs: 'javascript',
  json: 'json', md: 'markdown', markdown: 'markdown', py: 'python', rs: 'rust', go: 'go',
  c: 'c', h: 'cpp', cc: 'cpp', cpp: 'cpp', hpp: 'cpp', cxx: 'cpp', java: 'java', kt: 'kotlin',
  cs: 'csharp', rb: 'ruby', php: 'php', swift: 'swift', sh: 'shell', bash: 'shell', zsh: 'shell',
  yml: 'yaml', yaml: 'yaml', toml: 'ini', ini: 'ini', html: 'html', htm: 'html', css: 'css',
  scss: 'scss', less: 'less', xml: 'xml', svg: 'xml', sql: 'sql', dart: 'dart', lua: 'lua',
};
const NAMED: Record<string, string> = { Dockerfile: 'dockerfile', Makefile: 'plaintext', 'CMakeLists.txt': 'plaintext' };

export function languageFor(path: string): string {
  const name = path.slice(path.lastIndexOf('/') + 1);
  if (NAMED[name]) return NAMED[name];
  const dot = name.lastIndexOf('.');
  if (dot <= 0) return 'plaintext';
  return LANGS[name.slice(dot + 1).toLowerCase()] ?? 'plaintext';
}

// Files larger than this are not opened in the editor.
export const MAX_OPEN_BYTES = 2 * 1024 * 1024;

export const joinPath = (root: string, rel: string): string => `${root.replace(/\/+$/, '')}/${rel}`;

// ---- git --------------------------------------------------------------------------------------

export interface GitFile {
  // From the folder the status was asked for, as git takes it back.
  path: string;
  indexStatus: string;
  workStatus: string;
  linesAdded: number;
  linesDeleted: number;
  // Set only for a name that is not UTF-8 (`path` then shows it with replacement marks): the exact
  // name in git's quoted form, which git_stage and git_unstage take in `quotedFiles`.
  pathQuoted?: string;
  // A rename's or copy's former name (with its quoted form, as above); `indexStatus` says which
  // ("R" or "C").
  origPath?: string;
  origPathQuoted?: string;
}

export interface GitStatus {
  isRepo: boolean;
  branch: string | null;
  upstream: string | null;
  ahead: number;
  behind: number;
  staged: GitFile[];
  unstaged: GitFile[];
  untracked: GitFile[];
  conflicts: GitFile[];
  clean: boolean;
}

export interface GitBranches {
  current: string | null;
  local: string[];
  remote: string[];
}

export interface CommitInfo {
  sha: string;
  shortSha: string;
  author: string;
  message: string;
  timeIso: string;
}

const LETTERS: Record<string, string> = {
  M: 'modified', A: 'added', D: 'deleted', R: 'renamed', C: 'copied', T: 'type changed', U: 'unmerged', '?': 'untracked',
};

// What a status letter means, for the accessible name of a changed file.
export const statusWord = (letter: string): string => LETTERS[letter] ?? letter.trim();

// One line of the ahead/behind summary, or null when there is no upstream.
export function syncSummary(s: Pick<GitStatus, 'upstream' | 'ahead' | 'behind'>): string | null {
  if (!s.upstream) return null;
  if (!s.ahead && !s.behind) return `Up to date with ${s.upstream}`;
  const parts: string[] = [];
  if (s.ahead) parts.push(`${s.ahead} to push`);
  if (s.behind) parts.push(`${s.behind} to pull`);
  return `${parts.join(', ')} (${s.upstream})`;
}

// The arguments of git_stage / git_unstage that name exactly the file of a status entry, and for
// a rename being unstaged its former name too (so the rename is undone whole). A copy's source is
// a file of its own, whose staged change stays staged.
export function fileArgs(f: GitFile, withFormer = false): { files: string[]; quotedFiles: string[] } {
  const files: string[] = [];
  const quotedFiles: string[] = [];
  const add = (path: string, quoted?: string) => (quoted ? quotedFiles.push(quoted) : files.push(path));
  add(f.path, f.pathQuoted);
  if (withFormer && f.indexStatus === 'R' && f.origPath !== undefined) add(f.origPath, f.origPathQuoted);
  return { files, quotedFiles };
}

// Runs `work` once at a time: a request made while a run is in flight waits for it to end, and of
// several such requests only the latest runs (with its key). Each request's promise resolves once a
// run made at or after it has ended. `work` reports its own failures.
export function oneAtATime<K>(work: (key: K) => Promise<void>): (key: K) => Promise<void> {
  let busy = false;
  let waiting: { key: K; resolvers: Array<() => void> } | null = null;
  const run = async (key: K, resolvers: Array<() => void>): Promise<void> => {
    busy = true;
    try {
      await work(key);
    } catch {
      // reported by `work`
    }
    for (const r of resolvers) r();
    const next = waiting;
    waiting = null;
    if (next) void run(next.key, next.resolvers);
    else busy = false;
  };
  return (key: K) =>
    new Promise<void>((resolve) => {
      if (!busy) void run(key, [resolve]);
      else if (waiting) {
        waiting.key = key;
        waiting.resolvers.push(resolve);
      } else waiting = { key, resolvers: [resolve] };
    });
}

// Where a checkout goes: a local branch by its name, a remote-tracking one by its short name
// ("origin/feature" checks out "feature", which git sets up to track it when there is no local
// branch of that name).
export function checkoutTarget(ref: string, local: readonly string[]): string {
  if (local.includes(ref)) return ref;
  const slash = ref.indexOf('/');
  return slash > 0 ? ref.slice(slash + 1) : ref;
}

// ---- templates and commands ---------------------------------------------------------------------

export const TEMPLATES: ReadonlyArray<{ id: string; label: string }> = [
  { id: 'empty', label: 'Empty (README and .gitignore)' },
  { id: 'python-fastapi', label: 'Python FastAPI' },
  { id: 'vite-react', label: 'Vite + React' },
  { id: 'rust-cli', label: 'Rust command-line tool' },
  { id: 'flutter', label: 'Flutter' },
  { id: 'custom', label: 'Custom (README and .gitignore)' },
];

export const SHELLS = ['sh', 'pwsh', 'cmd'] as const;
export const DEFAULT_TIMEOUT_S = 120;
export const MAX_TIMEOUT_S = 600;

export interface RunResult {
  exit_code: number;
  stdout: string;
  stderr: string;
  duration_ms: number;
  timed_out: boolean;
}

// The one argument of `run_safe_command`. The time limit is whole seconds within 1..600.
export function runArgs(program: string, script: string, cwd: string, timeoutS: number) {
  const s = Number.isFinite(timeoutS) ? Math.min(MAX_TIMEOUT_S, Math.max(1, Math.round(timeoutS))) : DEFAULT_TIMEOUT_S;
  return { args: { program, script, cwd: cwd || null, timeout_ms: s * 1000 } };
}

export function runSummary(r: RunResult): string {
  const secs = (r.duration_ms / 1000).toFixed(1);
  if (r.timed_out) return `Stopped at the time limit after ${secs} s`;
  return r.exit_code === 0 ? `Finished in ${secs} s` : `Exited with status ${r.exit_code} after ${secs} s`;
}
