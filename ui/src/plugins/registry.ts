// Plugin manifests and the registry of installed plugins, kept in local storage.
// Every operation reads the stored registry afresh and writes it back whole.

export const STORAGE_KEY = 'velmo-plugin-registry-v1';

export const ID_PATTERN = '^[a-z][a-z0-9._-]{1,63}$';
export const TOOL_NAME_PATTERN = '^[a-zA-Z_][a-zA-Z0-9_-]{0,63}$';
const ID_RE = new RegExp(ID_PATTERN);
const VERSION_RE = /^\d+\.\d+\.\d+(-[0-9A-Za-z.-]+)?$/;
const TOOL_NAME_RE = new RegExp(TOOL_NAME_PATTERN);
const RUNTIME_RE = /^(?:http|builtin:[a-z_]+)$/;

export const KNOWN_CAPABILITIES: readonly string[] = [
  'read_file',
  'write_file',
  'ui:custom_render',
  'clipboard',
  'notifications',
  'network:*',
  'shell:*',
];

export const RESERVED_TOOL_NAMES: readonly string[] = [
  'done',
  'read_file',
  'write_file',
  'list_dir',
  'grep',
  'glob',
  'run_command',
  'edit_file',
  'apply_unified_diff',
  'ui_click',
  'ui_type',
  'ui_select',
  'ui_toggle',
  'ui_get_bounds',
  'orvu_ui_click',
  'orvu_ui_type',
  'orvu_ui_select',
  'orvu_ui_toggle',
];

const REQUIRED_TEXT_MEMBERS = ['id', 'name', 'version', 'description', 'author'] as const;

// Message texts; each is built in one place.
export const MSG = {
  notObject: 'manifest must be a JSON object',
  missing: (member: string) => `missing or invalid ${member} (must be string)`,
  badId: (id: string) => `id "${id}" must match ${ID_PATTERN}`,
  badVersion: (v: string) => `version "${v}" must be semver (1.2.3 or 1.2.3-beta)`,
  capsNotArray: 'capabilities must be an array',
  unknownCap: (c: string) => `unknown capability "${c}"`,
  badCapEntry: (e: unknown) => `capability entry must be non-empty string, got ${jsonText(e)}`,
  toolsNotArray: 'tools must be an array',
  duplicateTool: (n: string) => `duplicate tool name "${n}" in same manifest`,
  systemPrompt: 'system_prompt must be a string',
  providers: 'providers must be an array of strings',
  endpoints: 'endpoints must be an object',
  minVersion: 'min_velmo_version must be a string',
  toolNotObject: 'tool entry must be an object',
  toolType: 'tool.type must be "function"',
  toolFunction: 'tool.function is required',
  toolReserved: (n: string) => `tool name "${n}" is reserved by the built-in toolset`,
  toolName: (n: string) => `tool name "${n}" must match ${TOOL_NAME_PATTERN}`,
  toolDescription: (n: string) => `tool "${n}" must have a non-empty description`,
  toolLocalRuntime: (n: string) =>
    `tool "${n}" uses runtime "local:*" which is not yet implemented — use "builtin:*" or "http" instead`,
  toolBadRuntime: (n: string, r: string) => `tool "${n}" has invalid runtime "${r}"`,
  toolNoRuntime: (n: string) => `tool "${n}" needs a runtime`,
  toolNeedUndeclared: (n: string, need: string) =>
    `tool "${n}" needs "${need}" but plugin doesn't declare it in capabilities`,
  toolNeedNotText: (n: string) => `tool "${n}".needs entries must be strings`,
  toolNeedsNotArray: (n: string) => `tool "${n}".needs must be an array`,
  unsigned: (id: string) =>
    `plugin "${id}" is unsigned. Signed plugins only, unless installed with the explicit "developer unsigned" flag (Settings → Plugins → Advanced).`,
  alreadyInstalled: (id: string, version: string) => `plugin "${id}" version ${version} is already installed`,
  toolTaken: (name: string, otherId: string, otherVersion: string) =>
    `tool name "${name}" is already registered by plugin "${otherId}" (v${otherVersion}). Uninstall the other plugin or rename this one's tool.`,
};

function jsonText(v: unknown): string {
  const s = JSON.stringify(v);
  return s === undefined ? String(v) : s;
}

export interface PluginTool {
  type: 'function';
  function: { name: string; description: string; parameters: unknown };
  runtime: string;
  needs?: string[];
}

export interface PluginManifest {
  id: string;
  name: string;
  version: string;
  description: string;
  author: string;
  homepage?: string;
  license?: string;
  capabilities: string[];
  tools: PluginTool[];
  system_prompt?: string;
  providers?: string[];
  endpoints?: unknown;
  min_velmo_version?: string;
}

export interface PluginRecord {
  manifest: PluginManifest;
  enabled: boolean;
  installed_at_unix: number;
  source: string;
  granted_capabilities: string[];
}

export interface PluginRegistry {
  installed: Record<string, PluginRecord>;
}

type Obj = Record<string, unknown>;

const isObject = (v: unknown): v is Obj => typeof v === 'object' && v !== null;
const isText = (v: unknown): v is string => typeof v === 'string';
const isBlank = (s: string) => s.trim() === '';
const present = (o: Obj, k: string) => o[k] !== undefined;

export function isKnownCapability(cap: string): boolean {
  return KNOWN_CAPABILITIES.includes(cap) || cap.startsWith('network:') || cap.startsWith('shell:');
}

// Whether `need` is covered by the declared capabilities (wildcards of the two families count).
export function declaresCapability(caps: readonly string[], need: string): boolean {
  if (caps.includes(need)) return true;
  if (need.startsWith('network:') && caps.includes('network:*')) return true;
  if (need.startsWith('shell:') && caps.includes('shell:*')) return true;
  return false;
}

export function validateTool(entry: unknown, capabilities: readonly string[]): { errors: string[]; tool?: PluginTool } {
  if (!isObject(entry)) return { errors: [MSG.toolNotObject] };
  const errors: string[] = [];
  if (entry.type !== 'function') errors.push(MSG.toolType);
  const fn = entry.function;
  if (!isObject(fn)) {
    errors.push(MSG.toolFunction);
    return { errors };
  }
  const rawName = fn.name;
  const name = isText(rawName) ? rawName : 'undefined';
  if (!isText(rawName) || !TOOL_NAME_RE.test(rawName)) errors.push(MSG.toolName(name));
  else if (RESERVED_TOOL_NAMES.includes(rawName)) errors.push(MSG.toolReserved(name));
  if (!isText(fn.description) || isBlank(fn.description)) errors.push(MSG.toolDescription(name));
  const runtime = entry.runtime;
  if (!isText(runtime) || isBlank(runtime)) errors.push(MSG.toolNoRuntime(name));
  else if (runtime.startsWith('local:')) errors.push(MSG.toolLocalRuntime(name));
  else if (!RUNTIME_RE.test(runtime)) errors.push(MSG.toolBadRuntime(name, runtime));
  let needs: string[] | undefined;
  if (present(entry, 'needs')) {
    if (!Array.isArray(entry.needs)) errors.push(MSG.toolNeedsNotArray(name));
    else {
      needs = [];
      for (const need of entry.needs) {
        if (!isText(need)) errors.push(MSG.toolNeedNotText(name));
        else {
          if (!declaresCapability(capabilities, need)) errors.push(MSG.toolNeedUndeclared(name, need));
          needs.push(need);
        }
      }
    }
  }
  if (errors.length) return { errors };
  const parameters = fn.parameters === undefined || fn.parameters === null ? { type: 'object', properties: {} } : fn.parameters;
  const tool: PluginTool = {
    type: 'function',
    function: { name: rawName as string, description: fn.description as string, parameters },
    runtime: runtime as string,
  };
  if (needs) tool.needs = needs;
  return { errors, tool };
}

export function validateManifest(raw: unknown): { errors: string[]; manifest?: PluginManifest } {
  if (!isObject(raw) || Array.isArray(raw)) return { errors: [MSG.notObject] };
  const errors: string[] = [];
  for (const m of REQUIRED_TEXT_MEMBERS) {
    const v = raw[m];
    if (!isText(v) || isBlank(v)) errors.push(MSG.missing(m));
  }
  if (isText(raw.id) && !ID_RE.test(raw.id)) errors.push(MSG.badId(raw.id));
  if (isText(raw.version) && !VERSION_RE.test(raw.version)) errors.push(MSG.badVersion(raw.version));

  let capsIn: unknown[] = [];
  if (Array.isArray(raw.capabilities)) capsIn = raw.capabilities;
  else errors.push(MSG.capsNotArray);
  const seen = new Set<string>();
  const capabilities: string[] = [];
  for (const c of capsIn) {
    if (isText(c) && !isBlank(c)) {
      if (seen.has(c)) continue;
      seen.add(c);
      if (isKnownCapability(c)) capabilities.push(c);
      else errors.push(MSG.unknownCap(c));
    } else errors.push(MSG.badCapEntry(c));
  }

  const tools: PluginTool[] = [];
  if (present(raw, 'tools')) {
    if (!Array.isArray(raw.tools)) errors.push(MSG.toolsNotArray);
    else {
      const names = new Set<string>();
      for (const entry of raw.tools) {
        const r = validateTool(entry, capabilities);
        if (r.errors.length || !r.tool) {
          errors.push(...r.errors);
          continue;
        }
        const n = r.tool.function.name;
        if (names.has(n)) {
          errors.push(MSG.duplicateTool(n));
          continue;
        }
        names.add(n);
        tools.push(r.tool);
      }
    }
  }

  if (present(raw, 'system_prompt') && !isText(raw.system_prompt)) errors.push(MSG.systemPrompt);
  if (present(raw, 'providers') && !Array.isArray(raw.providers)) errors.push(MSG.providers);
  if (present(raw, 'endpoints') && !isObject(raw.endpoints)) errors.push(MSG.endpoints);
  if (present(raw, 'min_velmo_version') && !isText(raw.min_velmo_version)) errors.push(MSG.minVersion);
  if (errors.length) return { errors };

  // Members in their documented order; optional ones only when given.
  const manifest = {
    id: raw.id,
    name: raw.name,
    version: raw.version,
    description: raw.description,
    author: raw.author,
  } as PluginManifest;
  if (isText(raw.homepage)) manifest.homepage = raw.homepage;
  if (isText(raw.license)) manifest.license = raw.license;
  manifest.capabilities = capabilities;
  manifest.tools = tools;
  if (present(raw, 'system_prompt')) manifest.system_prompt = raw.system_prompt as string;
  if (present(raw, 'providers')) manifest.providers = (raw.providers as unknown[]).filter(isText);
  if (present(raw, 'endpoints')) manifest.endpoints = raw.endpoints;
  if (present(raw, 'min_velmo_version')) manifest.min_velmo_version = raw.min_velmo_version as string;
  return { errors, manifest };
}

// ---- storage -------------------------------------------------------------------------------------

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

// The installed records by id, in a map without a prototype: an id such as "constructor" must
// find a stored record or nothing, never a member every object inherits.
function emptyInstalled(): Record<string, PluginRecord> {
  return Object.create(null) as Record<string, PluginRecord>;
}

function _readBlob(): PluginRegistry {
  try {
    const text = storage()?.getItem(STORAGE_KEY);
    if (!text) return { installed: emptyInstalled() };
    const v: unknown = JSON.parse(text);
    if (!isObject(v) || !isObject(v.installed) || Array.isArray(v.installed)) return { installed: emptyInstalled() };
    const installed = emptyInstalled();
    for (const [id, rec] of Object.entries(v.installed)) installed[id] = rec as PluginRecord;
    return { installed };
  } catch {
    return { installed: emptyInstalled() };
  }
}

function _writeBlob(reg: PluginRegistry): void {
  try {
    storage()?.setItem(STORAGE_KEY, JSON.stringify(reg));
  } catch {
    // Storage refused (quota or disabled): the change is lost, as documented.
  }
}

function _preserveGrantsOnUpgrade(prevGrants: readonly string[], prev: PluginManifest, next: PluginManifest): string[] {
  const prevCaps = Array.isArray(prev?.capabilities) ? prev.capabilities : [];
  if (next.capabilities.some((c) => !prevCaps.includes(c))) return [];
  return (Array.isArray(prevGrants) ? prevGrants : []).filter((g) => next.capabilities.includes(g));
}

// ---- operations ----------------------------------------------------------------------------------

export interface InstallOptions {
  signatureVerified?: boolean;
  devUnsigned?: boolean;
  source?: string;
  nowMs?: number;
}

export type InstallResult = { ok: true; plugin: PluginRecord; errors: [] } | { ok: false; errors: string[] };

export function installPlugin(rawManifest: unknown, options: InstallOptions = {}): InstallResult {
  const v = validateManifest(rawManifest);
  if (v.errors.length || !v.manifest) return { ok: false, errors: v.errors };
  const manifest = v.manifest;
  if (options.signatureVerified !== true && options.devUnsigned !== true) {
    return { ok: false, errors: [MSG.unsigned(manifest.id)] };
  }
  const reg = _readBlob();
  const prev = reg.installed[manifest.id];
  if (prev && prev.manifest?.version === manifest.version) {
    return { ok: false, errors: [MSG.alreadyInstalled(manifest.id, manifest.version)] };
  }
  if (manifest.tools.length) {
    const newNames = new Set(manifest.tools.map((t) => t.function.name));
    for (const [otherId, rec] of Object.entries(reg.installed)) {
      if (otherId === manifest.id) continue;
      for (const t of rec?.manifest?.tools ?? []) {
        const n = t?.function?.name;
        if (typeof n === 'string' && newNames.has(n)) {
          return { ok: false, errors: [MSG.toolTaken(n, otherId, String(rec.manifest.version))] };
        }
      }
    }
  }
  const nowMs = typeof options.nowMs === 'number' ? options.nowMs : Date.now();
  const record: PluginRecord = {
    manifest,
    enabled: false,
    installed_at_unix: prev ? prev.installed_at_unix : Math.floor(nowMs / 1000),
    source: typeof options.source === 'string' && options.source !== '' ? options.source : 'local',
    granted_capabilities: prev ? _preserveGrantsOnUpgrade(prev.granted_capabilities, prev.manifest, manifest) : [],
  };
  reg.installed[manifest.id] = record;
  _writeBlob(reg);
  return { ok: true, plugin: record, errors: [] };
}

function update(id: string, change: (rec: PluginRecord) => PluginRecord): PluginRecord | null {
  const reg = _readBlob();
  const rec = reg.installed[id];
  if (!rec) return null;
  const next = change(rec);
  reg.installed[id] = next;
  _writeBlob(reg);
  return next;
}

export function enablePlugin(id: string, granted: readonly string[]): PluginRecord | null {
  return update(id, (rec) => ({
    ...rec,
    enabled: true,
    // Exact matches only: a wildcard in the manifest does not admit a narrower grant.
    granted_capabilities: granted.filter((g) => rec.manifest.capabilities.includes(g)),
  }));
}

export function disablePlugin(id: string): PluginRecord | null {
  return update(id, (rec) => ({ ...rec, enabled: false }));
}

export function uninstallPlugin(id: string): boolean {
  const reg = _readBlob();
  if (!(id in reg.installed)) return false;
  delete reg.installed[id];
  _writeBlob(reg);
  return true;
}

export function listPlugins(): PluginRecord[] {
  return Object.values(_readBlob().installed);
}

export function enabledPlugins(): PluginRecord[] {
  // Array.prototype.sort is stable, so equal times keep the stored order.
  return listPlugins()
    .filter((r) => r.enabled)
    .sort((a, b) => a.installed_at_unix - b.installed_at_unix);
}

export function getPlugin(id: string): PluginRecord | null {
  const reg = _readBlob();
  return reg.installed[id] ?? null;
}

export function hasCapability(rec: PluginRecord, cap: string): boolean {
  if (!rec.enabled) return false;
  return declaresCapability(rec.granted_capabilities, cap);
}
