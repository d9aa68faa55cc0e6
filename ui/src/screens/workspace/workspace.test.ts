import { describe, expect, it } from 'vitest';

import { buildTree, checkoutTarget, fileArgs, languageFor, oneAtATime, runArgs, runSummary, syncSummary, visibleRows } from './workspace';

const f = (path: string, size = 1) => ({ path, mtimeUnix: 0, size });
const names = (rows: ReturnType<typeof visibleRows>) => rows.map((r) => `${'  '.repeat(r.depth)}${r.node.name}${r.node.dir ? '/' : ''}`);

describe('file tree', () => {
  // The listing comes newest first; the tree shows folders first, then files, by name.
  const tree = buildTree([f('src/app/main.ts'), f('README.md'), f('src/b.ts'), f('.env'), f('src/A.ts'), f('docs/x/y/z.md'), f('Zeta')]);

  it('shows only the top level when nothing is open, folders first', () => {
    expect(names(visibleRows(tree, new Set()))).toEqual(['docs/', 'src/', '.env', 'README.md', 'Zeta']);
  });

  it('shows the contents of open folders only, below an open parent', () => {
    expect(names(visibleRows(tree, new Set(['src', 'src/app', 'docs/x'])))).toEqual([
      'docs/', 'src/', '  app/', '    main.ts', '  A.ts', '  b.ts', '.env', 'README.md', 'Zeta',
    ]);
  });

  it('keeps paths whole and ignores empty pieces and repeats', () => {
    const t = buildTree([f('/a//b.txt/'), f('a/b.txt'), f(''), f('a/c.txt', 7)]);
    const rows = visibleRows(t, new Set(['a']));
    expect(rows.map((r) => r.node.path)).toEqual(['a', 'a/b.txt', 'a/c.txt']);
    expect(rows[2].node.size).toBe(7);
  });

  it('handles a large listing quickly enough for a list of 4000', () => {
    const many = Array.from({ length: 4000 }, (_, i) => f(`d${i % 40}/sub${i % 7}/file${i}.ts`));
    const t = buildTree(many);
    expect(visibleRows(t, new Set()).length).toBe(40);
    const all = new Set<string>();
    for (let i = 0; i < 40; i++) {
      all.add(`d${i}`);
      for (let j = 0; j < 7; j++) all.add(`d${i}/sub${j}`);
    }
    expect(visibleRows(t, all).filter((r) => !r.node.dir).length).toBe(4000);
  });
});

describe('workspace texts and arguments', () => {
  it.each([
    ['src/App.tsx', 'typescript'],
    ['a/b/main.PY', 'python'],
    ['Dockerfile', 'dockerfile'],
    ['.gitignore', 'plaintext'],
    ['notes', 'plaintext'],
    ['Cargo.toml', 'ini'],
  ])('%s opens as %s', (path, lang) => expect(languageFor(path)).toBe(lang));

  it.each([
    [{ upstream: null, ahead: 3, behind: 0 }, null],
    [{ upstream: 'origin/main', ahead: 0, behind: 0 }, 'Up to date with origin/main'],
    [{ upstream: 'origin/main', ahead: 1, behind: 2 }, '1 to push, 2 to pull (origin/main)'],
  ])('sync summary %#', (s, text) => expect(syncSummary(s)).toBe(text));

  it('checks out remote-tracking branches by their short name', () => {
    expect(checkoutTarget('main', ['main'])).toBe('main');
    expect(checkoutTarget('origin/feature/x', ['main'])).toBe('feature/x');
    expect(checkoutTarget('feature/x', ['feature/x'])).toBe('feature/x');
  });

  it('bounds the time limit of a command and sends no empty folder', () => {
    expect(runArgs('sh', 'ls', '/p', 5).args).toEqual({ program: 'sh', script: 'ls', cwd: '/p', timeout_ms: 5000 });
    expect(runArgs('sh', 'ls', '', 9999).args).toMatchObject({ cwd: null, timeout_ms: 600000 });
    expect(runArgs('sh', 'ls', '', 0).args.timeout_ms).toBe(1000);
    expect(runArgs('sh', 'ls', '', Number.NaN).args.timeout_ms).toBe(120000);
  });

  it.each([
    [{ exit_code: 0, timed_out: false, duration_ms: 1234 }, 'Finished in 1.2 s'],
    [{ exit_code: 3, timed_out: false, duration_ms: 50 }, 'Exited with status 3 after 0.1 s'],
    [{ exit_code: -1, timed_out: true, duration_ms: 2000 }, 'Stopped at the time limit after 2.0 s'],
  ])('run summary %#', (r, text) => expect(runSummary({ stdout: '', stderr: '', ...r })).toBe(text));
});

describe('git status requests', () => {
  // A status that answers when the test says so.
  const deferred = () => {
    let resolve!: () => void;
    const promise = new Promise<void>((r) => (resolve = r));
    return { promise, resolve };
  };
  const tick = () => new Promise((r) => setTimeout(r, 0));

  it('asks once at a time, and only the latest of the requests made meanwhile', async () => {
    const asked: string[] = [];
    const pending: Array<() => void> = [];
    let inFlight = 0;
    let most = 0;
    const ask = oneAtATime(async (folder: string) => {
      asked.push(folder);
      inFlight++;
      most = Math.max(most, inFlight);
      const d = deferred();
      pending.push(d.resolve);
      await d.promise;
      inFlight--;
    });
    const first = ask('/a');
    const later = [ask('/a'), ask('/b'), ask('/c')];
    await tick();
    expect(asked).toEqual(['/a']);
    pending.shift()!();
    await first;
    await tick();
    expect(asked).toEqual(['/a', '/c']);
    pending.shift()!();
    await Promise.all(later);
    expect(most).toBe(1);
    // Idle again: the next request runs at once.
    const again = ask('/d');
    await tick();
    expect(asked).toEqual(['/a', '/c', '/d']);
    pending.shift()!();
    await again;
  });

  it('goes on after a failed run', async () => {
    const asked: string[] = [];
    const ask = oneAtATime(async (k: number) => {
      asked.push(String(k));
      if (k === 1) throw new Error('git failed');
    });
    await Promise.all([ask(1), ask(2)]);
    expect(asked).toEqual(['1', '2']);
  });

  it('stages a file by its exact name, a rename being unstaged with its former name and a copy alone', () => {
    const base = { indexStatus: 'M', workStatus: ' ', linesAdded: 0, linesDeleted: 0 };
    expect(fileArgs({ ...base, path: 'with space.txt' })).toEqual({ files: ['with space.txt'], quotedFiles: [] });
    expect(fileArgs({ ...base, path: 'lat\ufffd.txt', pathQuoted: '"lat\\351.txt"' })).toEqual({ files: [], quotedFiles: ['"lat\\351.txt"'] });
    const renamed = { ...base, indexStatus: 'R', path: 'new.txt', origPath: '../old.txt' };
    expect(fileArgs(renamed).files).toEqual(['new.txt']);
    expect(fileArgs(renamed, true).files).toEqual(['new.txt', '../old.txt']);
    const copied = { ...base, indexStatus: 'C', workStatus: 'M', path: 'copy.txt', origPath: 'source.txt', origPathQuoted: '"source.txt"' };
    expect(fileArgs(copied, true)).toEqual({ files: ['copy.txt'], quotedFiles: [] });
  });
});
