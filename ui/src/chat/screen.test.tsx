import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, test, vi } from 'vitest';

// The screen without a back end: no events, every command answers null.
vi.mock('../bridge', () => ({ invoke: vi.fn(async () => null), listen: vi.fn(() => () => {}) }));
// Counts how often each reply is drawn (not memoised here, so any redraw of its row counts).
const draws = new Map<string, number>();
vi.mock('./Markdown', () => ({
  Markdown: function Markdown({ text }: { text: string }) {
    draws.set(text, (draws.get(text) ?? 0) + 1);
    return <div>{text}</div>;
  },
}));

// The relay and the settings a turn meets, when a test gives them.
const turnParts = vi.hoisted(() => ({
  openStream: null as null | ((req: StreamRequest, sink: StreamSink) => StreamHandle),
  settings: null as Settings | null,
}));
vi.mock('./relay', async (original) => {
  const real = await original<typeof import('./relay')>();
  return { ...real, openStream: (req: StreamRequest, sink: StreamSink) => (turnParts.openStream ?? real.openStream)(req, sink) };
});
vi.mock('../settings', async (original) => {
  const real = await original<typeof import('../settings')>();
  return { ...real, getSettings: () => turnParts.settings ?? real.getSettings() };
});

import type * as ShellStoreModule from '../permissions/shellStore';
import { DEFAULT_SETTINGS, type Settings } from '../settings';
import type * as ChatScreenModule from './ChatScreen';
import { fakeRelay, openaiStream } from './fixtures/fakes';
import type { StreamHandle, StreamRequest, StreamSink } from './relay';
import type * as SessionsModule from './sessions';
import { CANCEL_EDIT_LABEL, EDIT_LABEL, REGENERATE_LABEL, RETRY_LABEL, SEND_EDITED_LABEL, STOPPED_NOTE } from './Transcript';

// jsdom lays nothing out: give every element a size so the virtual list draws its rows.
beforeAll(() => {
  vi.spyOn(Element.prototype, 'getBoundingClientRect').mockReturnValue({ x: 0, y: 0, top: 0, left: 0, right: 800, bottom: 600, width: 800, height: 600, toJSON: () => ({}) } as DOMRect);
  for (const prop of ['offsetHeight', 'clientHeight']) Object.defineProperty(HTMLElement.prototype, prop, { configurable: true, get: () => 600 });
  Object.defineProperty(HTMLElement.prototype, 'offsetWidth', { configurable: true, get: () => 800 });
});

// The modules of one page load.
let useShellStore: typeof ShellStoreModule.useShellStore;
let ChatScreen: typeof ChatScreenModule.default;
let appendItem: typeof SessionsModule.appendItem;
let createSession: typeof SessionsModule.createSession;
let setStreamingText: typeof SessionsModule.setStreamingText;

beforeEach(async () => {
  localStorage.clear();
  vi.resetModules();
  ({ useShellStore } = await import('../permissions/shellStore'));
  ({ default: ChatScreen } = await import('./ChatScreen'));
  ({ appendItem, createSession, setStreamingText } = await import('./sessions'));
  draws.clear();
  useShellStore.setState({ killed: false, scopes: [] });
});
afterEach(() => {
  cleanup();
  turnParts.openStream = null;
  turnParts.settings = null;
});

// Lazily loaded parts (the turn engine, the transcript, Markdown) may take seconds on a busy machine.
const LOADS = { timeout: 30_000 };

describe('chat screen', () => {
  test('a streamed piece redraws the streaming reply only', async () => {
    const sid = createSession();
    appendItem(sid, { kind: 'user', id: 'u1', text: 'first question', ts: 1 });
    appendItem(sid, { kind: 'assistant', id: 'a1', turnId: 't0', text: 'first answer', ts: 2, state: 'done' });
    appendItem(sid, { kind: 'user', id: 'u2', text: 'second question', ts: 3 });
    appendItem(sid, { kind: 'assistant', id: 'a2', turnId: 't1', text: '', ts: 4, state: 'streaming' }, false);
    render(<ChatScreen />);
    // The Markdown pipeline loads with the first reply on screen.
    await waitFor(() => expect(draws.get('first answer')).toBe(1), LOADS);
    for (const piece of ['Once', 'Once upon', 'Once upon a time']) act(() => setStreamingText('a2', piece));
    expect(screen.getByText('Once upon a time')).toBeTruthy();
    expect(draws.get('first answer')).toBe(1);
    expect(draws.get('Once upon')).toBe(1);
  });

  test('Enter sends, Shift+Enter does not, an empty message is not sent', async () => {
    const openStream = vi.fn(() => ({ id: 'x', done: new Promise<never>(() => {}), cancel: async () => true }));
    turnParts.openStream = openStream;
    turnParts.settings = { ...DEFAULT_SETTINGS, provider: 'ollama', model: 'm' };
    render(<ChatScreen />);
    const box = screen.getByRole('textbox', { name: 'Message' });
    fireEvent.keyDown(box, { key: 'Enter' });
    fireEvent.change(box, { target: { value: 'hello' } });
    fireEvent.keyDown(box, { key: 'Enter', shiftKey: true });
    expect(screen.queryByText('hello', { selector: '.velmo-bubble-text' })).toBeNull();
    fireEvent.keyDown(box, { key: 'Enter' });
    // The turn engine and the transcript load with the first message.
    expect(await screen.findByText('hello', { selector: '.velmo-bubble-text' }, LOADS)).toBeTruthy();
    expect((box as HTMLTextAreaElement).value).toBe('');
    expect(screen.getByRole('button', { name: 'Stop' })).toBeTruthy();
  });

  test('a reply stopped mid-stream says once that it stopped', async () => {
    const relay = fakeRelay([{ chunks: ['data: {"choices":[{"delta":{"content":"Once upon"}}]}\n\n'], hold: true }]);
    turnParts.openStream = relay.openStream;
    turnParts.settings = { ...DEFAULT_SETTINGS, provider: 'ollama', model: 'm' };
    render(<ChatScreen />);
    const box = screen.getByRole('textbox', { name: 'Message' });
    fireEvent.change(box, { target: { value: 'tell me a long story' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    await relay.holding();
    fireEvent.click(await screen.findByRole('button', { name: 'Stop' }, LOADS));
    await screen.findByRole('button', { name: 'Send' }, LOADS);
    await waitFor(() => expect(screen.getByText('Once upon')).toBeTruthy(), LOADS);
    expect(screen.getAllByText(/^Stopped/)).toHaveLength(1);
    expect(screen.getByText(STOPPED_NOTE)).toBeTruthy();
  });

  // After Regenerate, Edit and Send, Escape while editing, Retry and Stop the focus was left on the
  // page's body, and the next keys typed were lost.
  test('after each chat action the focus is back in the message box', async () => {
    const relay = fakeRelay([
      { chunks: [openaiStream(['first answer'])] },
      { chunks: [openaiStream(['second answer'])] },
      { chunks: [openaiStream(['third answer'])] },
      { status: 502, chunks: ['bad gateway'] },
      { chunks: [openaiStream(['answer after retry'])] },
      { chunks: [openaiStream(['a long story'])], hold: true },
    ]);
    turnParts.openStream = relay.openStream;
    turnParts.settings = { ...DEFAULT_SETTINGS, provider: 'ollama', model: 'm' };
    render(<ChatScreen />);
    const box = screen.getByRole('textbox', { name: 'Message' });
    // A person presses a button: the focus is on it first.
    const press = async (name: string) => {
      const button = await screen.findByRole('button', { name }, LOADS);
      button.focus();
      fireEvent.click(button);
    };
    const inBox = () => waitFor(() => expect(document.activeElement).toBe(box), LOADS);
    fireEvent.change(box, { target: { value: 'a question' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    await screen.findByText('first answer', {}, LOADS);

    await press(REGENERATE_LABEL);
    await inBox();
    await screen.findByText('second answer', {}, LOADS);

    await press(EDIT_LABEL);
    const edited = await screen.findByRole('textbox', { name: 'Edited question' }, LOADS);
    expect(document.activeElement).toBe(edited);
    fireEvent.keyDown(edited, { key: 'Escape' });
    await inBox();
    await press(EDIT_LABEL);
    await press(CANCEL_EDIT_LABEL);
    await inBox();
    await press(EDIT_LABEL);
    fireEvent.change(await screen.findByRole('textbox', { name: 'Edited question' }, LOADS), { target: { value: 'the question again' } });
    await press(SEND_EDITED_LABEL);
    await inBox();
    await screen.findByText('third answer', {}, LOADS);

    await press(REGENERATE_LABEL);
    await press(RETRY_LABEL);
    await inBox();
    await screen.findByText('answer after retry', {}, LOADS);

    await press(REGENERATE_LABEL);
    await relay.holding();
    await press('Stop');
    await inBox();
    await screen.findByRole('button', { name: 'Send' }, LOADS);
    expect(document.activeElement).toBe(box);
  });
});
