import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { convertFileSrc } from '../bridge';
import {
  applyCap, assetUrlToPath, buildImageItemsFromResponse, imageExtension, invalidateCache,
  listAllMedia, mediaFolder, persist, removeMedia, type MediaItem,
} from './library';

const item = (id: string, created_at: string, extra: Partial<MediaItem> = {}): MediaItem => ({
  id, kind: 'image', created_at, prompt: '', model: 'm', provider: 'p', cost_usd: 0, image_count: 1,
  session_id: 's', project_id: null, remote_url: `http://127.0.0.1:1/${id}`, ...extra,
});

// A fake file system behind the shell's fs and path commands.
function fakeShell(files: Record<string, string> = {}, opts: { failRename?: boolean } = {}) {
  const fs = new Map(Object.entries(files));
  const log: [string, unknown][] = [];
  const invoke = async (cmd: string, args?: Record<string, unknown>) => {
    log.push([cmd, args]);
    const a = (args ?? {}) as { path: string; data: unknown; oldPath: string; newPath: string };
    switch (cmd) {
      case 'plugin:path|resolve_directory':
        return '/home/u/.local/share/app/';
      case 'plugin:fs|mkdir':
        return null;
      case 'plugin:fs|exists':
        return fs.has(a.path);
      case 'plugin:fs|read_text_file':
        if (!fs.has(a.path)) throw `No such file: ${a.path}`;
        return fs.get(a.path);
      case 'plugin:fs|write_text_file':
      case 'plugin:fs|write_file':
        fs.set(a.path, typeof a.data === 'string' ? a.data : `<${(a.data as number[]).length} bytes>`);
        return null;
      case 'plugin:fs|rename':
        if (opts.failRename) throw 'rename refused';
        fs.set(a.newPath, fs.get(a.oldPath)!);
        fs.delete(a.oldPath);
        return null;
      case 'plugin:fs|remove':
        fs.delete(a.path);
        return null;
      default:
        throw `unexpected ${cmd}`;
    }
  };
  return { fs, log, invoke };
}
const DIR = '/home/u/.local/share/app/velmo-agent/media';
const INDEX = `${DIR}/meta.json`;
const okFetch = (type: string | null, status = 200) =>
  (async () => new Response(new Uint8Array([1, 2, 3]), { status, headers: type ? { 'content-type': type } : {} })) as unknown as typeof fetch;

const { fakeBridge, withFakeBridge } = await vi.hoisted(() => import('../fixtures/bridge'));
vi.mock('../bridge', async (original) => withFakeBridge(await original()));

// The back end, the network and the clock the library meets.
function useShell(shell: ReturnType<typeof fakeShell>, opts: { native: boolean; fetch?: typeof fetch; now?: number }) {
  fakeBridge.isNativeShell.mockReturnValue(opts.native);
  fakeBridge.invoke.mockImplementation(shell.invoke);
  if (opts.fetch) vi.stubGlobal('fetch', opts.fetch);
  if (opts.now !== undefined) {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(opts.now);
  }
}

beforeEach(() => invalidateCache());
afterEach(() => {
  fakeBridge.reset();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('media library helpers', () => {
  it.each([
    ['/home/u/.local/share/app', '/home/u/.local/share/app/velmo-agent/media'],
    ['/home/u/data/', '/home/u/data/velmo-agent/media'],
    ['C:\\Users\\u\\AppData\\Local\\app', 'C:\\Users\\u\\AppData\\Local\\app\\velmo-agent\\media'],
  ])('folder under %s', (base, dir) => expect(mediaFolder(base)).toBe(dir));

  it.each([
    ['image/png', 'png'], ['image/webp', 'webp'], ['image/gif', 'gif'], ['image/jpeg', 'jpg'], [null, 'jpg'], ['IMAGE/PNG', 'png'],
  ])('extension for %s', (t, ext) => expect(imageExtension(t)).toBe(ext));

  it.each([
    [convertFileSrc('/home/u/a b/ü#1.png'), '/home/u/a b/ü#1.png'],
    ['asset://localhost/%2Fx%2Fy%25z.png', '/x/y%z.png'],
    ['asset://localhost/%E0%A4%A', null],
    ['http://127.0.0.1/x.png', null],
  ])('asset URL %s', (url, path) => expect(assetUrlToPath(url)).toBe(path));

  it('caps at 2000 by dropping the oldest created_at, not the first inserted', () => {
    const items = Array.from({ length: 2000 }, (_, i) => item(`i${i}`, `2026-01-01T00:00:${String(i % 60).padStart(2, '0')}.${String(1000 + i).slice(1)}Z`));
    items[1999] = item('oldest', '2020-01-01T00:00:00.000Z');
    const next = applyCap([...items, item('new', '2027-01-01T00:00:00.000Z')]);
    expect(next).toHaveLength(2000);
    expect(next.some((x) => x.id === 'oldest')).toBe(false);
    expect(next.some((x) => x.id === 'i0') && next.some((x) => x.id === 'new')).toBe(true);
  });

  it('splits a reply with several images into ids and equal costs', () => {
    const r = { urls: ['a', 'b', 'c'], msgId: 'm1', prompt: 'p', model: 'x', provider: 'y', costUsd: 0.3, sessionId: 's' };
    expect(buildImageItemsFromResponse(r, 0).map((i) => [i.id, i.cost_usd.toFixed(2)])).toEqual([['m1#0', '0.10'], ['m1#1', '0.10'], ['m1#2', '0.10']]);
    expect(buildImageItemsFromResponse({ ...r, urls: ['a'] }, 0)[0]).toMatchObject({ id: 'm1', project_id: null, cost_usd: 0.3 });
  });
});

describe('media library on disk', () => {
  it('downloads, writes the index through a temporary file and removes by asset URL', async () => {
    const shell = fakeShell();
    useShell(shell, { native: true, fetch: okFetch('image/webp') });
    const saved = await persist(item('m1', '2026-01-01T00:00:00.000Z'));
    expect(saved.local_path).toBe(convertFileSrc(`${DIR}/images/m1.webp`));
    expect(shell.fs.get(`${DIR}/images/m1.webp`)).toBe('<3 bytes>');
    const writes = shell.log.filter(([c]) => c.includes('write_text') || c.includes('rename')).map(([c, a]) => [c, a]);
    expect(writes).toEqual([
      ['plugin:fs|write_text_file', { path: `${INDEX}.tmp`, data: expect.any(String) }],
      ['plugin:fs|rename', { oldPath: `${INDEX}.tmp`, newPath: INDEX }],
    ]);
    expect(JSON.parse(shell.fs.get(INDEX)!).items[0].id).toBe('m1');
    expect(shell.fs.get(INDEX)).toContain('\n  "version": 1');

    invalidateCache();
    expect((await listAllMedia()).map((i) => i.id)).toEqual(['m1']);
    await removeMedia('m1');
    expect(shell.fs.has(`${DIR}/images/m1.webp`)).toBe(false);
    expect(JSON.parse(shell.fs.get(INDEX)!).items).toEqual([]);
  });

  it('records an item whose download failed, without a local copy', async () => {
    const shell = fakeShell();
    useShell(shell, { native: true, fetch: okFetch('video/mp4', 404) });
    const saved = await persist(item('v1', '2026-01-01T00:00:00.000Z', { kind: 'video' }));
    expect(saved.local_path).toBeUndefined();
    expect(JSON.parse(shell.fs.get(INDEX)!).items.map((i: MediaItem) => i.id)).toEqual(['v1']);
  });

  it.each([
    ['another version', JSON.stringify({ version: 2, items: [{ id: 'keep' }] })],
    ['items not a list', JSON.stringify({ version: 1, items: {} })],
    ['not JSON', '{"version": 1, "items": ['],
  ])('moves an index with %s aside instead of writing over it', async (_name, text) => {
    const shell = fakeShell({ [INDEX]: text });
    useShell(shell, { native: true, fetch: okFetch('image/png'), now: 42 });
    expect(await listAllMedia()).toEqual([]);
    expect(shell.fs.get(`${DIR}/meta.unreadable-42.json`)).toBe(text);
    await persist(item('n1', '2026-01-01T00:00:00.000Z'));
    expect(shell.fs.get(`${DIR}/meta.unreadable-42.json`)).toBe(text);
    expect(JSON.parse(shell.fs.get(INDEX)!).items.map((i: MediaItem) => i.id)).toEqual(['n1']);
  });

  it('a missing index is simply an empty library; a failed write reaches the caller', async () => {
    const shell = fakeShell({}, { failRename: true });
    useShell(shell, { native: true, fetch: okFetch('image/png') });
    expect(await listAllMedia()).toEqual([]);
    expect([...shell.fs.keys()].some((k) => k.includes('unreadable'))).toBe(false);
    await expect(persist(item('x', '2026'))).rejects.toBe('rename refused');
  });

  it('outside the native shell nothing touches the disk', async () => {
    const shell = fakeShell();
    useShell(shell, { native: false });
    await persist(item('a', '1'));
    await persist(item('a', '2', { prompt: 'again' }));
    expect((await listAllMedia()).map((i) => [i.id, i.prompt])).toEqual([['a', 'again']]);
    expect(shell.log).toEqual([]);
  });
});
