import { describe, expect, it } from 'vitest';

import { MAX_IMAGE_BYTES, MAX_TEXT_BYTES, modelTakesImages, noImages, notAttachable, readAttachment, tooBig, type FileLike } from './attachments';
import { NO_MODEL_SET_UP, plainError, retryHelps, SERVER_FAILED, unreachable } from './errors';
import { chatMatches, filterChats, findInItems, findStatus, queryWords } from './find';
import { goneLabel, listModels, optionValue } from './models';
import { toAnthropic } from './providers';
import type { ChatItem, SessionMeta } from './sessions';
import { DEFAULT_SETTINGS } from '../settings';
import { NOT_CONFIGURED } from '../models/oneshot';

const user = (id: string, text: string): ChatItem => ({ kind: 'user', id, text, ts: 0 });
const answer = (id: string, text: string): ChatItem => ({ kind: 'assistant', id, turnId: 't', text, ts: 0, state: 'done' });

describe('find in chat', () => {
  it('finds every place of the query in every message, in order, whatever the case', () => {
    const items = [user('u1', 'Zanzibar first'), answer('a1', 'nothing here'), answer('a2', 'zanzibar and ZANZIBAR')];
    expect(findInItems(items, 'zanzibar')).toEqual([
      { row: 0, itemId: 'u1', nth: 0 },
      { row: 2, itemId: 'a2', nth: 0 },
      { row: 2, itemId: 'a2', nth: 1 },
    ]);
    expect(findInItems(items, '   ')).toEqual([]);
    expect(findInItems(items, 'absent')).toEqual([]);
    expect(findStatus(1, 3)).toBe('2 of 3');
    expect(findStatus(-1, 0)).toBe('No match');
  });

  it('sees a reply that changed (a new item) and not the old text', () => {
    const before = answer('a1', 'draft');
    expect(findInItems([before], 'draft')).toHaveLength(1);
    expect(findInItems([{ ...before, text: 'final' } as ChatItem], 'draft')).toHaveLength(0);
  });
});

describe('search chats', () => {
  const meta = (id: string, title: string): SessionMeta => ({ id, title, createdAt: 0, updatedAt: 0, private: false });
  const chats = [meta('a', 'Trip'), meta('b', 'Cluster'), meta('c', 'Empty')];
  const items: Record<string, ChatItem[]> = {
    a: [user('1', 'Flights to Zanzibar'), answer('2', 'Book early.')],
    b: [user('3', 'Move staging to kubernetes')],
    c: [],
  };
  it.each([
    ['', ['a', 'b', 'c']],
    ['zanzibar', ['a']],
    ['BOOK zanzibar', ['a']],
    ['zanzibar kubernetes', []],
    ['cluster', ['b']],
    ['nothing', []],
  ])('"%s" keeps %j', (q, ids) => {
    expect(filterChats(chats, q, (id) => items[id]).map((m) => m.id)).toEqual(ids);
  });
  it('needs every word of the query', () => {
    expect(chatMatches(meta('x', 'T'), 'alpha beta', queryWords('beta alpha'))).toBe(true);
    expect(chatMatches(meta('x', 'T'), 'alpha', queryWords('beta alpha'))).toBe(false);
  });
});

describe('attachments', () => {
  const file = (name: string, type: string, bytes: Uint8Array | string): FileLike => {
    const data = typeof bytes === 'string' ? new TextEncoder().encode(bytes) : bytes;
    return { name, type, size: data.length, text: async () => new TextDecoder().decode(data), arrayBuffer: async () => data.slice().buffer };
  };
  it('reads text files and images the model takes, and says why others are refused', async () => {
    expect(await readAttachment(file('notes.md', '', '# Title'), 'm')).toMatchObject({ kind: 'text', text: '# Title', name: 'notes.md' });
    const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47]);
    expect(await readAttachment(file('a.png', 'image/png', png), 'llava')).toMatchObject({ kind: 'image', dataUrl: 'data:image/png;base64,iVBORw==' });
    expect(await readAttachment(file('a.png', 'image/png', png), 'qwen2:7b')).toEqual({ error: noImages('a.png', 'qwen2:7b') });
    expect(await readAttachment(file('big.txt', 'text/plain', 'x'.repeat(MAX_TEXT_BYTES + 1)), 'm')).toEqual({ error: tooBig('big.txt', MAX_TEXT_BYTES) });
    expect(await readAttachment(file('big.png', 'image/png', new Uint8Array(MAX_IMAGE_BYTES + 1)), 'gpt-4o')).toEqual({ error: tooBig('big.png', MAX_IMAGE_BYTES) });
    expect(await readAttachment(file('prog.bin', 'application/octet-stream', new Uint8Array([0, 1, 2, 0xff])), 'm')).toEqual({ error: notAttachable('prog.bin') });
    expect(await readAttachment(file('zero.dat', '', new Uint8Array([65, 0, 66])), 'm')).toEqual({ error: notAttachable('zero.dat') });
  });
  it.each([
    ['gpt-4o-mini', true],
    ['claude-3-5-haiku-latest', true],
    ['llava:13b', true],
    ['qwen2.5-vl:7b', true],
    ['llama3.1:8b', false],
    ['deepseek-chat', false],
  ])('%s takes images: %s', (m, yes) => expect(modelTakesImages(m)).toBe(yes));
  it('sends images to Anthropic as base64 sources', () => {
    const a = toAnthropic([{ role: 'user', content: [{ type: 'text', text: 'see' }, { type: 'image_url', image_url: { url: 'data:image/png;base64,AAAA' } }] }]);
    expect(a.messages[0].content).toEqual([{ type: 'text', text: 'see' }, { type: 'image', source: { type: 'base64', media_type: 'image/png', data: 'AAAA' } }]);
  });
});

describe('model errors in plain words', () => {
  it.each([
    ["transport: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server", unreachable('127.0.0.1:9'), true],
    [NOT_CONFIGURED, NO_MODEL_SET_UP, false],
    ['HTTP 503: overloaded', SERVER_FAILED('503'), true],
    ['HTTP 401: invalid key', 'The model server refused the key (HTTP 401): check the key in Settings.', false],
    ['something else entirely', 'something else entirely', true],
  ])('%s', (raw, plain, retry) => {
    expect(plainError(raw)).toBe(plain);
    expect(retryHelps(raw)).toBe(retry);
  });
});

describe('the Model list', () => {
  it('lists the models of every server that answers and each provider with a key, the current one first when missing', async () => {
    const s = { ...DEFAULT_SETTINGS, provider: 'custom', customBaseUrl: 'http://127.0.0.1:8080/v1', model: 'gone-model', providerKeys: { anthropic: 'k' } };
    const probe = async (base: string) =>
      base === 'http://127.0.0.1:8080/v1' ? { ok: true as const, models: ['a', 'b'] } : { ok: false as const, error: 'Nothing answers here.' };
    const list = await listModels(s, probe);
    expect(list.map((o) => o.value)).toEqual([
      optionValue('custom', 'http://127.0.0.1:8080/v1', 'gone-model'),
      optionValue('custom', 'http://127.0.0.1:8080/v1', 'a'),
      optionValue('custom', 'http://127.0.0.1:8080/v1', 'b'),
      optionValue('anthropic', '', 'claude-3-5-haiku-latest'),
    ]);
  });
});

describe('the Model list after a model left its server', () => {
  const base = 'http://127.0.0.1:8080/v1';
  it.each([
    ['the server answered without it: shown as gone, not offered', { ok: true as const, models: ['a'] }, true],
    ['the server did not answer: it may still be there', { ok: false as const, error: 'Nothing answers here.' }, false],
  ])('%s', async (_name, answer, gone) => {
    const s = { ...DEFAULT_SETTINGS, provider: 'custom', customBaseUrl: base, model: 'b' };
    const list = await listModels(s, async (b) => (b === base ? answer : { ok: false as const, error: 'Nothing answers here.' }));
    const current = list.find((o) => o.value === optionValue('custom', base, 'b'));
    expect(current?.gone ?? false).toBe(gone);
    expect(current?.label).toBe(gone ? goneLabel('b · 127.0.0.1:8080') : 'b · 127.0.0.1:8080');
  });
});

describe('code highlighting', () => {
  it('marks the words of known languages and their aliases, escapes the code, and leaves unknown ones alone', async () => {
    const { highlight } = await import('./highlight');
    expect(highlight('def f():\n    return "<b>"\n', 'python')).toMatch(/<span class="hljs-keyword">def<\/span>[\s\S]*&lt;b&gt;/);
    expect(highlight('echo hi', 'sh')).toContain('hljs-built_in');
    expect(highlight('x', 'no-such-language')).toBeNull();
    expect(highlight('x', '')).toBeNull();
  });
});

describe('first run', () => {
  it('chooses the only model the servers found, and nothing when there are more or none', async () => {
    const { onlyModel } = await import('../shell/FirstRun');
    const ok = (models: string[]) => ({ ok: true as const, models });
    const down = { ok: false as const, error: 'Nothing answers here.' };
    expect(onlyModel([{ base: 'a', result: ok(['llama3']) }, { base: 'b', result: down }])).toEqual({ base: 'a', model: 'llama3' });
    expect(onlyModel([{ base: 'a', result: ok(['llama3']) }, { base: 'b', result: ok(['qwen']) }])).toBeNull();
    expect(onlyModel([{ base: 'a', result: down }])).toBeNull();
  });
});
