// Generated images and videos, downloaded into the application's local data folder and listed in
// one index file. The index is replaced through a temporary file and a rename, and an index that
// cannot be read is moved aside first, so a bad read never turns into a lost library.
import { convertFileSrc, invoke, isNativeShell } from '../bridge';

export interface MediaItem {
  id: string;
  kind: 'image' | 'video';
  created_at: string;
  prompt: string;
  model: string;
  provider: string;
  cost_usd: number;
  image_count?: number;
  duration_s?: number;
  session_id: string;
  project_id: string | null;
  remote_url: string;
  poster_url?: string;
  local_path?: string;
}

export interface MediaLibraryFile {
  version: 1;
  items: MediaItem[];
}

export const MEDIA_CAP = 2000;
export const INDEX_NAME = 'meta.json';
export const MEDIA_SUBDIR = 'velmo-agent/media';
export const APP_LOCAL_DATA_DIR = 15;
export const DOWNLOAD_FAILED_PREFIX = 'download failed: ';

// ---- pure helpers -----------------------------------------------------------------------------

export const separatorOf = (base: string): string => (base.includes('\\') ? '\\' : '/');

export function mediaFolder(base: string): string {
  const sep = separatorOf(base);
  const trimmed = base.replace(/[\\/]+$/, '');
  return trimmed + sep + MEDIA_SUBDIR.split('/').join(sep);
}

export function imageExtension(contentType: string | null): string {
  const t = (contentType ?? '').toLowerCase();
  for (const ext of ['png', 'webp', 'gif']) if (t.includes(ext)) return ext;
  return 'jpg';
}

// The file path inside an asset URL, or null when the URL is not one.
export function assetUrlToPath(url: string): string | null {
  const m = /^asset:\/\/[^/]*\/(.*)$/.exec(url);
  if (!m) return null;
  try {
    return decodeURIComponent(m[1]);
  } catch {
    return null;
  }
}

export function applyCap(items: MediaItem[], cap = MEDIA_CAP): MediaItem[] {
  if (items.length <= cap) return items;
  const sorted = [...items].sort((a, b) => (a.created_at < b.created_at ? -1 : a.created_at > b.created_at ? 1 : 0));
  return sorted.slice(sorted.length - cap);
}

export function upsertItem(items: MediaItem[], item: MediaItem): MediaItem[] {
  const i = items.findIndex((x) => x.id === item.id);
  if (i < 0) return applyCap([...items, item]);
  const next = [...items];
  next[i] = item;
  return next;
}

// A library read from text, or null when the text is not a version-1 library.
export function parseLibrary(text: string): MediaLibraryFile | null {
  try {
    const v = JSON.parse(text) as { version?: unknown; items?: unknown };
    if (v && typeof v === 'object' && v.version === 1 && Array.isArray(v.items)) return v as MediaLibraryFile;
  } catch {
    // not JSON
  }
  return null;
}

export interface ImageReply {
  urls: string[];
  msgId: string;
  prompt: string;
  model: string;
  provider: string;
  costUsd: number;
  sessionId: string;
  projectId?: string | null;
}
export interface VideoReply {
  url: string;
  msgId: string;
  prompt: string;
  model: string;
  provider: string;
  costUsd: number;
  durationS: number;
  sessionId: string;
  projectId?: string | null;
  posterUrl: string;
}

export function buildImageItemsFromResponse(r: ImageReply, now = Date.now()): MediaItem[] {
  const n = Math.max(r.urls.length, 1);
  const created = new Date(now).toISOString();
  return r.urls.map((url, i) => ({
    id: r.urls.length > 1 ? `${r.msgId}#${i}` : r.msgId,
    kind: 'image',
    created_at: created,
    prompt: r.prompt,
    model: r.model,
    provider: r.provider,
    cost_usd: r.costUsd / n,
    image_count: 1,
    session_id: r.sessionId,
    project_id: r.projectId ?? null,
    remote_url: url,
  }));
}

export function buildVideoItemFromResponse(r: VideoReply, now = Date.now()): MediaItem {
  return {
    id: r.msgId,
    kind: 'video',
    created_at: new Date(now).toISOString(),
    prompt: r.prompt,
    model: r.model,
    provider: r.provider,
    cost_usd: r.costUsd,
    duration_s: r.durationS,
    session_id: r.sessionId,
    project_id: r.projectId ?? null,
    remote_url: r.url,
    poster_url: r.posterUrl,
  };
}

// ---- disk -------------------------------------------------------------------------------------

let cache: MediaLibraryFile | null = null;
let folderCache: string | null = null;

async function folder(): Promise<string> {
  const base = (await invoke('plugin:path|resolve_directory', { directory: APP_LOCAL_DATA_DIR })) as string;
  folderCache = mediaFolder(String(base));
  return folderCache;
}

async function mkdirs(path: string): Promise<void> {
  try {
    await invoke('plugin:fs|mkdir', { path, options: { recursive: true } });
  } catch {
    // a failure shows up at the write that needs the folder
  }
}

async function load(): Promise<MediaLibraryFile> {
  if (cache) return cache;
  if (!isNativeShell()) {
    cache = { version: 1, items: [] };
    return cache;
  }
  const dir = await folder();
  await mkdirs(dir);
  const sep = separatorOf(dir);
  const index = dir + sep + INDEX_NAME;
  let text: string | null = null;
  let exists = true;
  try {
    text = String(await invoke('plugin:fs|read_text_file', { path: index }));
  } catch {
    try {
      exists = Boolean(await invoke('plugin:fs|exists', { path: index }));
    } catch {
      exists = true; // cannot tell: treat as present so it is kept
    }
  }
  const parsed = text === null ? null : parseLibrary(text);
  if (!parsed && exists) {
    // Keep the unreadable index for the user instead of writing over it.
    try {
      await invoke('plugin:fs|rename', { oldPath: index, newPath: `${dir}${sep}meta.unreadable-${Date.now()}.json` });
    } catch {
      // nothing more we can do; the next write still goes through a temporary file
    }
  }
  cache = parsed ?? { version: 1, items: [] };
  return cache;
}

async function save(lib: MediaLibraryFile): Promise<void> {
  cache = lib;
  if (!isNativeShell()) return;
  const dir = folderCache ?? (await folder());
  await mkdirs(dir);
  const sep = separatorOf(dir);
  const index = dir + sep + INDEX_NAME;
  const tmp = `${index}.tmp`;
  await invoke('plugin:fs|write_text_file', { path: tmp, data: JSON.stringify(lib, null, 2) });
  await invoke('plugin:fs|rename', { oldPath: tmp, newPath: index });
}

async function download(item: MediaItem): Promise<string> {
  const dir = folderCache ?? (await folder());
  const sep = separatorOf(dir);
  const sub = dir + sep + (item.kind === 'video' ? 'videos' : 'images');
  await mkdirs(sub);
  const res = await fetch(item.remote_url);
  if (!res.ok) throw new Error(DOWNLOAD_FAILED_PREFIX + res.status);
  const ext = item.kind === 'video' ? 'mp4' : imageExtension(res.headers.get('content-type'));
  const path = `${sub}${sep}${item.id}.${ext}`;
  const bytes = Array.from(new Uint8Array(await res.arrayBuffer()));
  try {
    await invoke('plugin:fs|write_file', { path, data: bytes });
  } catch {
    await invoke('plugin:fs|write_file', { path, options: { contents: bytes } });
  }
  return convertFileSrc(path);
}

export async function persist(item: MediaItem): Promise<MediaItem> {
  const copy: MediaItem = { ...item };
  if (isNativeShell()) {
    try {
      copy.local_path = await download(copy);
    } catch {
      delete copy.local_path;
    }
  }
  const lib = await load();
  await save({ version: 1, items: upsertItem(lib.items, copy) });
  return copy;
}

export async function listAllMedia(): Promise<MediaItem[]> {
  const lib = await load();
  return [...lib.items].sort((a, b) => (a.created_at < b.created_at ? 1 : a.created_at > b.created_at ? -1 : 0));
}

export async function getMediaById(id: string): Promise<MediaItem | null> {
  return (await load()).items.find((x) => x.id === id) ?? null;
}

export async function resolveLocal(id: string): Promise<string | null> {
  return (await getMediaById(id))?.local_path ?? null;
}

export async function removeMedia(id: string): Promise<void> {
  const lib = await load();
  const gone = lib.items.find((x) => x.id === id);
  await save({ version: 1, items: lib.items.filter((x) => x.id !== id) });
  if (!isNativeShell() || !gone?.local_path) return;
  const path = assetUrlToPath(gone.local_path);
  if (path === null) return;
  try {
    await invoke('plugin:fs|remove', { path });
  } catch {
    // the file may already be gone
  }
}

export async function bulkRemove(ids: readonly string[]): Promise<void> {
  for (const id of ids) await removeMedia(id);
}

export function invalidateCache(): void {
  cache = null;
  folderCache = null;
}
