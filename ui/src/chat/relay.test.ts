import { afterEach, describe, expect, test, vi } from 'vitest';

import { openStream, STREAM_CANCEL_COMMAND, STREAM_EVENT, STREAM_OPEN_COMMAND } from './relay';

const { fakeBridge, withFakeBridge } = await vi.hoisted(() => import('../fixtures/bridge'));
vi.mock('../bridge', async (original) => withFakeBridge(await original()));

afterEach(() => fakeBridge.reset());

function backEnd() {
  const calls: Array<[string, unknown]> = [];
  let answer: (v: unknown) => void = () => {};
  fakeBridge.invoke.mockImplementation((cmd, args) => {
    calls.push([cmd, args]);
    if (cmd === STREAM_CANCEL_COMMAND) return Promise.resolve({ cancelled: true });
    return new Promise((r) => (answer = r));
  });
  return {
    calls,
    emit: (payload: unknown) => fakeBridge.send(STREAM_EVENT, payload),
    answer: (v: unknown) => answer(v),
    listening: () => fakeBridge.listening(STREAM_EVENT),
  };
}

describe('the streamed relay', () => {
  test('only its own events reach the stream, and pieces that arrive after the answer are not lost', async () => {
    const b = backEnd();
    const got: string[] = [];
    let status = 0;
    const h = openStream({ url: 'http://127.0.0.1:11434/v1/chat/completions', headers: { a: 'b' }, body: '{}' }, { status: (c) => (status = c), chunk: (t) => got.push(t), complete: () => false });
    expect(b.calls[0]).toEqual([STREAM_OPEN_COMMAND, { id: h.id, url: 'http://127.0.0.1:11434/v1/chat/completions', headers: { a: 'b' }, body: '{}' }]);
    expect(h.id).toMatch(/^[A-Za-z0-9_-]{1,64}$/);
    b.emit({ id: h.id, status: 200 });
    b.emit({ id: 'someone-else', chunk: 'not mine' });
    b.emit({ id: h.id, chunk: 'one ' });
    b.answer({ id: h.id, status: 200, cancelled: false });
    // browser mode: events travel apart from the answer and may come just after it
    await new Promise((r) => setTimeout(r, 10));
    b.emit({ id: h.id, chunk: 'two' });
    expect(await h.done).toEqual({ status: 200, cancelled: false });
    expect(status).toBe(200);
    expect(got.join('')).toBe('one two');
    expect(b.listening()).toBe(0);
  });

  test('cancel closes the stream by its id', async () => {
    const b = backEnd();
    const h = openStream({ url: 'u', headers: {}, body: '' }, { status: () => {}, chunk: () => {}, complete: () => true });
    expect(await h.cancel()).toBe(true);
    expect(b.calls[1]).toEqual([STREAM_CANCEL_COMMAND, { id: h.id }]);
    b.answer({ id: h.id, status: 200, cancelled: true });
    expect((await h.done).cancelled).toBe(true);
  });

  test('a refusal of the back end rejects the stream with its text', async () => {
    fakeBridge.invoke.mockImplementation(() => Promise.reject('Orvu paused (kill switch)'));
    const h = openStream({ url: 'u', headers: {}, body: '' }, { status: () => {}, chunk: () => {}, complete: () => false });
    await expect(h.done).rejects.toBe('Orvu paused (kill switch)');
  });
});
