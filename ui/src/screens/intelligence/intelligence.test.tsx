import { act, cleanup, configure, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { LOCAL_MODE_REFUSAL_SUFFIX } from '../../models/cloud';
import { toastTexts } from '../../fixtures/toasts';
import type * as SettingsModule from '../../settings';
import type * as ToastModule from '../../lib/toast';
import type * as IntelligenceScreenModule from './IntelligenceScreen';
import { EMPTY_INTEL, LOAD_ANOTHER, LOADED } from './IntelligenceScreen';
import { EMPTY_DIGEST, NOT_AN_OBJECT, NOTHING_TO_LOAD, NOTHING_TO_SHOW, parseSituation } from './logic';

// Lazily loaded parts (the maths, the map) arrive when a busy machine gets to them: every wait is for
// what the test expects, with limits only a fault reaches.
vi.setConfig({ testTimeout: 120_000, hookTimeout: 120_000 });
configure({ asyncUtilTimeout: 60_000 });

const SMALL = {
  headline: 'Strait watch',
  story: { title: 'Strait briefing', points: [{ title: 'Transits fall', caption: 'Fewer ships.', panels: ['geo'], marker_at: [12.6, 43.3] }, { title: 'Escorts grow' }] },
  geo: { points: [{ lat: 12.6, lon: 43.3, label: 'Bab-el-Mandeb', sev: 'HIGH', layer: 'routes' }, { lat: null, lon: 10, label: 'unplaced' }] },
  map: { layers: [{ id: 'routes', label: 'Shipping lanes', color: '#4c8dff' }] },
};
const ROOM = {
  n: 1, overall_threat: 'high', counts: { high: 1 }, feeds: ['wire'],
  points: [{ id: 'r1', lat: 12.6, lon: 43.3, label: 'Bab-el-Mandeb', sev: 'high' }],
  rooms: [{ id: 'r1', need: 'Red Sea shipping', accent: '#ff4d5e', headline: 'Transits down', threat_level: 'high' }],
  risks: [{ entity: 'Container lines', level: 'high', score: 78, tracker: 'Red Sea shipping' }],
};

describe('reading a situation', () => {
  it('accepts a situation, with or without the situation room', () => {
    const a = parseSituation(JSON.stringify(SMALL));
    expect(a.ok && a.value.hasRoom).toBe(false);
    expect(a.ok && a.value.digest).toEqual(EMPTY_DIGEST);
    const b = parseSituation(JSON.stringify({ ...SMALL, room: ROOM }));
    expect(b.ok && b.value.hasRoom).toBe(true);
    expect(b.ok && b.value.digest.rooms[0].need).toBe('Red Sea shipping');
    expect(b.ok && 'room' in b.value.situation).toBe(false);
    // A room alone is enough to show something.
    expect(parseSituation(JSON.stringify({ room: { n: 0, overall_threat: 'low' } })).ok).toBe(true);
  });

  it.each([
    ['', NOTHING_TO_LOAD],
    ['   \n', NOTHING_TO_LOAD],
    ['{"headline": "x",', 'not valid JSON'],
    ['[1, 2]', NOT_AN_OBJECT],
    ['null', NOT_AN_OBJECT],
    ['"text"', NOT_AN_OBJECT],
    ['{"headline": "only words"}', NOTHING_TO_SHOW],
    ['{"story": {"points": []}}', NOTHING_TO_SHOW],
    ['{"headline": 5, "geo": {"points": [{"lat": 1, "lon": 2}]}}', 'situation.headline must be text'],
    ['{"story": {"points": "many"}}', 'story.points must be a list'],
    ['{"story": {"points": [{"title": "a", "marker_at": [95, 0]}]}}', 'story.points[0].marker_at[0] must be a number from -90 to 90'],
    ['{"story": {"points": [{"title": "a", "stat": {"value": {}}}]}}', 'story.points[0].stat.value must be text or a number'],
    ['{"geo": {"points": [{"lat": "12", "lon": 4}]}}', 'geo.points[0].lat must be a number from -90 to 90'],
    ['{"geo": {"points": [{"lat": 1, "lon": 200}]}}', 'geo.points[0].lon must be a number from -180 to 180'],
    ['{"geo": {"zones": [{"polygon": [[1, 2], [3]]}]}}', 'geo.zones[0].polygon[1] must be a [latitude, longitude] pair'],
    ['{"geo": {"points": [{"lat": 1, "lon": 2}]}, "map": {"layers": [{"label": "no id"}]}}', 'map.layers[0].id must be text'],
    ['{"room": {"n": 1, "overall_threat": "high", "rooms": [{"id": "r"}]}}', 'room.rooms[0].need must be text'],
    ['{"room": {"n": -1, "overall_threat": "high"}}', 'room.n must be a number of at least 0'],
  ])('refuses %j with a clear error', (input, error) => {
    const r = parseSituation(input);
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.error).toContain(error);
  });

  it('survives deep nesting and large input without throwing', () => {
    const deep = '['.repeat(5000) + ']'.repeat(5000);
    expect(parseSituation(deep)).toEqual({ ok: false, error: NOT_AN_OBJECT });
    const many = { geo: { points: Array.from({ length: 20000 }, (_, i) => ({ lat: (i % 180) - 89, lon: (i % 360) - 179 })) } };
    expect(parseSituation(JSON.stringify(many)).ok).toBe(true);
  });
});

describe('intelligence screen', () => {
  // The screen of one page load.
  let setSettings: typeof SettingsModule.setSettings;
  let ToastHost: typeof ToastModule.ToastHost;
  let IntelligenceScreen: typeof IntelligenceScreenModule.default;
  beforeEach(async () => {
    vi.resetModules();
    ({ setSettings } = await import('../../settings'));
    ({ ToastHost } = await import('../../lib/toast'));
    ({ default: IntelligenceScreen } = await import('./IntelligenceScreen'));
    vi.stubGlobal('fetch', vi.fn(async () => new Response('{}', { status: 404 })));
    setSettings({ localMode: false });
  });
  afterEach(() => {
    cleanup();
    vi.unstubAllGlobals();
    setSettings({ localMode: false });
  });
  const mount = () =>
    render(
      <>
        <IntelligenceScreen />
        <ToastHost />
      </>,
    );
  const paste = (value: string) => {
    fireEvent.change(screen.getByRole('textbox', { name: 'Situation JSON' }), { target: { value } });
    fireEvent.click(screen.getByRole('button', { name: 'Load situation' }));
  };
  const toasts = toastTexts;

  it('in Local Mode shows the cloud gate and nothing else', () => {
    setSettings({ localMode: true });
    mount();
    expect(screen.getByRole('status').textContent).toBe('Intelligence Center' + LOCAL_MODE_REFUSAL_SUFFIX);
    expect(screen.queryByRole('button', { name: 'Load situation' })).toBeNull();
    act(() => setSettings({ localMode: false }));
    expect(screen.getByText(EMPTY_INTEL)).toBeTruthy();
  });

  it('keeps the empty state and toasts the error on bad JSON', () => {
    mount();
    paste('{"story": ');
    expect(toasts()).toContainEqual(expect.stringContaining('not valid JSON'));
    expect(screen.getByText(EMPTY_INTEL)).toBeTruthy();
    expect(screen.queryByRole('tablist')).toBeNull();
  });

  it('shows the briefing, map and room of a pasted situation, tabs driven by the keyboard', async () => {
    mount();
    paste(JSON.stringify({ ...SMALL, room: ROOM }));
    expect(toasts()).toContain(LOADED);
    const list = screen.getByRole('tablist', { name: 'Intelligence views' });
    expect(screen.getByRole('tab', { name: 'Guided briefing', selected: true })).toBeTruthy();
    expect(screen.getByRole('heading', { name: 'Transits fall' })).toBeTruthy();

    fireEvent.keyDown(list, { key: 'ArrowRight' });
    expect(screen.getByRole('tab', { name: 'World map', selected: true })).toBe(document.activeElement);
    expect(await screen.findByRole('button', { name: 'Shipping lanes' })).toBeTruthy();

    fireEvent.keyDown(list, { key: 'End' });
    expect(await screen.findByRole('button', { name: /^HIGH Red Sea shipping/ })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: /^HIGH Red Sea shipping/ }));
    expect(screen.getByRole('tab', { name: 'Guided briefing', selected: true })).toBeTruthy();

    fireEvent.keyDown(list, { key: 'ArrowLeft' });
    expect(screen.getByRole('tab', { name: 'Situation room', selected: true })).toBeTruthy();
    fireEvent.keyDown(list, { key: 'Home' });
    expect(screen.getByRole('tab', { name: 'Guided briefing', selected: true })).toBeTruthy();
  });

  it('a situation without a room shows the room without trackers; a new one replaces the old', async () => {
    mount();
    paste(JSON.stringify(SMALL));
    fireEvent.click(screen.getByRole('tab', { name: 'Situation room' }));
    expect(await screen.findByText('No active trackers yet.')).toBeTruthy();
    fireEvent.click(screen.getByText(LOAD_ANOTHER));
    paste(JSON.stringify({ ...SMALL, room: ROOM }));
    expect(await screen.findByRole('button', { name: /^HIGH Red Sea shipping/ })).toBeTruthy();
  });

  it('loads a chosen file and toasts a file it cannot read', async () => {
    mount();
    const input = screen.getByLabelText('Situation file') as HTMLInputElement;
    // jsdom's File has no text(); the browser test reads a real file.
    const good = new File([JSON.stringify(SMALL)], 'strait.json', { type: 'application/json' });
    good.text = async () => JSON.stringify(SMALL);
    fireEvent.change(input, { target: { files: [good] } });
    await waitFor(() => expect(screen.getByRole('heading', { name: 'Transits fall' })).toBeTruthy());
    const broken = new File(['x'], 'broken.json');
    broken.text = () => Promise.reject(new Error('permission denied'));
    fireEvent.click(screen.getByText(LOAD_ANOTHER));
    fireEvent.change(screen.getByLabelText('Situation file'), { target: { files: [broken] } });
    await waitFor(() => expect(toasts()).toContain('The file broken.json could not be read: permission denied'));
    expect(screen.getByRole('heading', { name: 'Transits fall' })).toBeTruthy();
  });
});
