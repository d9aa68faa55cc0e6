import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';

import '../theme';
import { intel, type Situation } from './client';
import {
  CANVAS_H, CANVAS_W, decodeTopology, fitViewBox, labelSize, markerRadius, normSev, placeLabels, pointShape,
  project, shapePath, WORLD_URL, type Country,
} from './mapMath';

export const LEGEND_TITLE = 'Layers · what the markers mean';
export const footerText = (n: number) => `2D map · ${n} tracked · shape = layer · size = severity · hover for detail`;

let countries: Country[] | null = null;
let loading: Promise<Country[]> | null = null;

export function loadCountries(fetchImpl: typeof fetch = (...a) => globalThis.fetch(...a)): Promise<Country[]> {
  if (countries) return Promise.resolve(countries);
  loading ??= fetchImpl(WORLD_URL)
    .then((r) => {
      if (!r.ok) throw new Error(`HTTP ${r.status}`);
      return r.json();
    })
    .then((topo) => (countries = decodeTopology(topo)))
    .finally(() => {
      loading = null;
    });
  return loading;
}

function Marker({ shape, x, y, r, color }: { shape: number; x: number; y: number; r: number; color: string }) {
  const stroke = { stroke: 'rgba(0,0,0,.45)', strokeWidth: 0.5, vectorEffect: 'non-scaling-stroke' as const };
  if (shape === 3) return <rect x={x - 0.82 * r} y={y - 0.82 * r} width={1.64 * r} height={1.64 * r} rx={0.9} fill={color} {...stroke} />;
  const d = shapePath(shape, x, y, r);
  return d ? <path d={d} fill={color} {...stroke} /> : <circle cx={x} cy={y} r={r} fill={color} {...stroke} />;
}

interface Tip {
  x: number;
  y: number;
  title: string;
  sub: string;
}

export function SvgWorldMap({ situation }: { situation: Situation }) {
  const [land, setLand] = useState<Country[]>(countries ?? []);
  const [hidden, setHidden] = useState<Set<string>>(new Set());
  const [tip, setTip] = useState<Tip | null>(null);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let alive = true;
    loadCountries().then((c) => alive && setLand(c), () => undefined);
    return () => {
      alive = false;
    };
  }, []);

  const layers = situation.map?.layers ?? [];
  const geo = situation.geo ?? {};
  const vb = useMemo(() => {
    const pts: [number, number][] = [];
    for (const p of geo.points ?? []) if (typeof p.lat === 'number' && typeof p.lon === 'number') pts.push(project(p.lat, p.lon));
    for (const z of geo.zones ?? []) for (const [la, lo] of z.polygon ?? []) pts.push(project(la, lo));
    for (const a of geo.arcs ?? []) {
      if (a.from) pts.push(project(a.from[0], a.from[1]));
      if (a.to) pts.push(project(a.to[0], a.to[1]));
    }
    return fitViewBox(pts);
  }, [geo]);

  const b = vb.w / CANVAS_W;
  const k = labelSize(vb.w);
  const colorOf = (layer: string | undefined, sev: string | undefined) =>
    layers.find((l) => l.id === layer)?.color || intel().severityColor(normSev(sev));
  const layerLabel = (id: string | undefined) => layers.find((l) => l.id === id)?.label;

  const points = (geo.points ?? []).filter((p) => typeof p.lat === 'number' && typeof p.lon === 'number' && !(p.layer && hidden.has(p.layer)));
  const zones = (geo.zones ?? []).filter((z) => (z.polygon?.length ?? 0) >= 3 && !(z.layer && hidden.has(z.layer)));
  const arcs = (geo.arcs ?? []).filter((a) => a.from && a.to && !(a.layer && hidden.has(a.layer)));
  const density = geo.density ?? [];
  const maxW = Math.max(1, ...density.map((d) => d.weight ?? 1));
  const medR = markerRadius('med', vb.w);

  const showTip = (e: React.MouseEvent, title: string, sub: string) => {
    const rect = box.current?.getBoundingClientRect();
    const width = rect && rect.width > 0 ? rect.width : 400;
    const x = Math.min(e.clientX - (rect?.left ?? 0) + 12, width - 190);
    setTip({ x, y: e.clientY - (rect?.top ?? 0) + 12, title, sub });
  };

  const drawn = points.map((p) => {
    const [x, y] = project(p.lat as number, p.lon as number);
    return { p, x, y, r: markerRadius(p.sev, vb.w), sev: normSev(p.sev) };
  });
  const labels = placeLabels(drawn.map((d) => ({ text: d.p.label ?? '', x: d.x, y: d.y, r: d.r, sev: d.sev })), k);

  const graticule: ReactNode[] = [];
  for (let i = 0; i <= 12; i++) graticule.push(<line key={`m${i}`} x1={(i / 12) * CANVAS_W} y1={0} x2={(i / 12) * CANVAS_W} y2={CANVAS_H} />);
  for (let i = 0; i <= 6; i++) graticule.push(<line key={`p${i}`} x1={0} y1={(i / 6) * CANVAS_H} x2={CANVAS_W} y2={(i / 6) * CANVAS_H} />);

  return (
    <div className="vx-svgmap" data-testid="svg-world-map" style={{ position: 'relative', width: '100%', height: '100%', overflow: 'hidden' }} ref={box} onMouseLeave={() => setTip(null)}>
      <svg viewBox={`${vb.x} ${vb.y} ${vb.w} ${vb.h}`} preserveAspectRatio="xMidYMid slice" style={{ width: '100%', height: '100%', display: 'block', background: 'var(--velmo-bg-card)' }}>
        <g stroke="var(--velmo-border)" strokeWidth={0.5} vectorEffect="non-scaling-stroke">{graticule}</g>
        <g data-testid="countries" fill="color-mix(in srgb, var(--velmo-fg-3) 22%, transparent)" stroke="color-mix(in srgb, var(--velmo-fg-3) 55%, transparent)" strokeWidth={0.6}>
          {land.map((c, i) => (
            <path key={c.id ?? `n${i}`} d={c.path} vectorEffect="non-scaling-stroke" />
          ))}
        </g>
        {density.map((d, i) => {
          const [x, y] = project(d.lat, d.lon);
          const w = (d.weight ?? 1) / maxW;
          return <circle key={`d${i}`} cx={x} cy={y} r={(14 + 28 * w) * (0.6 + 0.6 * b)} fill="var(--velmo-accent)" opacity={0.05 + 0.13 * w} />;
        })}
        {zones.map((z, i) => {
          const c = colorOf(z.layer, z.sev);
          const d = 'M' + z.polygon.map(([la, lo]) => project(la, lo).map((v) => v.toFixed(1)).join(',')).join('L') + 'Z';
          return (
            <path key={`z${i}`} d={d} fill={c} fillOpacity={0.15} stroke={c} strokeOpacity={0.75} strokeWidth={1.1} vectorEffect="non-scaling-stroke"
              onMouseMove={(e) => showTip(e, z.label || 'zone', layerLabel(z.layer) || 'control / risk area')} />
          );
        })}
        {arcs.map((a, i) => {
          const [x1, y1] = project(a.from![0], a.from![1]);
          const [x2, y2] = project(a.to![0], a.to![1]);
          const c = colorOf(a.layer, undefined);
          const cx = (x1 + x2) / 2;
          const cy = (y1 + y2) / 2 - 0.3 * Math.abs(x2 - x1);
          return (
            <g key={`a${i}`} onMouseMove={(e) => showTip(e, a.label || 'flow', layerLabel(a.layer) || 'flow / route')}>
              <path d={`M${x1},${y1}Q${cx},${cy} ${x2},${y2}`} fill="none" stroke={c} strokeWidth={Math.max(1, Math.min(4, 0.5 * (a.value ?? 2)))} opacity={0.85} strokeLinecap="round" vectorEffect="non-scaling-stroke" />
              <Marker shape={2} x={x2} y={y2} r={0.7 * medR} color={c} />
            </g>
          );
        })}
        {drawn.map(({ p, x, y, r, sev }, i) => {
          const c = colorOf(p.layer, p.sev);
          const shape = pointShape(p.layer, layers);
          const title = p.label || `${(p.lat as number).toFixed(2)}, ${(p.lon as number).toFixed(2)}`;
          return (
            <g key={`p${i}`} data-testid="map-point" data-shape={shape} data-sev={sev} onMouseMove={(e) => showTip(e, title, layerLabel(p.layer) || p.sev || 'signal')}>
              <circle cx={x} cy={y} r={2.3 * r} fill={c} opacity={0.12} />
              {(sev === 'high' || sev === 'crit') && (
                <circle cx={x} cy={y} r={r} fill="none" stroke={c} data-testid="pulse">
                  <animate attributeName="r" from={r} to={3.4 * r} dur="1.6s" repeatCount="indefinite" />
                  <animate attributeName="opacity" from={0.85} to={0} dur="1.6s" repeatCount="indefinite" />
                </circle>
              )}
              <Marker shape={shape} x={x} y={y} r={r} color={c} />
            </g>
          );
        })}
        <g fill="var(--velmo-fg)" fontSize={k} textAnchor="middle" style={{ pointerEvents: 'none' }}>
          {labels.map((l, i) => (
            <text key={`l${i}`} x={l.x} y={l.y} data-testid="map-label">{l.text}</text>
          ))}
        </g>
      </svg>
      {tip && (
        <div className="vx-card" style={{ position: 'absolute', left: tip.x, top: tip.y, margin: 0, padding: '6px 9px', pointerEvents: 'none', fontSize: 12 }}>
          <strong>{tip.title}</strong>
          <div className="vx-dim">{tip.sub}</div>
        </div>
      )}
      {layers.length > 0 && (
        <div style={{ position: 'absolute', left: 10, bottom: 30, background: 'var(--velmo-bg-card)', border: '1px solid var(--velmo-border)', borderRadius: 8, padding: '6px 8px', fontSize: 12 }}>
          <div className="vx-dim">{LEGEND_TITLE}</div>
          {layers.map((l) => {
            const off = hidden.has(l.id);
            return (
              // A hidden layer's name stays readable, struck through beside a faded mark.
              <button key={l.id} type="button" title={l.shows || l.label} aria-pressed={!off} style={{ display: 'flex', alignItems: 'center', gap: 6, minHeight: 24, background: 'none', border: 'none', color: off ? 'var(--velmo-fg-3)' : 'var(--velmo-fg)', textDecoration: off ? 'line-through' : 'none', cursor: 'pointer', padding: '2px 0' }}
                onClick={() => setHidden((h) => { const n = new Set(h); if (n.has(l.id)) n.delete(l.id); else n.add(l.id); return n; })}>
                <svg width={12} height={12} viewBox="0 0 12 12" aria-hidden="true" style={{ opacity: off ? 0.4 : 1 }}><Marker shape={pointShape(l.id, layers)} x={6} y={6} r={5} color={l.color || intel().severityColor('info')} /></svg>
                {l.label}
              </button>
            );
          })}
        </div>
      )}
      <div className="vx-dim" style={{ position: 'absolute', left: 10, bottom: 6, fontSize: 11 }} data-testid="map-footer">{footerText(drawn.length)}</div>
    </div>
  );
}

export default SvgWorldMap;
