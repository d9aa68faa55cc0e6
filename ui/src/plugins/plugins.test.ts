import { beforeEach, describe, expect, it, vi } from 'vitest';

import {
  collectPluginSystemPrompt,
  collectPluginToolSchemas,
  disablePlugin,
  enabledPlugins,
  enablePlugin,
  getPlugin,
  hasCapability,
  installPlugin,
  listPlugins,
  STORAGE_KEY,
  toUtf8Bytes,
  uninstallPlugin,
  validateManifest,
  verifyPluginManifestSignature,
} from './index';

// The registry as stored (JSON.parse keeps a "__proto__" key as a key of its own).
const storedRegistry = (): { installed: Record<string, unknown> } => JSON.parse(localStorage.getItem(STORAGE_KEY) ?? '{}');

const bridge = vi.hoisted(() => ({ invoke: vi.fn() }));
vi.mock('../bridge', async (original) => ({ ...(await original<typeof import('../bridge')>()), invoke: bridge.invoke }));

const tool = (name: string, over: Record<string, unknown> = {}) => ({
  type: 'function',
  function: { name, description: `does ${name}` },
  runtime: 'http',
  ...over,
});

const manifest = (over: Record<string, unknown> = {}) => ({
  id: 'acme.notes',
  name: 'Notes',
  version: '1.0.0',
  description: 'Takes notes',
  author: 'Acme',
  capabilities: ['clipboard'],
  ...over,
});

beforeEach(() => localStorage.clear());

describe('manifest validation', () => {
  it.each([
    ['id of one letter', { id: 'a' }, ['id "a" must match ^[a-z][a-z0-9._-]{1,63}$']],
    ['id ab', { id: 'ab' }, []],
    ['id with a digit first', { id: '1ab' }, ['id "1ab" must match ^[a-z][a-z0-9._-]{1,63}$']],
    ['id with upper case', { id: 'aB' }, ['id "aB" must match ^[a-z][a-z0-9._-]{1,63}$']],
    ['id of 64', { id: 'a'.repeat(64) }, []],
    ['id of 65', { id: 'a'.repeat(65) }, [`id "${'a'.repeat(65)}" must match ^[a-z][a-z0-9._-]{1,63}$`]],
    ['version 1.2', { version: '1.2' }, ['version "1.2" must be semver (1.2.3 or 1.2.3-beta)']],
    ['version 1.2.3-beta.1', { version: '1.2.3-beta.1' }, []],
    ['version 1.2.3+build', { version: '1.2.3+build' }, ['version "1.2.3+build" must be semver (1.2.3 or 1.2.3-beta)']],
    ['blank name, missing author', { name: '  ', author: undefined }, [
      'missing or invalid name (must be string)',
      'missing or invalid author (must be string)',
    ]],
    ['capabilities not a list', { capabilities: 'clipboard' }, ['capabilities must be an array']],
    ['unknown and bad entries', { capabilities: ['filesystem', 'filesystem', '', 7] }, [
      'unknown capability "filesystem"',
      'capability entry must be non-empty string, got ""',
      'capability entry must be non-empty string, got 7',
    ]],
    ['tools not a list', { tools: {} }, ['tools must be an array']],
    ['bad optional members', { system_prompt: 1, providers: 'x', endpoints: null, min_velmo_version: 2 }, [
      'system_prompt must be a string',
      'providers must be an array of strings',
      'endpoints must be an object',
      'min_velmo_version must be a string',
    ]],
  ])('%s', (_n, over, errors) => {
    expect(validateManifest(manifest(over)).errors).toEqual(errors);
  });

  it.each([
    ['not an object', 'x', ['tool entry must be an object']],
    ['wrong type, no function', { type: 'fn', runtime: 'http' }, ['tool.type must be "function"', 'tool.function is required']],
    ['reserved run_command', tool('run_command'), ['tool name "run_command" is reserved by the built-in toolset']],
    ['reserved orvu_ui_click', tool('orvu_ui_click'), ['tool name "orvu_ui_click" is reserved by the built-in toolset']],
    ['missing name', { type: 'function', function: { description: 'd' }, runtime: 'http' }, [
      'tool name "undefined" must match ^[a-zA-Z_][a-zA-Z0-9_-]{0,63}$',
    ]],
    ['blank description', tool('t', { function: { name: 't', description: ' ' } }), ['tool "t" must have a non-empty description']],
    ['builtin:web_fetch', tool('t', { runtime: 'builtin:web_fetch' }), []],
    ['builtin:Web', tool('t', { runtime: 'builtin:Web' }), ['tool "t" has invalid runtime "builtin:Web"']],
    ['https', tool('t', { runtime: 'https' }), ['tool "t" has invalid runtime "https"']],
    ['local:thing', tool('t', { runtime: 'local:thing' }), [
      'tool "t" uses runtime "local:*" which is not yet implemented — use "builtin:*" or "http" instead',
    ]],
    ['no runtime', tool('t', { runtime: '' }), ['tool "t" needs a runtime']],
    ['need under network:*', tool('t', { needs: ['network:api'] }), []],
    ['undeclared need', tool('t', { needs: ['shell:git'] }), [
      `tool "t" needs "shell:git" but plugin doesn't declare it in capabilities`,
    ]],
    ['needs not a list', tool('t', { needs: 'x' }), ['tool "t".needs must be an array']],
    ['need not a text', tool('t', { needs: [1] }), ['tool "t".needs entries must be strings']],
  ])('tool: %s', (_n, t, errors) => {
    const r = validateManifest(manifest({ capabilities: ['network:*', 'clipboard'], tools: [t] }));
    expect(r.errors).toEqual(errors);
  });

  it('keeps known members in order, normalises tools and drops duplicates', () => {
    const r = validateManifest(
      manifest({
        capabilities: ['network:*', 'network:*', 'shell:git'],
        tools: [tool('a'), tool('b', { needs: ['network:x'] })],
        homepage: 5,
        license: 'MIT',
        providers: ['openai', 3],
        endpoints: [],
        extra: 'dropped',
      }),
    );
    expect(r.errors).toEqual([]);
    expect(Object.keys(r.manifest!)).toEqual([
      'id', 'name', 'version', 'description', 'author', 'license', 'capabilities', 'tools', 'providers', 'endpoints',
    ]);
    expect(r.manifest!.capabilities).toEqual(['network:*', 'shell:git']);
    expect(r.manifest!.providers).toEqual(['openai']);
    expect(r.manifest!.tools[0]).toEqual({
      type: 'function',
      function: { name: 'a', description: 'does a', parameters: { type: 'object', properties: {} } },
      runtime: 'http',
    });
    expect(r.manifest!.tools[1].needs).toEqual(['network:x']);
    expect(validateManifest(manifest({ tools: [tool('a'), tool('a')] })).errors).toEqual([
      'duplicate tool name "a" in same manifest',
    ]);
    expect(validateManifest([]).errors).toEqual(['manifest must be a JSON object']);
  });
});

describe('registry', () => {
  it('needs a signature or the developer flag', () => {
    expect(installPlugin(manifest())).toEqual({
      ok: false,
      errors: [
        'plugin "acme.notes" is unsigned. Signed plugins only, unless installed with the explicit "developer unsigned" flag (Settings → Plugins → Advanced).',
      ],
    });
    expect(localStorage.getItem(STORAGE_KEY)).toBeNull();
    expect(installPlugin(manifest(), { devUnsigned: true, nowMs: 5999 })).toMatchObject({
      ok: true,
      plugin: { enabled: false, installed_at_unix: 5, source: 'local', granted_capabilities: [] },
    });
  });

  it('upgrades: same version refused; another version disables, keeps first time, grants kept or emptied', () => {
    const signed = { signatureVerified: true };
    installPlugin(manifest({ capabilities: ['clipboard', 'notifications'] }), { ...signed, nowMs: 100_000 });
    enablePlugin('acme.notes', ['clipboard', 'notifications']);
    expect(installPlugin(manifest(), signed).errors).toEqual(['plugin "acme.notes" version 1.0.0 is already installed']);

    const up = installPlugin(manifest({ version: '1.1.0', capabilities: ['clipboard'] }), { ...signed, nowMs: 900_000 });
    expect(up).toMatchObject({ ok: true, plugin: { enabled: false, installed_at_unix: 100, granted_capabilities: ['clipboard'] } });

    const up2 = installPlugin(manifest({ version: '1.2.0', capabilities: ['clipboard', 'read_file'] }), signed);
    expect(up2).toMatchObject({ ok: true, plugin: { granted_capabilities: [] } });
    // Downgrades replace too.
    expect(installPlugin(manifest({ version: '0.9.0' }), signed).ok).toBe(true);
  });

  it('refuses a tool name another plugin registered, leaving the registry as it was', () => {
    installPlugin(manifest({ tools: [tool('take_note')] }), { devUnsigned: true });
    const before = localStorage.getItem(STORAGE_KEY);
    expect(installPlugin(manifest({ id: 'other.notes', tools: [tool('take_note')] }), { devUnsigned: true }).errors).toEqual([
      'tool name "take_note" is already registered by plugin "acme.notes" (v1.0.0). Uninstall the other plugin or rename this one\'s tool.',
    ]);
    expect(localStorage.getItem(STORAGE_KEY)).toBe(before);
  });

  it('grants only exact declared capabilities; wildcards admit narrower checks', () => {
    installPlugin(manifest({ capabilities: ['clipboard', 'network:*'] }), { devUnsigned: true });
    const rec = enablePlugin('acme.notes', ['clipboard', 'network:api', 'clipboard'])!;
    expect(rec.granted_capabilities).toEqual(['clipboard', 'clipboard']);
    expect(hasCapability(rec, 'network:api')).toBe(false);
    const rec2 = enablePlugin('acme.notes', ['network:*'])!;
    expect(hasCapability(rec2, 'network:api')).toBe(true);
    const off = disablePlugin('acme.notes')!;
    expect(off.granted_capabilities).toEqual(['network:*']);
    expect(hasCapability(off, 'network:api')).toBe(false);
    expect(enablePlugin('nope', [])).toBeNull();
    expect(uninstallPlugin('acme.notes')).toBe(true);
    expect(uninstallPlugin('acme.notes')).toBe(false);
    expect(getPlugin('acme.notes')).toBeNull();
  });

  it.each(['{oops', '[]', '{"installed":[]}', '{"installed":null}', '""'])('reads %s as an empty registry', (text) => {
    localStorage.setItem(STORAGE_KEY, text);
    expect(listPlugins()).toEqual([]);
    expect(installPlugin(manifest(), { devUnsigned: true }).ok).toBe(true);
    expect(Object.keys(storedRegistry().installed)).toEqual(['acme.notes']);
  });

  // Ids that are names of every object's members find nothing until a plugin of that id exists.
  it('keeps ids such as constructor apart from inherited members', () => {
    const signed = { signatureVerified: true };
    expect(getPlugin('constructor')).toBeNull();
    expect(disablePlugin('constructor')).toBeNull();
    expect(enablePlugin('constructor', [])).toBeNull();
    expect(uninstallPlugin('constructor')).toBe(false);
    expect(localStorage.getItem(STORAGE_KEY)).toBeNull();

    expect(installPlugin(manifest({ id: 'constructor' }), { ...signed, nowMs: 7_000 })).toMatchObject({
      ok: true,
      plugin: { installed_at_unix: 7, granted_capabilities: [] },
    });
    const up = installPlugin(manifest({ id: 'constructor', version: '1.1.0' }), { ...signed, nowMs: 9_000 });
    expect(up).toMatchObject({ ok: true, plugin: { installed_at_unix: 7 } });
    expect(disablePlugin('constructor')).toMatchObject({ enabled: false, manifest: { id: 'constructor' } });
    expect(listPlugins().map((r) => r.manifest.id)).toEqual(['constructor']);
    expect(uninstallPlugin('constructor')).toBe(true);
    expect(getPlugin('constructor')).toBeNull();
  });

  it('keeps a stored __proto__ entry as data', () => {
    localStorage.setItem(STORAGE_KEY, '{"installed":{"__proto__":{"enabled":true}}}');
    installPlugin(manifest(), { devUnsigned: true });
    // Stored as a key of its own: read into a plain object it would have become its prototype.
    expect(Object.keys(storedRegistry().installed)).toEqual(['__proto__', 'acme.notes']);
    expect(getPlugin('acme.notes')?.manifest.id).toBe('acme.notes');
  });

  it('survives a storage that refuses writes', () => {
    const orig = Storage.prototype.setItem;
    Storage.prototype.setItem = () => {
      throw new DOMException('quota', 'QuotaExceededError');
    };
    try {
      expect(installPlugin(manifest(), { devUnsigned: true }).ok).toBe(true);
      expect(listPlugins()).toEqual([]);
    } finally {
      Storage.prototype.setItem = orig;
    }
  });
});

describe('what the model is offered', () => {
  it('orders by install time and filters tools by grants; prompt blocks ignore grants', () => {
    installPlugin(
      manifest({ id: 'late.one', name: 'Late', capabilities: ['network:*'], system_prompt: '  Be late.  ', tools: [tool('late_t')] }),
      { devUnsigned: true, nowMs: 100_000 },
    );
    installPlugin(
      manifest({
        id: 'early.one',
        name: 'Early',
        capabilities: ['network:*'],
        system_prompt: 'Be early.',
        tools: [tool('early_net', { needs: ['network:api'] }), tool('early_plain')],
      }),
      { devUnsigned: true, nowMs: 50_000 },
    );
    installPlugin(manifest({ id: 'blank.one', system_prompt: ' \n ' }), { devUnsigned: true, nowMs: 1_000 });
    expect(collectPluginSystemPrompt()).toBe('');
    enablePlugin('late.one', []);
    enablePlugin('early.one', ['network:api']);
    enablePlugin('blank.one', []);
    expect(enabledPlugins().map((r) => r.manifest.id)).toEqual(['blank.one', 'early.one', 'late.one']);
    expect(collectPluginToolSchemas().map((t) => t.function.name)).toEqual(['early_plain', 'late_t']);
    expect(collectPluginSystemPrompt()).toBe('## Plugin: Early (early.one)\nBe early.\n\n## Plugin: Late (late.one)\nBe late.');
    enablePlugin('early.one', ['network:*']);
    expect(collectPluginToolSchemas().map((t) => t.function.name)).toEqual(['early_net', 'early_plain', 'late_t']);
    expect(collectPluginToolSchemas()[0]).toMatchObject({ runtime: 'http', needs: ['network:api'] });
  });
});

describe('signature check', () => {
  it('sends the bytes and signature and turns every failure into false', async () => {
    const calls: unknown[] = [];
    bridge.invoke.mockImplementation(async (cmd: string, args: { signature?: string }) => {
      calls.push([cmd, args]);
      if (args.signature === 'good') return true;
      if (args.signature === 'weird') return 'yes';
      throw 'signature verify failed: bad';
    });
    expect(toUtf8Bytes('é')).toEqual([0xc3, 0xa9]);
    expect(await verifyPluginManifestSignature(new Uint8Array([1, 2]), 'good')).toBe(true);
    expect(await verifyPluginManifestSignature([1], 'weird')).toBe(false);
    expect(await verifyPluginManifestSignature([1], 'bad')).toBe(false);
    expect(calls[0]).toEqual(['plugin_verify_manifest', { manifestBytes: [1, 2], signature: 'good' }]);
    bridge.invoke.mockReset();
  });
});
