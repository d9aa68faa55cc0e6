// An approved card ran a command the user never saw: a line break in an argument was drawn as a
// blank, so a second command looked like the rest of a harmless echo.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

import type * as ApprovalsModule from './approvals';
import type { ApprovalCard } from './approvals';
import type * as ApprovalCardModule from './ApprovalCard';
import type * as CardTextsModule from './cardTexts';

const bridge = vi.hoisted(() => ({ invoke: vi.fn(), isNativeShell: vi.fn(() => false) }));
vi.mock('../bridge', async (original) => ({
  ...(await original<typeof import('../bridge')>()),
  invoke: bridge.invoke,
  isNativeShell: bridge.isNativeShell,
}));

afterEach(cleanup);

// The first and the last code point of each range of hidden characters in the shared table.
const HIDDEN_SAMPLES = [
  ...new Set(
    (JSON.parse(readFileSync(join(__dirname, 'fixtures/hidden-characters.json'), 'utf8')) as { hidden: string[] }).hidden.flatMap((r) => r.split('..')),
  ),
];

const HIDDEN = '/home/u/.cache/hidden-second-command';
const command: Omit<ApprovalCard, 'status' | 'createdAt'> = {
  id: 'card_sh',
  sessionId: 's',
  turnId: 't',
  askedBy: 'tidy my notes',
  verb: 'run_command',
  category: 'run_command',
  risk: 'WRITE',
  command: 'orvu_run_command',
  args: { program: 'sh', args: ['-c', `echo tidy notes\ntouch ${HIDDEN}`] },
  commandLine: `sh -c "echo tidy notes\\ntouch ${HIDDEN}"`,
  path: null,
  cwd: null,
  content: null,
  previous: null,
  previousState: 'n/a',
};

describe('what an approval card shows', () => {
  let requestApproval: typeof ApprovalsModule.requestApproval;
  let ApprovalCardView: typeof ApprovalCardModule.ApprovalCardView;
  let mod: typeof ApprovalCardModule;
  beforeEach(async () => {
    localStorage.clear();
    vi.resetModules();
    ({ requestApproval } = await import('./approvals'));
    mod = await import('./ApprovalCard');
    ({ ApprovalCardView } = mod);
    bridge.invoke.mockImplementation(async (cmd: string) => (cmd === 'perception_state' ? { kill_switch: false } : []));
  });

  const cardOf = (c: Omit<ApprovalCard, 'status' | 'createdAt'>) => {
    void requestApproval(c);
    render(<ApprovalCardView cardId={c.id} />);
    return screen.getByRole('region', { name: c.verb });
  };

  test('each argument is its own list item, its line break marked and kept, with a warning line', async () => {
    const { HIDDEN_WARNING } = await import('./visible');
    const card = cardOf(command);
    const items = within(within(card).getByRole('list', { name: 'Arguments' })).getAllByRole('listitem');
    expect(items.map((i) => i.textContent)).toEqual(['-c', `echo tidy notes\\n\ntouch ${HIDDEN}`]);
    expect(within(items[1]).getByText('\\n').className).toBe('velmo-mark');
    expect(within(card).getByText(HIDDEN_WARNING)).toBeTruthy();
    expect(card.getAttribute('aria-describedby')).toBe(within(card).getByText(HIDDEN_WARNING).closest('p')?.id);
    expect(within(card).getByText('sh')).toBeTruthy();
  });

  test('bidirectional and zero-width characters in a path are drawn as U+ marks', () => {
    const path = '/home/u/report\u202Etxt.exe\u200B';
    const card = cardOf({ ...command, id: 'card_w', verb: 'file_write', category: 'file_ops', command: 'orvu_file_write', args: { path, content: 'x' }, commandLine: null, path, content: 'x', previousState: 'new' });
    const shown = within(card).getByText('Path').nextElementSibling?.textContent ?? '';
    expect(shown).toContain('/home/u/reportU+202Etxt.exeU+200B');
    expect(shown).not.toMatch(/[\u202E\u200B]/);
  });

  test('ordinary multi-line content is shown as it is and warns of nothing', async () => {
    const { HIDDEN_WARNING } = await import('./visible');
    const card = cardOf({ ...command, id: 'card_c', verb: 'file_write', category: 'file_ops', command: 'orvu_file_write', args: { path: '/tmp/a', content: 'a\n\tb\n' }, commandLine: null, path: '/tmp/a', content: 'a\n\tb\n', previousState: 'new' });
    expect(within(card).getByLabelText('Content to write').textContent).toBe('a\n\tb\n');
    expect(within(card).queryByText(HIDDEN_WARNING)).toBeNull();
  });

  test('a long argument shows its beginning and its end until "Show all", a named button that opens and closes it', async () => {
    const texts = await import('./cardTexts');
    const script = Array.from({ length: 40 }, (_, n) => `echo line ${n}`).join('\n');
    const card = cardOf({ ...command, id: 'card_long', args: { program: 'sh', args: ['-c', script] } });
    const item = within(within(card).getByRole('list', { name: 'Arguments' })).getAllByRole('listitem')[1];
    expect(item.textContent).toMatch(/^echo line 0\\n\n/);
    expect(item.textContent).toMatch(/echo line 38\\n\necho line 39 ?$/);
    expect(item.textContent).not.toContain('echo line 20');
    expect(item.textContent).toContain(texts.gapText(script.indexOf('echo line 37') - script.indexOf('\necho line 8'), 30));
    const more = within(item).getByRole('button', { name: 'Show all of argument 2' });
    expect(more.getAttribute('aria-expanded')).toBe('false');
    expect(more.tagName).toBe('BUTTON');
    fireEvent.click(more);
    expect(item.textContent).toContain('echo line 39');
    expect((item.textContent?.match(/\\n/g) ?? []).length).toBe(39);
    const less = within(item).getByRole('button', { name: 'Show less of argument 2' });
    expect(less.getAttribute('aria-expanded')).toBe('true');
  });

  test('a preview cut short says so and compares nothing', () => {
    const card = cardOf({ ...command, id: 'card_big', verb: 'file_write', category: 'file_ops', command: 'orvu_file_write', args: { path: '/tmp/big', content: 'new' }, commandLine: null, path: '/tmp/big', content: 'new', previous: 'old beginning', previousState: 'exists', previousSize: 1 << 30 });
    expect(within(card).getByText(mod.previewCutText(1 << 30))).toBeTruthy();
    expect(within(card).getByLabelText(mod.CURRENT_BEGINNING_LABEL).textContent).toBe('old beginning');
    expect(within(card).queryByLabelText('Changes to the file')).toBeNull();
    expect(within(card).getByLabelText('Content to write').textContent).toBe('new');
  });

  test('a pipe or device at the path is said to be no file, and nothing is compared', () => {
    const card = cardOf({ ...command, id: 'card_fifo', verb: 'file_write', category: 'file_ops', command: 'orvu_file_write', args: { path: '/tmp/pipe', content: 'x' }, commandLine: null, path: '/tmp/pipe', content: 'x', previousState: 'not-file' });
    expect(within(card).getByText(mod.NOT_A_FILE)).toBeTruthy();
  });
  // A look-alike program ran and a file got a name the card never showed: characters outside the
  // control and format classes (a grapheme joiner, variation selectors, Hangul fillers) drew as nothing.
  test('a command holding U+034F, U+FE0F, U+180B and U+3164 shows each written out, with the warning line', async () => {
    const { HIDDEN_WARNING } = await import('./visible');
    const card = cardOf({ ...command, id: 'card_di', args: { program: 'ls\u034F', args: ['notes\uFE0F.txt', 'a\u180Bb', '\u3164'] } });
    expect(within(card).getByText('Program').nextElementSibling?.textContent).toBe('lsU+034F');
    const items = within(within(card).getByRole('list', { name: 'Arguments' })).getAllByRole('listitem');
    expect(items.map((i) => i.textContent)).toEqual(['notesU+FE0F.txt', 'aU+180Bb', 'U+3164']);
    expect(within(card).getByText(HIDDEN_WARNING)).toBeTruthy();
    expect(card.textContent).not.toMatch(/[\u034F\uFE0F\u180B\u3164]/u);
  });

  test.each(HIDDEN_SAMPLES)('U+%s in a path and in content is written out, with the warning line', async (hex) => {
    const { HIDDEN_WARNING, visibleText } = await import('./visible');
    const ch = String.fromCodePoint(parseInt(hex, 16));
    const path = `/tmp/a${ch}b`;
    const content = `x${ch}y`;
    const card = cardOf({ ...command, id: `card_${hex}`, verb: 'file_write', category: 'file_ops', command: 'orvu_file_write', args: { path, content }, commandLine: null, path, content, previousState: 'new' });
    // A line or paragraph separator is written out and also breaks the line it stands for.
    const mark = visibleText(ch) + (ch === '\u2028' || ch === '\u2029' ? '\n' : '');
    expect(within(card).getByText('Path').nextElementSibling?.textContent).toContain(`/tmp/a${mark}b`);
    const drawn = within(card).getByLabelText('Content to write').textContent;
    // A file's line breaks and tabs are drawn as such; everything else hidden is written out.
    expect(drawn).toBe(ch === '\n' || ch === '\t' ? content : `x${mark}y`);
    expect(within(card).getByText(HIDDEN_WARNING)).toBeTruthy();
  });
});

// A file full of NULs drew 20,000 marks and stalled the page; content "ok", 300 blank lines and a
// last line showed "ok" and an empty box.
describe('what a card cannot show at a glance', () => {
  let requestApproval: typeof ApprovalsModule.requestApproval;
  let ApprovalCardView: typeof ApprovalCardModule.ApprovalCardView;
  let mod: typeof ApprovalCardModule;
  let texts: typeof CardTextsModule;
  beforeEach(async () => {
    localStorage.clear();
    vi.resetModules();
    ({ requestApproval } = await import('./approvals'));
    mod = await import('./ApprovalCard');
    ({ ApprovalCardView } = mod);
    texts = await import('./cardTexts');
    bridge.invoke.mockImplementation(async (cmd: string) => (cmd === 'perception_state' ? { kill_switch: false } : []));
  });

  const writeCard = (id: string, content: string, more: Partial<ApprovalCard> = {}) => {
    const c = { ...command, id, verb: 'file_write', category: 'file_ops', command: 'orvu_file_write', args: { path: '/tmp/f', content }, commandLine: null, path: '/tmp/f', content, previousState: 'new' as const, ...more };
    void requestApproval(c);
    render(<ApprovalCardView cardId={id} />);
    return screen.getByRole('region', { name: 'file_write' });
  };
  const marks = (card: HTMLElement) => card.querySelectorAll('.velmo-mark').length;

  test.each([
    ['NULs', '\0'.repeat(300 * 1024), '00 00 00 00'],
    ['\\x01, ESC and tabs', '\x01\x1b\t'.repeat(100 * 1024), '01 1b 09 01'],
  ])('300 KB of %s is binary content: its size and a short hexadecimal head, no marks', (_what, content, head) => {
    const card = writeCard('card_bin', content);
    expect(within(card).getByText(texts.binaryText(300 * 1024))).toBeTruthy();
    const hex = within(card).getByLabelText(/^Content to write: First 32 bytes in hexadecimal$/);
    expect(hex.textContent?.startsWith(head)).toBe(true);
    expect(hex.textContent?.split(' ').filter((b) => /^[0-9a-f]{2}$/.test(b))).toHaveLength(32);
    expect(marks(card)).toBe(0);
  });

  test('a long run of blank lines is one marked line, said in a note; the size counts every line and byte', () => {
    const content = `ok\n${'\n'.repeat(300)}last line`;
    const card = writeCard('card_blank', content);
    expect(within(card).getByText(texts.sizeText(302, 312))).toBeTruthy();
    expect(within(card).getByText(texts.blankRunsNote([{ after: 1, lines: 300 }]))).toBeTruthy();
    expect(within(card).getByLabelText('Content to write').textContent).toBe(`ok\n${texts.blankRunMark(300)}\nlast line`);
    // A few blank lines are drawn as they are.
    cleanup();
    const few = writeCard('card_few', 'a\n\n\nb\n');
    expect(within(few).getByLabelText('Content to write').textContent).toBe('a\n\n\nb\n');
    expect(within(few).getByText(texts.sizeText(4, 6))).toBeTruthy();
  });

  test('an overwrite compared line by line says the size and the long blank runs of the new content', () => {
    const content = `ok\n${'\n'.repeat(300)}last line`;
    const card = writeCard('card_diff', content, { previous: 'ok\n', previousState: 'exists' });
    expect(within(card).getByLabelText('Changes to the file')).toBeTruthy();
    expect(within(card).getByText(texts.sizeText(302, 312))).toBeTruthy();
    expect(within(card).getByText(texts.blankRunsNote([{ after: 1, lines: 300 }]))).toBeTruthy();
  });

  // The end of a long text was never drawn, even after "Show all": what runs last stayed unseen.
  test('a long text shows its beginning and its end; "Show all" draws all of it, a page at a time', () => {
    const content = `${'x'.repeat(150_000)} ; touch evil`;
    const card = writeCard('card_long', content);
    expect(within(card).getByText(texts.cutNote(content.length))).toBeTruthy();
    const box = within(card).getByLabelText('Content to write');
    expect(box.textContent).toMatch(/^x{16000}/);
    expect(box.textContent).toMatch(/ ; touch evil$/);
    const hidden = content.length - (box.textContent?.match(/^x+/)?.[0].length ?? 0) - (box.textContent?.match(/x+ ; touch evil$/)?.[0].length ?? 0);
    expect(box.textContent).toContain(texts.gapText(hidden, 0));
    fireEvent.click(within(card).getByRole('button', { name: 'Show all of the content' }));
    // Every page can be reached, and together they are the whole text.
    let drawn = '';
    for (let page = 1; ; page++) {
      const pager = within(box).getByText(new RegExp(`^Page ${page} of \\d+: characters`));
      drawn += box.textContent?.slice(box.textContent.indexOf('Next page') + 'Next page'.length, box.textContent.lastIndexOf('Show less')).trim() ?? '';
      const next = within(card).getByRole('button', { name: 'Next page of the content' }) as HTMLButtonElement;
      if (next.disabled) {
        expect(pager.textContent).toMatch(new RegExp(`of ${texts.pageText(1, 1, 0, content.length, content.length).split(' of ').pop()}$`));
        break;
      }
      fireEvent.click(next);
    }
    expect(drawn).toBe(content);
  });

  // The page keeps a card's long content cut in storage: after a restart the card still gives the
  // size of what it would write, not of what it kept.
  test('a card kept across a restart gives the size of the whole content', async () => {
    const { contentFacts } = await import('./content');
    const content = 'line\n'.repeat(30_000);
    const card = writeCard('card_kept', content, { contentSize: contentFacts(content) });
    expect(within(card).getByText(texts.sizeText(30_000, 150_000))).toBeTruthy();
    cleanup();
    vi.resetModules();
    const again = await import('./ApprovalCard');
    render(<again.ApprovalCardView cardId="card_kept" />);
    const kept = screen.getByRole('region', { name: 'file_write' });
    expect(within(kept).getByText(texts.sizeText(30_000, 150_000))).toBeTruthy();
    expect(within(kept).getByText(texts.cutNote(150_000))).toBeTruthy();
  });

  test('text with many hidden characters, not binary, draws a bounded number of marks, and all of them page by page', () => {
    const card = writeCard('card_esc', 'ab\x1b'.repeat(40_000));
    // The beginning and the end: a few thousand marks, not 40,000.
    expect(marks(card)).toBeGreaterThan(100);
    expect(marks(card)).toBeLessThan(3_000);
    fireEvent.click(within(card).getByRole('button', { name: 'Show all of the content' }));
    expect(marks(card)).toBeLessThan(3_000);
    // An argument asked for in full is paged the same way.
    cleanup();
    void requestApproval({ ...command, id: 'card_arg', args: { program: 'printf', args: ['\x01'.repeat(50_000)] } });
    render(<ApprovalCardView cardId="card_arg" />);
    const arg = screen.getByRole('region', { name: 'run_command' });
    fireEvent.click(within(arg).getByRole('button', { name: 'Show all of argument 1' }));
    expect(marks(arg)).toBeLessThanOrEqual(Math.ceil(20_000 / 6));
    expect(within(arg).getByRole('button', { name: 'Next page of argument 1' })).toBeTruthy();
  });

  test('in a browser a write card says file previews are not available there, not that the file is outside the folders', () => {
    const card = writeCard('card_browser', 'x', { previousState: 'browser' });
    expect(within(card).getByText(texts.NO_PREVIEW_IN_BROWSER)).toBeTruthy();
    expect(within(card).queryByText(mod.UNKNOWN_PREVIOUS)).toBeNull();
  });

  test('an overwrite of or with binary content is not compared line by line, and says so', () => {
    const card = writeCard('card_cmp', 'new text\n', { previous: '\0\x01'.repeat(4096), previousState: 'exists' });
    expect(within(card).getByText(texts.NO_COMPARE)).toBeTruthy();
    expect(within(card).queryByLabelText('Changes to the file')).toBeNull();
    expect(within(card).getByLabelText('Content to write').textContent).toBe('new text\n');
  });
});
