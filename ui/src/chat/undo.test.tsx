// The Undo of an approved file write: offered only where the back end kept what the undo needs,
// carried out by the back end's undo of that write (never a delete, never a write of the preview's
// text), its refusals shown as they are, and its confirmation naming the file as the card does.
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, test, vi } from 'vitest';

import type { ApprovalCard } from './approvals';
import { noUndoNote, undoKind } from './rollback';

const bridge = vi.hoisted(() => ({ invoke: vi.fn(), isNativeShell: vi.fn(() => false) }));
vi.mock('../bridge', async (original) => ({
  ...(await original<typeof import('../bridge')>()),
  invoke: bridge.invoke,
  isNativeShell: bridge.isNativeShell,
}));

afterEach(cleanup);

const card = (p: Partial<ApprovalCard>): ApprovalCard => ({
  id: 'c', sessionId: 's', turnId: 't', askedBy: 'q', verb: 'file_write', category: 'file_ops', risk: 'WRITE', command: 'orvu_file_write',
  args: { path: '/tmp/x', content: 'new' }, commandLine: null, path: '/tmp/x', cwd: null, content: 'new', previous: null, previousState: 'new',
  status: 'done', createdAt: 0, ...p,
});
const answer = (rollback: string | null, undo: string | null, undo_note: string | null = null) => ({ ok: true, error: null, duration_ms: 1, rollback, undo, undo_note });
const TOO_LARGE = 'No Undo: the replaced content (20000000 bytes) is larger than the 16777216 bytes kept for an undo.';

describe('which writes offer an Undo', () => {
  it.each([
    ['a new file is deleted', card({ answer: answer('rm "/tmp/x"', 'k') }), 'delete', null],
    // The card saw no file, the back end replaced one that appeared meanwhile: its old content comes back.
    ['a file created while the card waited is restored', card({ answer: answer('restore previous content (4 bytes)', 'k') }), 'restore', null],
    ['a replaced file gets its content back, however long', card({ previousState: 'exists', previous: 'x'.repeat(30_000), answer: answer('restore previous content (30000 bytes)', 'k') }), 'restore', null],
    ['not where the back end kept nothing, which says why', card({ previousState: 'exists', answer: answer('restore previous content (20000000 bytes)', null, TOO_LARGE) }), null, TOO_LARGE],
    ['not a card from before undo records were kept', card({ answer: { ok: true, error: null, duration_ms: 1, rollback: 'rm "/tmp/x"' } }), null, null],
    ['not before it ran', card({ status: 'pending' }), null, null],
    ['not twice', card({ answer: answer('rm "/tmp/x"', 'k'), undone: 'Undone' }), null, null],
    ['not an append', card({ args: { path: '/tmp/x', append: true }, answer: { ok: true, error: null, duration_ms: 1, rollback: null } }), null, null],
    ['not a process kill', card({ verb: 'kill_process', answer: { ok: true, killed_name: 'x', error: null, duration_ms: 1 } }), null, null],
  ])('%s', (_name, c, kind, note) => {
    expect(undoKind(c)).toBe(kind);
    expect(noUndoNote(c)).toBe(note);
  });
});

describe('the Undo on a card', () => {
  let mods: {
    approvals: typeof import('./approvals');
    view: typeof import('./ApprovalCard');
    toast: typeof import('../lib/toast');
    rollback: typeof import('./rollback');
    visible: typeof import('./visible');
  };
  const undoAnswers: unknown[] = [];
  beforeEach(async () => {
    localStorage.clear();
    vi.resetModules();
    mods = {
      approvals: await import('./approvals'),
      view: await import('./ApprovalCard'),
      toast: await import('../lib/toast'),
      rollback: await import('./rollback'),
      visible: await import('./visible'),
    };
    undoAnswers.length = 0;
    bridge.invoke.mockReset();
    bridge.invoke.mockImplementation(async (cmd: string) => {
      if (cmd === 'perception_state') return { kill_switch: false };
      if (cmd === 'orvu_file_undo') return undoAnswers.shift();
      return [];
    });
  });

  // A write that was approved and done, drawn with the page's confirmation host.
  const doneWrite = (path: string, writeAnswer: unknown) => {
    const c = card({ id: `w${Math.random()}`, path, args: { path, content: 'new' } });
    void mods.approvals.requestApproval(c);
    mods.approvals.approveCard(c.id);
    mods.approvals.finishCard(c.id, { answer: writeAnswer, journal: null });
    render(
      <>
        <mods.view.ApprovalCardView cardId={c.id} />
        <mods.toast.ToastHost />
      </>,
    );
    return { id: c.id, region: screen.getByRole('region', { name: 'file_write' }) };
  };
  const calls = (cmd: string) => bridge.invoke.mock.calls.filter(([c]) => c === cmd);

  test('asks naming the file as the card does, then has the back end undo that write', async () => {
    const path = '/home/u/notes\u034F\u202E.txt';
    const { id, region } = doneWrite(path, answer(`rm "${path}"`, 'key-1'));
    fireEvent.click(within(region).getByRole('button', { name: 'Undo' }));
    const ask = await screen.findByRole('dialog', { name: mods.rollback.UNDO_DELETE_QUESTION });
    expect(within(ask).getByText('U+034F').className).toBe('velmo-mark');
    expect(within(ask).getByText('U+202E').className).toBe('velmo-mark');
    expect(ask.textContent).not.toMatch(/[\u034F\u202E]/);
    expect(within(ask).getByText(mods.visible.HIDDEN_WARNING)).toBeTruthy();
    undoAnswers.push({ ok: true, error: null, duration_ms: 1, rollback: null });
    fireEvent.click(within(ask).getByRole('button', { name: 'Undo' }));
    await within(region).findByText(mods.rollback.UNDONE_NEW_FILE);
    expect(calls('orvu_file_undo')).toEqual([['orvu_file_undo', { a: { path, undo: 'key-1', token: `approve:${id}:undo` } }]]);
    expect(calls('orvu_file_delete')).toEqual([]);
    expect(calls('orvu_file_write')).toEqual([]);
    expect(within(region).queryByRole('button', { name: 'Undo' })).toBeNull();
  });

  test('a plain name is asked about without a warning line', async () => {
    const { region } = doneWrite('/tmp/plain.txt', answer('restore previous content (3 bytes)', 'key-2'));
    fireEvent.click(within(region).getByRole('button', { name: 'Undo' }));
    const ask = await screen.findByRole('dialog', { name: mods.rollback.UNDO_RESTORE_QUESTION });
    expect(within(ask).getByText('/tmp/plain.txt')).toBeTruthy();
    expect(within(ask).queryByText(mods.visible.HIDDEN_WARNING)).toBeNull();
    fireEvent.click(within(ask).getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(calls('orvu_file_undo')).toEqual([]);
  });

  test('a refusal is shown as the back end says it, and nothing claims the undo was done', async () => {
    const { region } = doneWrite('/tmp/edited.txt', answer('restore previous content (3 bytes)', 'key-3'));
    fireEvent.click(within(region).getByRole('button', { name: 'Undo' }));
    const ask = await screen.findByRole('dialog', { name: mods.rollback.UNDO_RESTORE_QUESTION });
    const why = 'the file changed after the write; undoing would lose those changes';
    undoAnswers.push({ ok: false, error: why, duration_ms: 1, rollback: null });
    fireEvent.click(within(ask).getByRole('button', { name: 'Undo' }));
    await within(region).findByText(mods.rollback.undoFailedText(why));
    expect(within(region).queryByText(mods.rollback.UNDONE_REPLACED)).toBeNull();
  });

  test('a write that kept no undo says why on its card', () => {
    const { region } = doneWrite('/tmp/big.bin', answer('restore previous content (20000000 bytes)', null, TOO_LARGE));
    expect(within(region).getByText(TOO_LARGE)).toBeTruthy();
    expect(within(region).queryByRole('button', { name: 'Undo' })).toBeNull();
  });
});
