import type { Situation, StoryPoint } from './client';

export const STORY_EMPTY = 'The analyst narrative builds after the next run.';
export const AUTOPLAY_MS = 8000;
export const SPARK_W = 132;
export const SPARK_H = 34;

const ALIASES: Record<string, string> = {
  forecast: 'area_forecast', momentum: 'area_forecast', chokepoints: 'chokepoint', comparison: 'table',
  network: 'graph', entities: 'graph', geography: 'map', geo: 'map', sentiment: 'gauge',
  risk_factors: 'radar', risks: 'radar', composition: 'treemap', bilateral: 'chord', ticker: 'kpi_row',
};
const TITLES: Record<string, string> = {
  decision_brief: 'Assessment', area_forecast: 'Forecast', flow: 'Flows', chord: 'Bilateral', treemap: 'Composition',
  stream: 'Momentum', quadrant: 'Risk positioning', risk_index: 'Risk index', posture: 'Posture', chokepoint: 'Chokepoints',
  graph: 'Network', scorecard: 'Track record', map: 'Geography', feed: 'Signals',
};

export function panelKind(kind: string): string {
  const k = String(kind ?? '').toLowerCase();
  return Object.hasOwn(ALIASES, k) ? ALIASES[k] : k;
}
export const panelTitle = (kind: string): string => (Object.hasOwn(TITLES, kind) ? TITLES[kind] : kind);

export const storyPoints = (s: Situation): StoryPoint[] => (s.story?.points ?? []).filter((p) => p && (p.title || p.caption));

export function pointPanels(p: StoryPoint): string[] {
  const raw = p.panels && p.panels.length ? p.panels : [p.focus || 'decision_brief'];
  const out: string[] = [];
  for (const k of raw.map(panelKind)) if (k && !out.includes(k)) out.push(k);
  return out;
}

export function spotlight(p: StoryPoint | undefined, s: Situation): [number, number] | null {
  if (p?.marker_at && p.marker_at.length >= 2) return [p.marker_at[0], p.marker_at[1]];
  if (s.geo?.focus) return [s.geo.focus.lat, s.geo.focus.lon];
  const first = s.geo?.points?.[0];
  if (first && typeof first.lat === 'number' && typeof first.lon === 'number') return [first.lat, first.lon];
  return null;
}

export const dirArrow = (dir: unknown): string => {
  const d = typeof dir === 'string' ? dir.toLowerCase() : '';
  return d === 'up' ? '▲ ' : d === 'down' ? '▼ ' : '';
};

// Sparkline coordinates in the 132 × 34 box, or null when fewer than 2 numbers.
export function sparkPoints(spark: readonly unknown[]): [number, number][] | null {
  const v = spark.filter((x): x is number => typeof x === 'number' && Number.isFinite(x));
  if (v.length < 2) return null;
  const min = Math.min(...v);
  const range = Math.max(...v) - min || 1;
  return v.map((y, i) => [(i / (v.length - 1)) * SPARK_W, 31 - ((y - min) / range) * 28]);
}

// Age text of an ISO time, '' when absent or unreadable.
export function roomAge(iso: string | undefined, now: number): string {
  if (!iso) return '';
  const t = Date.parse(iso);
  if (Number.isNaN(t)) return '';
  const s = (now - t) / 1000;
  const r = (v: number) => Math.floor(v + 0.5);
  if (s < 90) return 'just now';
  if (s < 3600) return `${r(s / 60)}m ago`;
  if (s < 86400) return `${r(s / 3600)}h ago`;
  return `${r(s / 86400)}d ago`;
}
