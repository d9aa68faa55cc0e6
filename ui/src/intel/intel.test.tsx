import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { digestSituation, trackerLine } from './GlobalRoom';
import {
  cutLabel, decodeTopology, fitViewBox, labelSize, layerShape, markerRadius, placeLabels, pointShape, project, shapePath,
} from './mapMath';
import { dirArrow, panelKind, pointPanels, roomAge, sparkPoints, spotlight, storyPoints } from './story';
import { StoryMode } from './StoryMode';

const require = createRequire(import.meta.url);
const topo = JSON.parse(readFileSync(require.resolve('world-atlas/countries-110m.json'), 'utf8'));

describe('world topology', () => {
  it('decodes the real Natural Earth 1:110m file into 177 country outlines on the canvas', () => {
    const countries = decodeTopology(topo);
    expect(topo.arcs).toHaveLength(595);
    expect(countries).toHaveLength(177);
    const nums = countries.flatMap((c) => [...c.path.matchAll(/[ML](-?[\d.]+),(-?[\d.]+)/g)].map((m) => [Number(m[1]), Number(m[2])]));
    const xs = nums.map((n) => n[0]);
    const ys = nums.map((n) => n[1]);
    expect(Math.min(...xs)).toBeGreaterThanOrEqual(0);
    expect(Math.max(...xs)).toBeLessThanOrEqual(1000);
    expect(Math.min(...ys)).toBeGreaterThanOrEqual(0);
    expect(Math.max(...ys)).toBeLessThanOrEqual(500);
    // Australia spans about 113–154°E and 10–44°S.
    const au = countries.find((c) => c.name === 'Australia')!;
    const pts = [...au.path.matchAll(/[ML]([\d.]+),([\d.]+)/g)].map((m) => [Number(m[1]), Number(m[2])]);
    expect(Math.min(...pts.map((p) => p[0]))).toBeGreaterThan(810);
    expect(Math.max(...pts.map((p) => p[0]))).toBeLessThan(930);
    expect(Math.min(...pts.map((p) => p[1]))).toBeGreaterThan(270);
    expect(Math.max(...pts.map((p) => p[1]))).toBeLessThan(375);
    expect(au.path).toMatch(/^M[\d.]+,[\d.]+(L[\d.]+,[\d.]+)+Z/);
  });

  it('follows negative arc indexes backwards and falls back to land', () => {
    const small = {
      arcs: [[[0, 0], [10, 0]], [[10, 0], [10, 10], [0, 0]]],
      objects: { land: { type: 'GeometryCollection', geometries: [{ type: 'Polygon', arcs: [[0, 1]] }, { type: 'Polygon', arcs: [[~1]] }] } },
    };
    const [a, b] = decodeTopology(small);
    expect(a.path).toBe(`M${project(0, 0).map((v) => v.toFixed(1)).join(',')}L${project(0, 10).map((v) => v.toFixed(1)).join(',')}L${project(10, 10).map((v) => v.toFixed(1)).join(',')}L${project(0, 0).map((v) => v.toFixed(1)).join(',')}Z`);
    expect(b.path.startsWith(`M${project(0, 0).map((v) => v.toFixed(1)).join(',')}`)).toBe(true);
  });
});

describe('view box', () => {
  it.each([
    ['no geography', [], { x: 0, y: 0, w: 1000, h: 500 }],
    ['one point', [[500, 250]], { x: 400, y: 200, w: 200, h: 100 }],
    ['clamped at the top left', [[0, 0]], { x: -50, y: -35, w: 200, h: 100 }],
    ['wide spread', [[100, 200], [900, 260]], { x: -50, y: -35, w: 1100, h: 570 }],
    ['tall spread', [[500, 100], [500, 300]], { x: 140, y: 20, w: 720, h: 360 }],
  ])('%s', (_n, pts, box) => {
    const vb = fitViewBox(pts as [number, number][]);
    expect({ x: +vb.x.toFixed(3), y: +vb.y.toFixed(3), w: +vb.w.toFixed(3), h: +vb.h.toFixed(3) }).toEqual(box);
  });

  it('scales markers and labels with the view', () => {
    expect(markerRadius('crit', 1000)).toBeCloseTo(5.8 * 1.5);
    expect(markerRadius('HIGH', 200)).toBeCloseTo(5.4 * 0.86);
    expect(markerRadius(undefined, 1000)).toBeCloseTo(3.6 * 1.5);
    expect([labelSize(200), labelSize(1000)]).toEqual([6, 1000 / 82]);
  });
});

describe('marker shapes', () => {
  it.each([
    ['Transport hubs', '', 3],
    ['Strikes', 'missile launches', 1],
    ['Strike reports', '', 3], // "reports" holds "port": substrings decide
    ['Shipping lanes', '', 2],
    ['Naval presence', 'patrols', 4],
    ['Risk areas', 'exclusion', 5],
    ['Port strikes', '', 3], // square words are tried first
    ['Signals', 'chatter', 7 % 6],
  ])('%s / %s', (label, shows, shape) => expect(layerShape({ id: 'x', label, shows }, 7)).toBe(shape));

  it('points without a known layer are circles', () => {
    const layers = [{ id: 'a', label: 'News' }, { id: 'b', label: 'Other' }];
    expect([pointShape(undefined, layers), pointShape('zz', layers), pointShape('b', layers)]).toEqual([0, 0, 1]);
    expect(shapePath(0, 0, 0, 1)).toBeNull();
    expect(shapePath(2, 0, 0, 1)).toBe('M0.00,-1.00L1.00,0.00L0.00,1.00L-1.00,0.00Z');
  });
});

describe('labels', () => {
  it('cuts at 26 characters', () => {
    expect(cutLabel('a'.repeat(26))).toBe('a'.repeat(26));
    expect(cutLabel('a'.repeat(27))).toBe('a'.repeat(25) + '…');
  });

  it('places the most severe first, skips overlaps and stops after 27', () => {
    const k = 10;
    const placed = placeLabels([
      { text: 'low one', x: 100, y: 100, r: 4, sev: 'low' },
      { text: 'crit one', x: 102, y: 100, r: 4, sev: 'CRIT' },
      { text: 'far away', x: 600, y: 100, r: 4, sev: 'info' },
      { text: '', x: 900, y: 100, r: 4, sev: 'crit' },
    ], k);
    expect(placed.map((p) => p.text)).toEqual(['crit one', 'far away']);
    expect(placed[0].box).toEqual({ x: 102 - (0.56 * k * 8) / 2, y: 100 - 4 - 2 - 11.5, w: 0.56 * k * 8, h: 11.5 });
    const many = Array.from({ length: 40 }, (_, i) => ({ text: `p${i}`, x: i * 100, y: 100, r: 1, sev: 'med' }));
    expect(placeLabels(many, 6)).toHaveLength(27);
  });
});

describe('briefing and situation room helpers', () => {
  const situation = {
    headline: 'H',
    geo: { focus: { lat: 1, lon: 2 }, points: [{ lat: 5, lon: 6 }] },
    story: { title: 'T', points: [{ title: 'A', panels: ['Forecast', 'momentum', 'GEO', ''] }, { caption: 'B' }, { takeaway: 'dropped' }] },
  };

  it('maps panel kinds and picks the spotlight', () => {
    expect(panelKind('Risk_Factors')).toBe('radar');
    expect(panelKind('constructor')).toBe('constructor');
    expect(pointPanels(situation.story.points[0])).toEqual(['area_forecast', 'map']);
    expect(pointPanels({ focus: 'network' })).toEqual(['graph']);
    expect(pointPanels({})).toEqual(['decision_brief']);
    expect(storyPoints(situation)).toHaveLength(2);
    expect(spotlight({ marker_at: [9, 8] }, situation)).toEqual([9, 8]);
    expect(spotlight({ marker_at: [9] }, situation)).toEqual([1, 2]);
    expect(spotlight({}, { geo: { points: [{ lat: 5, lon: 6 }] } })).toEqual([5, 6]);
    expect(spotlight({}, {})).toBeNull();
    expect([dirArrow('UP'), dirArrow('down'), dirArrow('flat')]).toEqual(['▲ ', '▼ ', '']);
    expect(sparkPoints([1, 'x', 1])).toEqual([[0, 31], [132, 31]]);
    expect(sparkPoints([5])).toBeNull();
  });

  it.each([
    [89_000, 'just now'], [90_000, '2m ago'], [150_000, '3m ago'], [3_599_000, '60m ago'], [3_600_000, '1h ago'],
    [5_400_000, '2h ago'], [86_400_000, '1d ago'], [129_600_000, '2d ago'],
  ])('age %i ms', (ms, text) => expect(roomAge(new Date(1e12 - ms).toISOString(), 1e12)).toBe(text));

  it('writes tracker counts and builds the map situation from the digest', () => {
    expect([trackerLine(1, 3), trackerLine(2, 0)]).toEqual(['1 live tracker · 3 tracked points', '2 live trackers · 0 tracked points']);
    const s = digestSituation({
      n: 1, overall_threat: 'low', counts: {}, feeds: [], risks: [],
      points: [{ id: 'r1', lat: 1, lon: 2, label: 'L', sev: 'high' }],
      rooms: [{ id: 'r1', need: 'x'.repeat(40), accent: '#abc', headline: 'hh', threat_level: 'low' }],
    });
    expect(s.geo?.points?.[0]).toEqual({ lat: 1, lon: 2, label: 'L', kind: 'event', sev: 'high', layer: 'r1' });
    expect(s.map?.layers?.[0]).toEqual({ id: 'r1', label: 'x'.repeat(30), color: '#abc', shows: 'hh' });
  });
});

describe('StoryMode', () => {
  afterEach(cleanup);
  it('shows the empty text, or the current beat with its counter', () => {
    render(<StoryMode situation={{}} />);
    expect(screen.getByText('The analyst narrative builds after the next run.')).toBeTruthy();
    cleanup();
    render(<StoryMode situation={{ headline: 'Head', story: { points: [{ title: 'One', stat: { value: '5', dir: 'up', label: 'units', spark: [1, 2] } }] } }} />);
    expect(screen.getByTestId('story-counter').textContent).toBe('1 / 1');
    expect(screen.getByTestId('beat-card').textContent).toContain('01 · Assessment');
    expect(screen.getByTestId('beat-card').textContent).toContain('▲ 5');
  });

  it('heads each focus panel with its title once; a panel without a rich client says it has no detail', () => {
    render(<StoryMode situation={{ story: { points: [{ title: 'One', panels: ['Forecast', 'flow'] }] } }} />);
    expect(screen.getAllByText('Forecast')).toHaveLength(1);
    expect(screen.getAllByText('Flows')).toHaveLength(1);
    expect(screen.getAllByText('no detail for this panel')).toHaveLength(2);
  });
});
