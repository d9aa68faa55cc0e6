// The Workspace screen against the real program in browser mode: a real git repository with a
// bare remote in a temporary folder, its files in the tree, stage, commit, push and
// a push that git refuses, a timed command and its Stop, and a new project from a template.
//
//   VELMO_AGENT_BIN=/path/to/velmo-agent node --test e2e/screens-workspace.test.mjs
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { skip } from './harness/agent.mjs';
import { startScreens } from './screens-common.mjs';

const GIT_ENV = {
  GIT_AUTHOR_NAME: 'Test Author',
  GIT_AUTHOR_EMAIL: 'author@example.invalid',
  GIT_COMMITTER_NAME: 'Test Author',
  GIT_COMMITTER_EMAIL: 'author@example.invalid',
  GIT_CONFIG_NOSYSTEM: '1',
};
const MANY = 300;

describe('Workspace screen', { skip }, () => {
  let s;
  let tmp;
  let proj;
  let remote;
  const git = (cwd, ...args) => execFileSync('git', args, { cwd, env: { ...process.env, ...GIT_ENV }, encoding: 'utf8' });

  before(async () => {
    tmp = mkdtempSync(join(tmpdir(), 'velmo-e2e-ws-'));
    remote = join(tmp, 'remote.git');
    proj = join(tmp, 'proj');
    git(tmp, 'init', '-q', '--bare', '-b', 'main', remote);
    git(tmp, 'clone', '-q', remote, proj);
    git(proj, 'checkout', '-q', '-b', 'main');
    writeFileSync(join(proj, 'README.md'), '# Demo project\n\nFirst line.\n');
    mkdirSync(join(proj, 'many'));
    for (let i = 0; i < MANY; i++) writeFileSync(join(proj, 'many', `file-${String(i).padStart(3, '0')}.txt`), `${i}\n`);
    git(proj, 'add', '.');
    git(proj, 'commit', '-q', '-m', 'first');
    git(proj, 'push', '-q', '-u', 'origin', 'main');
    git(proj, 'branch', 'feature');
    s = await startScreens('workspace', GIT_ENV);
  });

  after(async () => {
    await s?.close();
    if (tmp) rmSync(tmp, { recursive: true, force: true });
  });

  test('a folder opens: the picker answers honestly in browser mode, a typed path is granted', async () => {
    const { page } = s;
    await s.nav('Workspace');
    await page.getByText(/^No folder is open\./).waitFor();
    await s.shot('workspace-empty');
    // Browser mode has no native dialog; the screen shows the back end's answer.
    await page.getByRole('button', { name: 'Open Folder…' }).click();
    await s.toast('Command plugin:dialog|open is not available in browser mode').waitFor();
    // A path that is not a folder is refused with the back end's text.
    await page.getByRole('textbox', { name: 'Folder path' }).fill(join(proj, 'README.md'));
    await page.getByRole('button', { name: 'Open path' }).click();
    await s.toast(`not a directory: ${join(proj, 'README.md')}`).waitFor();
    await s.dismissToasts();

    await page.getByRole('textbox', { name: 'Folder path' }).fill(proj);
    await page.getByRole('button', { name: 'Open path' }).click();
    await s.toast(`Workspace folder: ${proj}`).waitFor();
    await s.dismissToasts();
  });

  test('the file tree lists the project and stays virtual when large; opening a file needs the desktop window', async () => {
    const { page } = s;
    const files = page.getByRole('list', { name: 'Project files' });
    await files.getByRole('button', { name: 'Open README.md' }).waitFor();
    await page.getByRole('status').filter({ hasText: `${MANY + 1} files` }).waitFor();
    await files.getByRole('button', { name: 'Folder many' }).click();
    assert.equal(await files.getByRole('button', { name: 'Folder many' }).getAttribute('aria-expanded'), 'true');
    await files.getByRole('button', { name: 'Open many/file-000.txt' }).waitFor();
    const rendered = await files.getByRole('listitem').count();
    assert.ok(rendered < 60, `only the rows in view are rendered (${rendered} of ${MANY + 2})`);

    // Folded again, the file below the folder is in view.
    await files.getByRole('button', { name: 'Folder many' }).click();
    await files.getByRole('button', { name: 'Open README.md' }).click();
    // Files are read through the desktop window's file access, which browser mode does not offer:
    // the screen says so in the back end's words instead of showing an empty editor.
    await s.toast('Command plugin:fs|read_text_file is not available in browser mode').waitFor();
    await page.getByText('Choose a file on the left to open it here.').waitFor();
    await s.dismissToasts();
    await s.shot('workspace-files');
  });

  test('source control: stage, commit and push reach the bare remote; a refused push shows git\'s own text', async () => {
    const { page } = s;
    writeFileSync(join(proj, 'README.md'), '# Demo project\n\nFirst line.\nSecond line.\n');
    writeFileSync(join(proj, 'notes.txt'), 'new file\n');
    await page.getByRole('tab', { name: 'Source control' }).click();
    await page.getByText('On main', { exact: true }).waitFor();
    await page.getByRole('list', { name: 'Changed' }).getByText('README.md').waitFor();
    await page.getByRole('list', { name: 'Untracked' }).getByText('notes.txt').waitFor();
    await s.shot('workspace-git');

    // No message: the back end's refusal, nothing committed.
    await page.getByRole('button', { name: 'Commit', exact: true }).click();
    await s.toast('Commit message is required.').waitFor();

    await page.getByRole('button', { name: 'Stage README.md' }).click();
    await page.getByRole('list', { name: 'Staged' }).getByText('README.md').waitFor();
    await page.getByRole('button', { name: 'Unstage README.md' }).waitFor();
    await page.getByRole('textbox', { name: 'Commit message' }).fill('Add a second line');
    await page.getByRole('button', { name: 'Commit', exact: true }).click();
    await s.toast(/Committed [0-9a-f]{8,}\./).waitFor();
    // On a slow machine this toast still stands when the next commit's appears.
    await s.dismissToasts();
    assert.equal(git(proj, 'log', '-1', '--format=%s').trim(), 'Add a second line');
    assert.equal(git(proj, 'status', '--porcelain').trim(), '?? notes.txt');
    await page.getByText('1 to push (origin/main)').waitFor();

    await page.getByRole('button', { name: 'Push', exact: true }).click();
    await page.getByText('Up to date with origin/main').waitFor();
    assert.equal(git(remote, 'log', '-1', '--format=%s', 'main').trim(), 'Add a second line');
    await page.getByRole('list', { name: 'Recent commits' }).getByText('Add a second line').waitFor();

    // Someone else pushes first: git refuses our push, and the toast carries git's own words.
    const other = join(tmp, 'other');
    git(tmp, 'clone', '-q', remote, other);
    writeFileSync(join(other, 'other.txt'), 'x\n');
    git(other, 'add', '.');
    git(other, 'commit', '-q', '-m', 'from elsewhere');
    git(other, 'push', '-q');
    await page.getByRole('button', { name: 'Stage notes.txt' }).click();
    await page.getByRole('textbox', { name: 'Commit message' }).fill('Add notes');
    await page.getByRole('button', { name: 'Commit', exact: true }).click();
    await s.toast(/Committed [0-9a-f]/).waitFor();
    await s.dismissToasts();
    await page.getByRole('button', { name: 'Push', exact: true }).click();
    const refused = s.toast(/git push exited exit status: 1: .*rejected/s);
    await refused.waitFor();
    // The earlier push's "Pushed." does not stand beside the refusal.
    assert.equal(await page.getByText('Pushed.', { exact: true }).count(), 0);
    // git's lines stay lines: the rendered text keeps the breaks the back end's text has.
    const [shown, raw] = await refused.locator('.vx-toast-text').evaluate((e) => [e.innerText, e.textContent]);
    assert.ok(raw.includes('\n'), 'git answered one line');
    assert.equal(shown.split('\n').length, raw.trim().split('\n').length, shown);
    assert.deepEqual(await s.controlsUnderToasts(), []);
    await s.shot('workspace-push-refused');
    await s.dismissToasts();

    // Branches: check out the other branch and back.
    await page.getByRole('combobox', { name: 'Branch to check out' }).selectOption('feature');
    await page.getByRole('button', { name: 'Check out', exact: true }).click();
    await page.getByText('On feature', { exact: true }).waitFor();
    assert.equal(git(proj, 'rev-parse', '--abbrev-ref', 'HEAD').trim(), 'feature');
    await page.getByRole('combobox', { name: 'Branch to check out' }).selectOption('main');
    await page.getByRole('button', { name: 'Check out', exact: true }).click();
    await page.getByText('On main', { exact: true }).waitFor();
    await s.dismissToasts();
  });

  test('a command runs in the folder with its output; Stop stops waiting and says what goes on', async () => {
    const { page } = s;
    await page.getByRole('tab', { name: 'Run command' }).click();
    await page.getByRole('textbox', { name: 'Command' }).fill('echo hello from the shell; pwd; echo oops >&2; exit 3');
    await page.getByRole('button', { name: 'Run', exact: true }).click();
    await page.getByRole('status').filter({ hasText: /^Exited with status 3 after/ }).waitFor();
    const out = page.getByRole('log', { name: 'Command output' });
    await out.filter({ hasText: 'hello from the shell' }).waitFor();
    assert.match(await out.innerText(), new RegExp(`${proj}[\\s\\S]*--- standard error ---\\noops`));
    await s.shot('workspace-run');

    // A command that runs until the test lets it end, however long the machine takes to get to Stop.
    const release = join(tmp, 'release-the-command');
    await page.getByRole('textbox', { name: 'Command' }).fill(`while [ ! -e '${release}' ]; do sleep 0.05; done`);
    await page.getByRole('button', { name: 'Run', exact: true }).click();
    try {
      await page.getByRole('status').filter({ hasText: /^Running… \d+ s of at most 120 s/ }).waitFor();
      await page.getByRole('button', { name: 'Stop', exact: true }).click();
      await page.getByRole('status').filter({ hasText: /^Stopped waiting\./ }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Run', exact: true }).isEnabled(), true);
    } finally {
      writeFileSync(release, '');
    }
  });

  test('a new project from a template is created, committed and becomes the workspace', async () => {
    const { page } = s;
    await page.getByRole('tab', { name: 'New project' }).click();
    await page.getByRole('textbox', { name: 'Project name' }).fill('demo-app');
    await page.getByRole('textbox', { name: 'Create in folder' }).fill(tmp);
    await page.getByRole('combobox', { name: 'Template' }).selectOption('vite-react');
    await s.shot('workspace-new-project');
    await page.getByRole('button', { name: 'Create project' }).click();
    const root = join(tmp, 'demo-app');
    await s.toast(`Created ${root}.`).waitFor();
    assert.ok(existsSync(join(root, 'package.json')));
    assert.equal(git(root, 'log', '-1', '--format=%s').trim(), 'chore: initial commit');
    await page.getByRole('tab', { name: 'Files' }).click();
    await page.getByRole('list', { name: 'Project files' }).getByRole('button', { name: 'Open package.json' }).waitFor();
  });

  test('a folder outside git is offered a repository', async () => {
    const { page } = s;
    const plain = join(tmp, 'plain');
    mkdirSync(plain);
    await page.getByRole('textbox', { name: 'Folder path' }).fill(plain);
    await page.getByRole('button', { name: 'Open path' }).click();
    await s.toast(`Workspace folder: ${plain}`).waitFor();
    await page.getByRole('tab', { name: 'Source control' }).click();
    await page.getByText(/^This folder is not a git repository\./).waitFor();
    await page.getByRole('button', { name: 'Initialise repository' }).click();
    await page.getByText('No branch (detached, or no commit yet)').waitFor();
    assert.ok(existsSync(join(plain, '.git')));
    assert.deepEqual(s.problems, []);
  });

  test('from a sub-folder, files are staged by the path listed: a name with a blank, one above, one that is not UTF-8 (marked)', async () => {
    const { page } = s;
    const sub = join(proj, 'many');
    writeFileSync(join(sub, 'with space.txt'), 'x\n');
    writeFileSync(Buffer.concat([Buffer.from(`${sub}/lat`), Buffer.from([0xe9]), Buffer.from('.txt')]), 'x\n');
    writeFileSync(join(proj, 'README.md'), '# Demo project\n\nChanged from below.\n');
    await page.getByRole('textbox', { name: 'Folder path' }).fill(sub);
    await page.getByRole('button', { name: 'Open path' }).click();
    await s.toast(`Workspace folder: ${sub}`).waitFor();
    await s.dismissToasts();
    await page.getByRole('tab', { name: 'Source control' }).click();
    const untracked = page.getByRole('list', { name: 'Untracked' });
    await untracked.getByText('with space.txt').waitFor();
    await untracked.getByText('(name not UTF-8)').waitFor();
    await page.getByRole('list', { name: 'Changed' }).getByText('../README.md').waitFor();
    for (const name of ['with space.txt', 'lat\ufffd.txt', '../README.md']) {
      await page.getByRole('button', { name: `Stage ${name}` }).click();
      await page.getByRole('button', { name: `Unstage ${name}` }).waitFor();
    }
    const staged = git(proj, 'diff', '--cached', '--name-only', '-z').split('\0').filter(Boolean).sort();
    assert.deepEqual(staged, ['README.md', 'many/lat\ufffd.txt', 'many/with space.txt']);
    // And back, by the path the staged list gives.
    await page.getByRole('button', { name: 'Unstage lat\ufffd.txt' }).click();
    await page.getByRole('button', { name: 'Stage lat\ufffd.txt' }).waitFor();
    assert.deepEqual(git(proj, 'diff', '--cached', '--name-only').trim().split('\n').sort(), ['README.md', 'many/with space.txt']);
    assert.deepEqual(s.problems, []);
  });

  // Unstage on a copy's row took back its source's own staged change too; Stage on a row named
  // "*.txt" staged every .txt file.
  test('a copy\'s row unstages the copy alone, a rename\'s row both names, a row named *.txt that file alone', async () => {
    const { page } = s;
    git(proj, 'reset', '-q', '--hard');
    git(proj, 'clean', '-fdq');
    const lines = (word) => Array.from({ length: 20 }, (_, i) => `${word} ${i * 7}\n`).join('');
    writeFileSync(join(proj, 'source.txt'), lines('source'));
    writeFileSync(join(proj, 'moved.txt'), lines('moved'));
    git(proj, 'add', '.');
    git(proj, 'commit', '-q', '-m', 'copy and rename');
    git(proj, 'config', 'status.renames', 'copies');
    writeFileSync(join(proj, 'source.txt'), `${lines('source')}changed\n`);
    writeFileSync(join(proj, 'copy.txt'), `${lines('source')}changed\n`);
    git(proj, 'add', 'source.txt', 'copy.txt');
    git(proj, 'mv', 'moved.txt', 'renamed.txt');
    writeFileSync(join(proj, '*.txt'), 'a file with a star\n');
    const cachedNames = () => git(proj, 'diff', '--cached', '--no-renames', '--name-only').trim().split('\n').filter(Boolean).sort();

    await page.getByRole('textbox', { name: 'Folder path' }).fill(proj);
    await page.getByRole('button', { name: 'Open path' }).click();
    await s.toast(`Workspace folder: ${proj}`).waitFor();
    await s.dismissToasts();
    await page.getByRole('tab', { name: 'Source control' }).click();
    const staged = page.getByRole('list', { name: 'Staged' });
    await staged.getByText('source.txt → copy.txt').waitFor();
    await staged.getByText('moved.txt → renamed.txt').waitFor();

    await page.getByRole('button', { name: 'Unstage copy.txt' }).click();
    await page.getByRole('button', { name: 'Stage copy.txt' }).waitFor();
    assert.deepEqual(cachedNames(), ['moved.txt', 'renamed.txt', 'source.txt']);
    await page.getByRole('button', { name: 'Unstage renamed.txt' }).click();
    await page.getByRole('button', { name: 'Stage renamed.txt' }).waitFor();
    assert.deepEqual(cachedNames(), ['source.txt']);
    await page.getByRole('button', { name: 'Stage *.txt' }).click();
    await page.getByRole('button', { name: 'Unstage *.txt' }).waitFor();
    assert.deepEqual(cachedNames(), ['*.txt', 'source.txt']);
    git(proj, 'config', '--unset', 'status.renames');
    assert.deepEqual(s.problems, []);
  });
});
