// The world map's geometry: TopoJSON decoding, projection, view box, marker shapes and labels.

export const CANVAS_W = 1000;
export const CANVAS_H = 500;
export const WORLD_URL = '/geo/world-110m.json';
export const MAX_LABELS = 27;
export const LABEL_MAX_CHARS = 26;

export const project = (lat: number, lon: number): [number, number] => [((lon + 180) / 360) * CANVAS_W, ((90 - lat) / 180) * CANVAS_H];

interface Topology {
  transform?: { scale: [number, number]; translate: [number, number] };
  arcs: number[][][];
  objects: Record<string, { type: string; geometries?: Geometry[] } & Partial<Geometry>>;
}
interface Geometry {
  type: string;
  arcs?: number[][] | number[][][];
  id?: string;
  properties?: { name?: string };
}

export interface Country {
  id: string | null;
  name: string;
  path: string;
}

const f1 = (v: number) => (Math.round(v * 10) / 10).toFixed(1);

// Country outlines as SVG paths on the 1000 × 500 canvas.
export function decodeTopology(topo: Topology): Country[] {
  const t = topo.transform;
  const arcs: [number, number][][] = topo.arcs.map((arc) => {
    let x = 0;
    let y = 0;
    return arc.map(([dx, dy]) => {
      if (t) {
        x += dx;
        y += dy;
        return [x * t.scale[0] + t.translate[0], y * t.scale[1] + t.translate[1]];
      }
      return [dx, dy];
    });
  });
  const obj = topo.objects.countries ?? topo.objects.land;
  if (!obj) return [];
  const geoms: Geometry[] = obj.type === 'GeometryCollection' ? (obj.geometries ?? []) : [obj as Geometry];
  const ringPoints = (ring: number[]): [number, number][] => {
    const pts: [number, number][] = [];
    for (const i of ring) {
      const arc = i >= 0 ? arcs[i] : [...(arcs[-i - 1] ?? [])].reverse();
      if (!arc) continue;
      // Consecutive arcs share their joining point.
      pts.push(...(pts.length ? arc.slice(1) : arc));
    }
    return pts;
  };
  const out: Country[] = [];
  for (const g of geoms) {
    const polys: number[][][] = g.type === 'Polygon' ? [g.arcs as number[][]] : g.type === 'MultiPolygon' ? (g.arcs as number[][][]) : [];
    let d = '';
    for (const poly of polys) {
      for (const ring of poly) {
        const pts = ringPoints(ring);
        if (pts.length < 2) continue;
        d += pts.map(([lon, lat], i) => {
          const [x, y] = project(lat, lon);
          return `${i === 0 ? 'M' : 'L'}${f1(x)},${f1(y)}`;
        }).join('') + 'Z';
      }
    }
    if (d) out.push({ id: g.id ?? null, name: g.properties?.name ?? '', path: d });
  }
  return out;
}

export interface ViewBox {
  x: number;
  y: number;
  w: number;
  h: number;
}

export function fitViewBox(points: readonly [number, number][]): ViewBox {
  if (points.length === 0) return { x: 0, y: 0, w: CANVAS_W, h: CANVAS_H };
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  for (const [x, y] of points) {
    minX = Math.min(minX, x);
    maxX = Math.max(maxX, x);
    minY = Math.min(minY, y);
    maxY = Math.max(maxY, y);
  }
  const padX = Math.max(70, 0.4 * (maxX - minX));
  const padY = Math.max(50, 0.4 * (maxY - minY));
  let x = minX - padX;
  let y = minY - padY;
  let w = maxX - minX + 2 * padX;
  let h = maxY - minY + 2 * padY;
  const cx = x + w / 2;
  const cy = y + h / 2;
  if (w < 2 * h) w = 2 * h;
  else h = w / 2;
  x = cx - w / 2;
  y = cy - h / 2;
  return { x: Math.max(-50, x), y: Math.max(-35, y), w: Math.min(w, 1100), h: Math.min(h, 570) };
}

export type Severity = 'crit' | 'high' | 'med' | 'low' | 'info';
const BASE_RADIUS: Record<Severity, number> = { crit: 5.8, high: 5.4, med: 4.2, low: 3.3, info: 3.6 };
export const SEV_ORDER: readonly Severity[] = ['crit', 'high', 'med', 'low', 'info'];

export function normSev(sev: unknown): Severity {
  const s = typeof sev === 'string' ? sev.toLowerCase() : 'info';
  return (SEV_ORDER as readonly string[]).includes(s) ? (s as Severity) : 'info';
}

export const markerRadius = (sev: unknown, viewW: number): number =>
  (BASE_RADIUS[normSev(sev)] ?? 3.6) * (0.7 + 0.8 * (viewW / CANVAS_W));
export const labelSize = (viewW: number): number => Math.max(6, viewW / 82);

const SHAPE_WORDS: [number, string[]][] = [
  [3, ['base', 'facility', 'terminal', 'site', 'depot', 'port', 'airfield', 'hub', 'plant', 'reactor']],
  [1, ['strike', 'missile', 'attack', 'incursion', 'threat', 'conflict', 'clash', 'explosion', 'hotspot']],
  [2, ['chokepoint', 'strait', 'route', 'lane', 'corridor', 'pipeline', 'cable', 'flow']],
  [4, ['vessel', 'ship', 'naval', 'fleet', 'tanker', 'carrier', 'patrol', 'convoy']],
  [5, ['zone', 'area', 'control', 'exercise', 'adiz', 'exclusion']],
];

export interface MapLayer {
  id: string;
  label?: string;
  color?: string;
  shows?: string;
}

export function layerShape(layer: MapLayer, position: number): number {
  const text = `${layer.label ?? ''} ${layer.shows ?? ''}`.toLowerCase();
  for (const [shape, words] of SHAPE_WORDS) if (words.some((w) => text.includes(w))) return shape;
  return ((position % 6) + 6) % 6;
}

export function pointShape(layerId: string | undefined, layers: readonly MapLayer[]): number {
  if (!layerId) return 0;
  const i = layers.findIndex((l) => l.id === layerId);
  return i < 0 ? 0 : layerShape(layers[i], i);
}

// SVG path of a marker shape (circles are drawn as <circle>, so index 0 gives null).
export function shapePath(shape: number, x: number, y: number, r: number): string | null {
  const p = (pts: [number, number][]) => 'M' + pts.map(([a, b]) => `${a.toFixed(2)},${b.toFixed(2)}`).join('L') + 'Z';
  switch (shape) {
    case 1:
      return p([[x, y - r], [x + 0.95 * r, y + 0.72 * r], [x - 0.95 * r, y + 0.72 * r]]);
    case 2:
      return p([[x, y - r], [x + r, y], [x, y + r], [x - r, y]]);
    case 4:
      return p([[x, y - r], [x + r, y + 0.62 * r], [x, y + 0.16 * r], [x - r, y + 0.62 * r]]);
    case 5: {
      const a = r;
      const w = 0.36 * r;
      return p([
        [x - w, y - a], [x + w, y - a], [x + w, y - w], [x + a, y - w], [x + a, y + w], [x + w, y + w],
        [x + w, y + a], [x - w, y + a], [x - w, y + w], [x - a, y + w], [x - a, y - w], [x - w, y - w],
      ]);
    }
    default:
      return null;
  }
}

export const cutLabel = (label: string): string =>
  label.length > LABEL_MAX_CHARS ? label.slice(0, LABEL_MAX_CHARS - 1) + '…' : label;

export interface LabelCandidate {
  text: string;
  x: number;
  y: number;
  r: number;
  sev: unknown;
}
export interface PlacedLabel {
  text: string;
  x: number;
  y: number;
  box: { x: number; y: number; w: number; h: number };
}

const overlaps = (a: PlacedLabel['box'], b: PlacedLabel['box']) =>
  a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;

export function placeLabels(cands: readonly LabelCandidate[], k: number): PlacedLabel[] {
  const order = cands
    .map((c, i) => ({ c, i }))
    .filter(({ c }) => c.text)
    .sort((a, b) => SEV_ORDER.indexOf(normSev(a.c.sev)) - SEV_ORDER.indexOf(normSev(b.c.sev)) || a.i - b.i);
  const placed: PlacedLabel[] = [];
  for (const { c } of order) {
    if (placed.length >= MAX_LABELS) break;
    const text = cutLabel(c.text);
    const w = 0.56 * k * text.length;
    const h = 1.15 * k;
    const baseline = c.y - c.r - 2;
    const box = { x: c.x - w / 2, y: baseline - h, w, h };
    if (placed.some((p) => overlaps(p.box, box))) continue;
    placed.push({ text, x: c.x, y: baseline, box });
  }
  return placed;
}
