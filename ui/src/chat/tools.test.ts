import { describe, expect, test } from 'vitest';

import { DEFAULT_SETTINGS } from '../settings';
import { CATALOGUE, NOTES } from './fixtures/fakes';
import { requestBody, resolveEndpoint, toAnthropic, type ModelMessage } from './providers';
import { actionEntity, actionSpecs, buildToolset, durationText, mapVerbArgs, parseArgsSchema, runTimeLimitText, ToolArgsError } from './tools';

describe('gated actions as tools', () => {
  const specs = new Map(actionSpecs({ capabilities: CATALOGUE, notes: NOTES }).map((s) => [s.verb, s]));

  test('every verb of the catalogue becomes a tool with its template keys, optional keys not required', () => {
    expect([...specs.keys()]).toEqual(CATALOGUE.map((c) => c.verb));
    expect(specs.get('run_command')).toMatchObject({
      command: 'orvu_run_command',
      category: 'run_command',
      required: ['program', 'args'],
      properties: { program: { type: 'string' }, args: { type: 'array' }, cwd: { type: 'string' }, timeout_ms: { type: 'integer' } },
    });
    expect(specs.get('file_write')?.required).toEqual(['path', 'content']);
    expect(specs.get('ui_click')?.properties.visible_only?.type).toBe('boolean');
    expect(Object.keys(specs.get('ui_send_keys')?.properties ?? {})).toEqual(['keys', 'per_event_delay_ms']);
    const ts = buildToolset({ capabilities: CATALOGUE }, { plugins: [] });
    expect(ts.kinds.get('memory_recall')).toBe('memory');
    expect(ts.kinds.get('agent_plan_create')).toBe('plan');
    expect(ts.kinds.get('file_delete')).toBe('action');
    expect(new Set(ts.tools.map((t) => t.function.name)).size).toBe(ts.tools.length);
  });

  test('a template that does not read as JSON gives a tool without parameters rather than none', () => {
    expect(parseArgsSchema('{ path: abs }')).toBeNull();
    expect(actionSpecs({ capabilities: [{ verb: 'odd', risk: 'READ', category: 'x', args_schema: 'nope', description: '' }] })[0].properties).toEqual({});
  });

  test.each([
    ['run_command', { program: 'ls', args: '-la', timeout_ms: '500', extra: 'dropped' }, { program: 'ls', args: ['-la'], timeout_ms: 500 }],
    ['run_command', { program: 'git', args: ['log', 3], cwd: '/w' }, { program: 'git', args: ['log', '3'], cwd: '/w' }],
    ['kill_process', { pid: '42' }, { pid: 42 }],
    ['file_write', { path: '/a', content: '', append: 'true' }, { path: '/a', content: '', append: true }],
    ['ui_type', { name: 'Search', text: 12, capture_prior: false }, { name: 'Search', text: '12', capture_prior: false }],
    ['service_control', { name: 'nginx', verb: 'restart', token: 'approve:forged' }, { name: 'nginx', verb: 'restart' }],
  ])('%s arguments map to the command record', (verb, raw, want) => {
    expect(mapVerbArgs(specs.get(verb)!, raw as Record<string, unknown>)).toEqual(want);
  });

  test.each([
    ['file_write', { path: '/a' }, 'missing argument "content"'],
    ['kill_process', { pid: 'all' }, 'whole number'],
    ['kill_process', { pid: 1.5 }, 'whole number'],
    ['run_command', { program: 'ls', args: { a: 1 } }, 'list of texts'],
    ['file_move', { from: { x: 1 }, to: '/b' }, 'must be a text'],
  ])('%s refuses %j', (verb, raw, msg) => {
    expect(() => mapVerbArgs(specs.get(verb)!, raw as Record<string, unknown>)).toThrow(ToolArgsError);
    expect(() => mapVerbArgs(specs.get(verb)!, raw as Record<string, unknown>)).toThrow(msg);
  });

  test.each([
    ['file_write', { path: '/home/u/Notes.TXT' }, 'notes.txt'],
    ['file_move', { from: '/a/b/', to: '/c' }, 'b'],
    ['run_command', { program: '/usr/bin/git' }, 'git'],
    ['service_control', { name: 'NGINX' }, 'nginx'],
    ['kill_process', { pid: 7 }, 'pid 7'],
  ])('%s is remembered under the entity %j', (verb, args, entity) => {
    expect(actionEntity(verb, args)).toBe(entity);
  });
});

describe('providers', () => {
  const base = { ...DEFAULT_SETTINGS, model: 'm' };

  test.each([
    [{ provider: 'openai', providerKeys: { openai: 'sk' } }, 'https://api.openai.com/v1/chat/completions', { authorization: 'Bearer sk' }],
    [{ provider: 'Claude', apiKey: 'ak' }, 'https://api.anthropic.com/v1/messages', { 'x-api-key': 'ak', 'anthropic-version': '2023-06-01' }],
    [{ provider: 'ollama' }, 'http://127.0.0.1:11434/v1/chat/completions', {}],
    [{ provider: 'custom', customBaseUrl: 'http://127.0.0.1:8080/v1/', apiKey: 'k' }, 'http://127.0.0.1:8080/v1/chat/completions', { authorization: 'Bearer k' }],
    // a model server on this machine saved by the first run without a key
    [{ provider: 'custom', customBaseUrl: 'http://127.0.0.1:1234/v1' }, 'http://127.0.0.1:1234/v1/chat/completions', {}],
  ])('%j goes to %s', (patch, url, headers) => {
    const r = resolveEndpoint({ ...base, ...patch });
    expect(r.ok).toBe(true);
    if (!r.ok) return;
    expect(r.endpoint.url).toBe(url);
    expect(r.endpoint.headers).toMatchObject(headers);
    if (!('authorization' in headers)) expect(r.endpoint.headers.authorization).toBeUndefined();
  });

  test.each([[{ provider: 'openai' }], [{ provider: 'custom', apiKey: 'k' }], [{ provider: 'custom', customBaseUrl: 'https://models.example.test/v1' }], [{ provider: 'openai', apiKey: 'k', model: '' }]])('%j is not configured', (patch) => {
    expect(resolveEndpoint({ ...base, ...patch }).ok).toBe(false);
  });

  test('Anthropic bodies: system apart, tool calls and answers as blocks, roles alternating', () => {
    const msgs: ModelMessage[] = [
      { role: 'system', content: 'sys' },
      { role: 'user', content: 'hi' },
      { role: 'assistant', content: null, tool_calls: [{ id: 'p', type: 'function', function: { name: 'memory_context_for', arguments: '{"query":"hi","k":5}' } }] },
      { role: 'tool', tool_call_id: 'p', name: 'memory_context_for', content: '{}' },
      { role: 'assistant', content: 'let me', tool_calls: [{ id: 'a', type: 'function', function: { name: 'x', arguments: 'broken' } }, { id: 'b', type: 'function', function: { name: 'y', arguments: '' } }] },
      { role: 'tool', tool_call_id: 'a', name: 'x', content: 'r1' },
      { role: 'tool', tool_call_id: 'b', name: 'y', content: 'r2' },
    ];
    const a = toAnthropic(msgs);
    expect(a.system).toBe('sys');
    expect(a.messages.map((m) => m.role)).toEqual(['user', 'assistant', 'user', 'assistant', 'user']);
    expect(a.messages[1].content[0]).toEqual({ type: 'tool_use', id: 'p', name: 'memory_context_for', input: { query: 'hi', k: 5 } });
    expect(a.messages[2].content).toEqual([{ type: 'tool_result', tool_use_id: 'p', content: '{}' }]);
    expect(a.messages[3].content.map((b) => b.type)).toEqual(['text', 'tool_use', 'tool_use']);
    expect(a.messages[4].content).toHaveLength(2);
    const ep = resolveEndpoint({ ...base, provider: 'anthropic', apiKey: 'k' });
    if (!ep.ok) throw new Error('not configured');
    const body = JSON.parse(requestBody(ep.endpoint, msgs, buildToolset({ capabilities: CATALOGUE }, { plugins: [] }).tools));
    expect(body).toMatchObject({ model: 'm', stream: true, system: 'sys' });
    expect(body.tools.find((t: { name: string }) => t.name === 'file_write').input_schema.required).toEqual(['path', 'content']);
  });
});

describe('time limits as a person reads them', () => {
  test.each([
    [0, '0 ms'],
    [800, '800 ms'],
    [1000, '1 s'],
    [1500, '1.5 s'],
    [30_000, '30 s'],
    [59_999, '1 min'],
    [60_000, '1 min'],
    [90_500, '1 min 31 s'],
    [600_000, '10 min'],
    [3_599_700, '1 h'],
    [3_600_000, '1 h'],
    [7_500_000, '2 h 5 min'],
    [-5, '-5 ms'],
  ])('%d ms reads "%s"', (ms, text) => {
    expect(durationText(ms)).toBe(text);
  });

  test('a command without a limit shows the default and says so', () => {
    expect(runTimeLimitText({ program: 'ls' })).toBe('30 s (the default)');
    expect(runTimeLimitText({ program: 'sleep', timeout_ms: 600_000 })).toBe('10 min');
  });
});
