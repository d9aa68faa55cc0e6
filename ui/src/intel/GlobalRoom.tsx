import { lazy, Suspense, useEffect, useMemo, useState } from 'react';

import '../theme';
import { intel, ON_THREAT_COLOR, riskLevelColor, threatColor, type GlobalRoomDigest, type Situation } from './client';
import { roomAge } from './story';

export const ROOM_POLL_MS = 60_000;
export const ROOM_UNAVAILABLE = 'Situation room unavailable.';
export const ROOM_EMPTY = 'No active trackers yet.';
export const ROOM_EMPTY_HINT = 'Track a few subjects — the world situation room aggregates them here.';
const THREAT_ORDER = ['critical', 'high', 'elevated', 'guarded', 'low'];

const SvgWorldMap = lazy(() => import('./SvgWorldMap'));

export function digestSituation(d: GlobalRoomDigest): Situation {
  return {
    geo: { points: d.points.map((p) => ({ lat: p.lat, lon: p.lon, label: p.label, kind: 'event', sev: p.sev, layer: p.id })) },
    map: { layers: d.rooms.map((r) => ({ id: r.id, label: (r.need ?? '').slice(0, 30), color: r.accent, shows: r.headline })) },
  };
}

export const trackerLine = (n: number, points: number) => `${n} live tracker${n > 1 ? 's' : ''} · ${points} tracked points`;

// A level's colour as a mark beside its text, which stays in the page's own colour to be read.
function LevelMark({ color }: { color: string }) {
  return <span aria-hidden="true" style={{ display: 'inline-block', width: 8, height: 8, borderRadius: 2, marginRight: 5, background: color }} />;
}

export function GlobalRoom({ onOpen }: { onOpen: (roomId: string) => void }) {
  const [digest, setDigest] = useState<GlobalRoomDigest | null>(null);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    let alive = true;
    // A failed first load leaves the view unavailable until it is mounted again.
    const h = setInterval(() => {
      intel().globalRoom().then((d) => alive && setDigest(d), () => undefined);
    }, ROOM_POLL_MS);
    intel()
      .globalRoom()
      .then(
        (d) => alive && setDigest(d),
        () => {
          clearInterval(h);
          if (alive) setFailed(true);
        },
      );
    return () => {
      alive = false;
      clearInterval(h);
    };
  }, []);

  const situation = useMemo(() => (digest ? digestSituation(digest) : null), [digest]);

  if (failed) return <div className="vx-page vx-dim">{ROOM_UNAVAILABLE}</div>;
  if (!digest || !situation) return <div className="vx-page"><div className="vx-spinner" aria-label="loading" /></div>;
  if (digest.n === 0)
    return (
      <div className="vx-page">
        <h2>{ROOM_EMPTY}</h2>
        <p className="vx-dim">{ROOM_EMPTY_HINT}</p>
      </div>
    );
  const now = Date.now();
  return (
    <div className="vx-page" data-testid="global-room">
      <div className="vx-row">
        <span className="vx-badge" style={{ background: threatColor(digest.overall_threat), color: ON_THREAT_COLOR }}>WORLD THREAT · {String(digest.overall_threat).toUpperCase()}</span>
        <span className="vx-muted">{trackerLine(digest.n, digest.points.length)}</span>
        {THREAT_ORDER.filter((l) => (digest.counts[l] ?? 0) > 0).map((l) => (
          <span key={l}>
            <LevelMark color={threatColor(l)} />
            {digest.counts[l]} {l}
          </span>
        ))}
        {digest.feeds.length > 0 && <span className="vx-dim">◉ {digest.feeds.join(' · ')}</span>}
      </div>
      <div className="vx-row" style={{ alignItems: 'stretch', marginTop: 12 }}>
        <div className="vx-grow" style={{ height: 460 }}>
          <Suspense fallback={<div className="vx-spinner" aria-label="loading" />}>
            <SvgWorldMap situation={situation} />
          </Suspense>
        </div>
        <aside style={{ width: 300 }}>
          <h2 style={{ marginTop: 0 }}>Theaters by threat</h2>
          {digest.rooms.map((r) => (
            <button key={r.id} type="button" className="vx-card" style={{ display: 'block', width: '100%', textAlign: 'left', borderLeft: `4px solid ${r.accent}`, cursor: 'pointer', color: 'var(--velmo-fg)' }} onClick={() => onOpen(r.id)}>
              <span className="vx-badge" style={{ background: threatColor(r.threat_level), color: ON_THREAT_COLOR }}>{String(r.threat_level).toUpperCase()}</span>{' '}
              <strong>{r.need}</strong> <span className="vx-dim">{roomAge(r.updated, now)}</span>
              <div className="vx-muted">{r.headline}</div>
              {r.top_risk?.entity && (
                <div>
                  <LevelMark color={riskLevelColor(r.top_risk.level)} />
                  {r.top_risk.entity} {r.top_risk.score}
                </div>
              )}
            </button>
          ))}
        </aside>
      </div>
      {digest.risks.length > 0 && (
        <section>
          <h2>Cross-theater risk index</h2>
          {digest.risks.slice(0, 12).map((k, i) => (
            <div key={`${k.entity}-${i}`} className="vx-row" title={k.tracker}>
              <span className="vx-dim" style={{ width: 20 }}>{i + 1}</span>
              <span style={{ width: 160 }}>{k.entity}</span>
              <span className="vx-grow" style={{ background: 'var(--velmo-bg-pill)', height: 6, borderRadius: 3 }}>
                <span style={{ display: 'block', height: 6, borderRadius: 3, width: `${Math.min(100, k.score)}%`, background: riskLevelColor(k.level) }} />
              </span>
              <span>{k.score}</span>
            </div>
          ))}
        </section>
      )}
    </div>
  );
}

export default GlobalRoom;
