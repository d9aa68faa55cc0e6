// Stand-alone mounting of the interface pages (`/?page=<name>`) until the application shell mounts
// them; the end-to-end tests and screenshots go through here. The intelligence pages get a fixed
// demonstration situation, since the intelligence client belongs to the application shell.
import { lazy, Suspense, useMemo, type ComponentType } from 'react';

import '../theme';
import type { GlobalRoomDigest, Situation } from '../intel/client';
import { ToastHost } from '../lib/toast';

export const DEMO_SITUATION: Situation = {
  headline: 'Shipping pressure in the Red Sea',
  story: {
    title: 'Red Sea shipping briefing',
    points: [
      { title: 'Traffic through Bab-el-Mandeb drops', caption: 'Container transits fell for a third week.', panels: ['forecast', 'geo'], stat: { value: '-38%', dir: 'down', label: 'weekly transits', spark: [100, 92, 81, 70, 62] }, evidence: [{ value: '41', dir: 'down', label: 'daily transits' }], marker: 'Bab-el-Mandeb', marker_at: [12.6, 43.3] },
      { title: 'Rerouting around the Cape', takeaway: 'Freight rates on Asia–Europe lanes keep rising.', panels: ['comparison'], stat: { value: '+14%', dir: 'up', label: 'spot rates', spark: [3, 4, 4, 5] } },
      { title: 'Naval escorts expand', caption: 'More patrols announced.', focus: 'network' },
    ],
  },
  geo: {
    focus: { lat: 15, lon: 42 },
    points: [
      { lat: 12.6, lon: 43.3, label: 'Bab-el-Mandeb strait', sev: 'crit', layer: 'routes' },
      { lat: 21.5, lon: 39.2, label: 'Jeddah port', sev: 'med', layer: 'ports' },
      { lat: 11.6, lon: 43.1, label: 'Djibouti naval base', sev: 'HIGH', layer: 'ports' },
      { lat: 14.8, lon: 42.9, label: 'Hodeidah missile launch site', sev: 'high', layer: 'strikes' },
      { lat: 30.0, lon: 32.5, label: 'Suez Canal southern entrance', sev: 'low', layer: 'routes' },
      { lat: 13.5, lon: 48.0, label: 'Escort convoy', sev: 'info', layer: 'fleet' },
    ],
    zones: [{ polygon: [[16, 40], [16, 43], [13, 44], [13, 41]], label: 'Declared risk area', layer: 'zone', sev: 'high' }],
    arcs: [{ from: [30.0, 32.5], to: [12.6, 43.3], label: 'Suez–Aden lane', layer: 'routes', value: 3 }],
    density: [{ lat: 14, lon: 42.5, weight: 4 }, { lat: 20, lon: 38.5, weight: 1 }],
  },
  map: {
    layers: [
      { id: 'routes', label: 'Shipping lanes', color: '#4c8dff', shows: 'Chokepoints and routes' },
      { id: 'ports', label: 'Transport hubs', color: '#ff9d2e', shows: 'Ports and bases' },
      { id: 'strikes', label: 'Strike reports', color: '#ff2d55', shows: 'Missile and drone attacks' },
      { id: 'fleet', label: 'Naval presence', color: '#3ddc84', shows: 'Escorts and patrols' },
      { id: 'zone', label: 'Risk areas', color: '#c792ea', shows: 'Exclusion zones' },
    ],
  },
};

export const DEMO_DIGEST: GlobalRoomDigest = {
  n: 2,
  overall_threat: 'elevated',
  counts: { high: 1, elevated: 1 },
  feeds: ['maritime AIS', 'news wire'],
  points: [
    { id: 'red-sea', lat: 12.6, lon: 43.3, label: 'Bab-el-Mandeb', sev: 'high' },
    { id: 'taiwan', lat: 24.5, lon: 119.5, label: 'Taiwan Strait', sev: 'med' },
  ],
  rooms: [
    { id: 'red-sea', need: 'Red Sea shipping', accent: '#ff4d5e', headline: 'Transits down a third', threat_level: 'high', updated: new Date(Date.now() - 5 * 60_000).toISOString(), top_risk: { entity: 'Container lines', level: 'high', score: 78 } },
    { id: 'taiwan', need: 'Taiwan Strait posture', accent: '#ff9d2e', headline: 'Exercises announced', threat_level: 'elevated', updated: new Date(Date.now() - 3 * 3600_000).toISOString() },
  ],
  risks: [
    { entity: 'Container lines', level: 'high', score: 78, tracker: 'Red Sea shipping' },
    { entity: 'Chip supply', level: 'elevated', score: 55, tracker: 'Taiwan Strait posture' },
  ],
};

const PAGES: Record<string, () => Promise<{ default: ComponentType }>> = {
  permissions: () => import('../permissions/PermissionCenter'),
  ambient: () => import('../ambient/AmbientTasksPage'),
  editor: () => import('./EditorPane').then((m) => ({ default: () => <m.EditorPane /> })),
  map: () =>
    import('../intel/SvgWorldMap').then((m) => ({
      default: () => (
        <div className="vx-page">
          <div style={{ width: 720, height: 400 }}>
            <m.SvgWorldMap situation={DEMO_SITUATION} />
          </div>
        </div>
      ),
    })),
  story: () => import('../intel/StoryMode').then((m) => ({ default: () => <m.StoryMode situation={DEMO_SITUATION} /> })),
  room: async () => {
    const [{ setIntelClient }, m] = await Promise.all([import('../intel/client'), import('../intel/GlobalRoom')]);
    setIntelClient({ globalRoom: async () => DEMO_DIGEST });
    return { default: () => <m.GlobalRoom onOpen={() => undefined} /> };
  },
  skeleton: () => import('./Skeleton').then((m) => ({ default: () => <div className="vx-page"><m.Skeleton showTitle /></div> })),
};

export const HARNESS_PAGES = Object.keys(PAGES);

export function Harness({ page }: { page: string }) {
  const load = Object.hasOwn(PAGES, page) ? PAGES[page] : undefined;
  const Page = useMemo(() => (load ? lazy(load) : null), [load]);
  if (!Page) return <main className="vx-page">Unknown page “{page}”. Pages: {HARNESS_PAGES.join(', ')}</main>;
  // A page of its own has its one main landmark here.
  return (
    <div style={{ position: 'fixed', inset: 0 }} data-harness={page}>
      <main style={{ height: '100%' }}>
        <Suspense fallback={<div className="vx-page vx-dim">Loading…</div>}>
          <Page />
        </Suspense>
      </main>
      <ToastHost />
    </div>
  );
}

export default Harness;
