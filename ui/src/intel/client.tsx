// What the intelligence views take from the application shell's intelligence client. The shell
// installs its own with setIntelClient; until then the views run on these plain defaults.
import type { ReactNode } from 'react';

export interface GeoPoint {
  lat: number | null;
  lon: number | null;
  label?: string;
  sev?: string;
  layer?: string;
  kind?: string;
}
export interface Situation {
  headline?: string;
  story?: { title?: string; points?: StoryPoint[] };
  geo?: {
    focus?: { lat: number; lon: number };
    points?: GeoPoint[];
    zones?: { polygon: [number, number][]; label?: string; layer?: string; sev?: string }[];
    arcs?: { from?: [number, number]; to?: [number, number]; label?: string; layer?: string; value?: number }[];
    density?: { lat: number; lon: number; weight?: number }[];
  };
  map?: { layers?: { id: string; label?: string; color?: string; shows?: string }[] };
}
export interface StoryPoint {
  title?: string;
  caption?: string;
  takeaway?: string;
  panels?: string[];
  focus?: string;
  stat?: { value?: string | number; dir?: string; label?: string; spark?: unknown[] };
  evidence?: { value?: string | number; dir?: string; label?: string }[];
  marker?: string;
  marker_at?: number[];
}
export interface GlobalRoomDigest {
  n: number;
  overall_threat: string;
  counts: Record<string, number>;
  feeds: string[];
  points: { id: string; lat: number; lon: number; label: string; sev: string }[];
  rooms: {
    id: string;
    need: string;
    accent: string;
    headline: string;
    threat_level: string;
    updated?: string;
    top_risk?: { entity?: string; level: string; score: number };
  }[];
  risks: { entity: string; level: string; score: number; tracker: string }[];
}

export interface IntelClient {
  globalRoom(): Promise<GlobalRoomDigest>;
  richMapAvailable(): boolean;
  renderPanel(descriptor: { component: string; kind: string; span: number; label: string }, situation: Situation, forecast: unknown, a: () => void, b: () => void, span: number): ReactNode;
  severityColor(sev: string): string;
}

const SEV_COLORS: Record<string, string> = { crit: '#ff2d55', high: '#ff4d5e', med: '#ff9d2e', low: '#3ddc84', info: '#79c0ff' };

// Without a rich client a panel has nothing of its own to draw; its card already shows its title.
export const NO_PANEL_DETAIL = 'no detail for this panel';

let client: IntelClient = {
  globalRoom: () => Promise.reject(new Error('no intelligence client')),
  richMapAvailable: () => false,
  renderPanel: (d) => <div className="vx-dim" data-panel={d.kind}>{NO_PANEL_DETAIL}</div>,
  severityColor: (sev) => SEV_COLORS[(sev || 'info').toLowerCase()] ?? SEV_COLORS.info,
};
export const intel = (): IntelClient => client;
export function setIntelClient(partial: Partial<IntelClient>): void {
  client = { ...client, ...partial };
}

export const THREAT_COLORS: Record<string, string> = {
  critical: '#ff2d55', high: '#ff4d5e', elevated: '#ff9d2e', guarded: '#e0b13a', low: '#3ddc84',
};
export const threatColor = (level: string): string => THREAT_COLORS[(level || '').toLowerCase()] ?? '#889';
// Text on a threat colour: every one of them is light enough for dark text (4.5:1 or more), none for white.
export const ON_THREAT_COLOR = '#1b1b24';
const RISK_COLORS: Record<string, string> = {
  critical: '#8b1a1a', high: '#dc4d5a', elevated: '#e08a2b', normal: '#d6b83a', low: '#1f9d57',
};
export const riskLevelColor = (level: string): string => RISK_COLORS[(level || '').toLowerCase()] ?? '#889';
