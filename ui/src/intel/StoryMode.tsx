import { lazy, Suspense, useEffect, useRef, useState } from 'react';

import '../theme';
import { intel, type Situation } from './client';
import { AUTOPLAY_MS, dirArrow, panelTitle, pointPanels, sparkPoints, SPARK_H, SPARK_W, STORY_EMPTY, storyPoints } from './story';

const SvgWorldMap = lazy(() => import('./SvgWorldMap'));
export const MAP_LOADING = 'loading map…';
export const NO_GEOGRAPHY = 'no geography';

function Sparkline({ spark, dir }: { spark: unknown[]; dir?: string }) {
  const pts = sparkPoints(spark);
  if (!pts) return null;
  const d = typeof dir === 'string' ? dir.toLowerCase() : '';
  const color = d === 'up' ? '#ff6b78' : d === 'down' ? '#3ddc84' : 'var(--velmo-accent)';
  const last = pts[pts.length - 1];
  return (
    <svg viewBox={`0 0 ${SPARK_W} ${SPARK_H}`} preserveAspectRatio="none" style={{ width: 132, height: 34 }}>
      <polyline points={pts.map((p) => p.join(',')).join(' ')} fill="none" stroke={color} strokeWidth={2} />
      <circle cx={last[0]} cy={last[1]} r={2.6} fill={color} />
    </svg>
  );
}

export function StoryMode({ situation, forecast }: { situation: Situation; forecast?: unknown }) {
  const points = storyPoints(situation);
  const [index, setIndex] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [layout, setLayout] = useState<'reader' | 'cinematic'>('reader');
  const strip = useRef<HTMLDivElement>(null);
  const count = points.length;

  useEffect(() => setIndex(0), [situation]);
  useEffect(() => {
    if (!playing || count < 2) return;
    const h = setInterval(() => setIndex((i) => (i + 1) % count), AUTOPLAY_MS);
    return () => clearInterval(h);
  }, [playing, count]);
  useEffect(() => {
    const chip = strip.current?.querySelector<HTMLElement>(`[data-chip="${index}"]`);
    chip?.scrollIntoView?.({ behavior: 'smooth', inline: 'center', block: 'nearest' });
  }, [index]);

  if (count === 0) return <div className="vx-page vx-dim">{STORY_EMPTY}</div>;
  const cur = Math.min(index, count - 1);
  const p = points[cur];
  const panels = pointPanels(p);
  const go = (i: number) => {
    setPlaying(false);
    setIndex(i);
  };
  const hasGeo = (situation.geo?.points?.length ?? 0) > 0;

  const panel = (kind: string, big: boolean) =>
    kind === 'map' ? (
      hasGeo ? (
        <Suspense fallback={<div className="vx-dim">{MAP_LOADING}</div>}>
          <div style={{ height: big ? 320 : 180 }}><SvgWorldMap situation={situation} /></div>
        </Suspense>
      ) : (
        <div className="vx-dim">{NO_GEOGRAPHY}</div>
      )
    ) : (
      intel().renderPanel({ component: 'sf-' + kind, kind, span: 12, label: panelTitle(kind) }, situation, forecast, () => undefined, () => undefined, 12)
    );

  const beat = (
    <div className="vx-card" data-testid="beat-card">
      <div className="vx-dim">{String(cur + 1).padStart(2, '0')} · {panels.length ? panelTitle(panels[0]) : 'Briefing'}</div>
      <h2 style={{ margin: '4px 0' }}>{p.title}</h2>
      {p.stat?.value != null && p.stat.value !== '' && (
        <div className="vx-row">
          <strong>{dirArrow(p.stat.dir)}{p.stat.value}</strong>
          {Array.isArray(p.stat.spark) && p.stat.spark.length > 1 && <Sparkline spark={p.stat.spark} dir={p.stat.dir} />}
          <span className="vx-dim">{p.stat.label}</span>
        </div>
      )}
      <p>{p.takeaway || p.caption}</p>
      {(p.evidence ?? []).slice(0, 4).map((e, i) => (
        <div key={i} className="vx-dim">{dirArrow(e.dir)}{e.value} {e.label}</div>
      ))}
      {p.marker && <div>◎ {p.marker}</div>}
      <div className="vx-row" style={{ marginTop: 10 }}>
        <button type="button" className="vx-btn" aria-label="Previous beat" disabled={cur === 0} onClick={() => go(cur - 1)}>◀</button>
        <button type="button" className="vx-btn" onClick={() => setPlaying((v) => !v)}>{playing ? '❚❚ Pause' : '▶ Play briefing'}</button>
        <button type="button" className="vx-btn" aria-label="Next beat" disabled={cur === count - 1} onClick={() => go(cur + 1)}>▶</button>
        {points.map((_, i) => (
          // A dot to see, a 24-pixel target to hit.
          <button key={i} type="button" aria-label={`Beat ${i + 1}`} aria-current={i === cur ? 'step' : undefined} onClick={() => go(i)} style={{ display: 'grid', placeItems: 'center', width: 24, height: 24, border: 'none', padding: 0, background: 'none', cursor: 'pointer' }}>
            <span aria-hidden="true" style={{ width: 8, height: 8, borderRadius: 4, background: i === cur ? 'var(--velmo-accent)' : 'var(--velmo-border)' }} />
          </button>
        ))}
      </div>
    </div>
  );

  return (
    <div className="vx-page" data-testid="story-mode">
      <div className="vx-row">
        <strong>◈ Guided briefing</strong>
        <span className="vx-grow">{situation.story?.title || situation.headline}</span>
        <button type="button" className={`vx-btn${layout === 'reader' ? ' is-primary' : ''}`} onClick={() => setLayout('reader')}>📖 Reader</button>
        <button type="button" className={`vx-btn${layout === 'cinematic' ? ' is-primary' : ''}`} onClick={() => setLayout('cinematic')}>🎬 Cinematic</button>
        <span className="vx-dim" data-testid="story-counter">{cur + 1} / {count}</span>
      </div>
      <div ref={strip} className="vx-row" style={{ overflowX: 'auto', flexWrap: 'nowrap', margin: '10px 0' }}>
        {points.map((pt, i) => (
          <button key={i} type="button" data-chip={i} className={`vx-btn${i === cur ? ' is-primary' : ''}`} style={{ color: i < cur ? 'var(--velmo-fg-3)' : undefined, whiteSpace: 'nowrap' }} onClick={() => go(i)}>
            {i + 1} {pt.title}
          </button>
        ))}
      </div>
      {layout === 'reader' ? (
        <div className="vx-row" style={{ alignItems: 'flex-start' }}>
          <div style={{ width: 380 }}>{beat}</div>
          <div className="vx-grow">
            <div className="vx-dim">{panels.map(panelTitle).join(' · ')}{p.marker ? ` ◎ ${p.marker}` : ''}</div>
            {panels.slice(0, 3).map((k, i) => (
              <div key={k} className="vx-card">
                <div className="vx-dim">{panelTitle(k)}</div>
                {panel(k, i === 0)}
              </div>
            ))}
          </div>
        </div>
      ) : (
        <div style={{ position: 'relative', height: 460 }}>
          <Suspense fallback={<div className="vx-dim">{MAP_LOADING}</div>}>
            <SvgWorldMap situation={situation} />
          </Suspense>
          <div style={{ position: 'absolute', top: 12, left: 12, width: 360 }}>{beat}</div>
        </div>
      )}
    </div>
  );
}

export default StoryMode;
