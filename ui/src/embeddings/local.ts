// On-device sentence embeddings (all-MiniLM-L6-v2, quantised) with Transformers.js.
// The runtime's WebAssembly ships inside the program and the model is read from the program's own
// origin under MODEL_BASE_PATH; nothing is ever fetched from a model hub or a CDN.
import { bridgeMemory, indexMissing, searchWith, type EmbedMemory, type IndexCounts } from './common';

export const LOCAL_ENABLED_KEY = 'velmo.memory.embed.local_enabled';
export const LOCAL_MODEL_ID = 'all-MiniLM-L6-v2';
export const MODEL_BASE_PATH = '/models/';
export const LOCAL_INPUT_MAX_CHARS = 4000;
export const MSG_MODEL_LOADED = 'Model loaded and cached';
export const MSG_MODEL_NOT_INSTALLED = 'on-device model not installed';
// Files of the model folder the loader reads; config.json doubles as the installed check.
export const MODEL_FILES = ['config.json', 'tokenizer.json', 'tokenizer_config.json', 'onnx/model_quantized.onnx'];

export interface LoadProgress {
  file: string;
  loaded: number;
  total: number;
}

export type Extractor = (
  text: string,
  opts: { pooling: 'mean'; normalize: boolean },
) => Promise<{ data: ArrayLike<number> }>;

export interface LocalEmbedDeps {
  memory?: EmbedMemory;
}

// ---- switch --------------------------------------------------------------------------------------

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function isLocalEmbedEnabled(): boolean {
  try {
    return storage()?.getItem(LOCAL_ENABLED_KEY) === '1';
  } catch {
    return false;
  }
}

export function setLocalEmbedEnabled(on: boolean): void {
  try {
    storage()?.setItem(LOCAL_ENABLED_KEY, on ? '1' : '0');
  } catch {
    // A storage that refuses keeps the previous choice.
  }
}

// ---- loader --------------------------------------------------------------------------------------

export class ModelNotInstalledError extends Error {
  constructor() {
    super(MSG_MODEL_NOT_INSTALLED);
  }
}

// Makes the pipeline, loading Transformers.js on demand.
type PipelineFactory = (onProgress: (p: LoadProgress) => void) => Promise<Extractor>;

const modelOrigin = (): string => globalThis.location?.origin ?? '';

// The page's origin answers unknown paths with the main page, so "installed" means config.json
// comes back as JSON, not merely with a 200.
async function modelInstalled(doFetch: typeof fetch): Promise<boolean> {
  try {
    const res = await doFetch(`${modelOrigin()}${MODEL_BASE_PATH}${LOCAL_MODEL_ID}/config.json`);
    if (!res.ok) return false;
    const v: unknown = await res.json();
    return !!v && typeof v === 'object';
  } catch {
    return false;
  }
}

const factory: PipelineFactory = async (onProgress) => {
  if (!(await modelInstalled(fetch))) throw new ModelNotInstalledError();
  // The plain WebAssembly build of the runtime does not carry its loader module; both files ship
  // as assets of their own and are named explicitly, or the runtime would look for the loader next
  // to the script that imported it.
  const [{ pipeline, env }, { default: wasmUrl }, { default: glueUrl }] = await Promise.all([
    import('@huggingface/transformers'),
    import('../../node_modules/onnxruntime-web/dist/ort-wasm-simd-threaded.wasm?url'),
    import('../../node_modules/onnxruntime-web/dist/ort-wasm-simd-threaded.mjs?url'),
  ]);
  env.allowRemoteModels = false;
  env.allowLocalModels = true;
  env.localModelPath = MODEL_BASE_PATH;
  env.useBrowserCache = false;
  const wasm = env.backends.onnx.wasm;
  if (wasm) {
    const base = modelOrigin() || undefined;
    wasm.wasmPaths = { wasm: new URL(wasmUrl, base).href, mjs: new URL(glueUrl, base).href };
    // Worker threads would load the runtime glue from a separate URL; one thread needs none.
    wasm.numThreads = 1;
    wasm.proxy = false;
  }
  const extractor = await pipeline('feature-extraction', LOCAL_MODEL_ID, {
    dtype: 'q8',
    device: 'wasm',
    progress_callback: (p: unknown) => {
      const r = p as { file?: string; loaded?: number; total?: number; status?: string };
      if (r && r.status === 'progress') onProgress({ file: String(r.file ?? ''), loaded: Number(r.loaded ?? 0), total: Number(r.total ?? 0) });
    },
  });
  return extractor as unknown as Extractor;
};

let loaded: Extractor | null = null;
let inFlight: Promise<Extractor> | null = null;
let progress: LoadProgress | null = null;

export function getLoadProgress(): LoadProgress | null {
  return progress;
}

function loadModel(): Promise<Extractor> {
  if (loaded) return Promise.resolve(loaded);
  if (inFlight) return inFlight;
  const p = (async () => {
    try {
      const ex = await factory((pr) => {
        progress = pr;
      });
      loaded = ex;
      return ex;
    } finally {
      progress = null;
      inFlight = null;
    }
  })();
  inFlight = p;
  return p;
}

export async function warmup(): Promise<{ ok: boolean; msg: string }> {
  try {
    await loadModel();
    return { ok: true, msg: MSG_MODEL_LOADED };
  } catch (e) {
    return { ok: false, msg: e instanceof Error ? e.message : String(e) };
  }
}

export async function embedLocal(text: string): Promise<number[] | null> {
  try {
    const ex = await loadModel();
    const out = await ex(text.slice(0, LOCAL_INPUT_MAX_CHARS), { pooling: 'mean', normalize: true });
    const v = Array.from(out.data, Number);
    return v.length > 0 ? v : null;
  } catch {
    return null;
  }
}

export async function runLocalEmbedIndexer(limit = 20, deps: LocalEmbedDeps = {}): Promise<IndexCounts> {
  const counts: IndexCounts = { indexed: 0, skipped: 0 };
  try {
    await indexMissing(deps.memory ?? bridgeMemory(), limit, embedLocal, counts);
  } catch {
    // The counts reached so far are the answer.
  }
  return counts;
}

export async function semanticSearchLocal(query: string, k = 8, deps: LocalEmbedDeps = {}): Promise<unknown[]> {
  return searchWith(deps.memory ?? bridgeMemory(), embedLocal, query, k);
}
