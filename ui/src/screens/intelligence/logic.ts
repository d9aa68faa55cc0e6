// Reading a situation the user loads from a file or pastes: JSON text in, a checked situation (and
// the situation room's digest when the file carries one) out, or one clear error naming the field.
import type { GlobalRoomDigest, Situation } from '../../intel/client';

export const NOTHING_TO_LOAD = 'Paste a situation or choose a situation file first.';
export const NOT_AN_OBJECT = 'A situation is a JSON object, such as {"headline": "…", "story": {…}, "geo": {…}}.';
export const NOTHING_TO_SHOW = 'The situation has no story points, geography or situation room to show.';
export const notJson = (detail: string) => `The situation is not valid JSON: ${detail}`;

// The situation room with no trackers: what the room shows when the file carries no digest.
export const EMPTY_DIGEST: GlobalRoomDigest = Object.freeze({
  n: 0, overall_threat: 'low', counts: {}, feeds: [], points: [], rooms: [], risks: [],
}) as GlobalRoomDigest;

export interface LoadedSituation {
  situation: Situation;
  digest: GlobalRoomDigest;
  hasRoom: boolean;
}
export type LoadResult = { ok: true; value: LoadedSituation } | { ok: false; error: string };

class Bad extends Error {}
const fail = (path: string, what: string): never => {
  throw new Bad(`${path} must be ${what}.`);
};

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const has = (o: Obj, k: string) => Object.hasOwn(o, k) && o[k] !== undefined;

function obj(v: unknown, path: string): Obj {
  if (!isObj(v)) fail(path, 'an object');
  return v as Obj;
}
function list(v: unknown, path: string): unknown[] {
  if (!Array.isArray(v)) fail(path, 'a list');
  return v as unknown[];
}
function optText(o: Obj, k: string, path: string): void {
  if (has(o, k) && typeof o[k] !== 'string') fail(`${path}.${k}`, 'text');
}
function text(o: Obj, k: string, path: string): void {
  if (typeof o[k] !== 'string') fail(`${path}.${k}`, 'text');
}
function num(v: unknown, path: string, lo = -Infinity, hi = Infinity): void {
  if (typeof v !== 'number' || !Number.isFinite(v) || v < lo || v > hi)
    fail(path, lo === -Infinity ? 'a number' : hi === Infinity ? `a number of at least ${lo}` : `a number from ${lo} to ${hi}`);
}
const lat = (v: unknown, path: string) => num(v, path, -90, 90);
const lon = (v: unknown, path: string) => num(v, path, -180, 180);
function pair(v: unknown, path: string): void {
  const a = list(v, path);
  if (a.length < 2) fail(path, 'a [latitude, longitude] pair');
  lat(a[0], `${path}[0]`);
  lon(a[1], `${path}[1]`);
}
function optValue(o: Obj, k: string, path: string): void {
  if (has(o, k) && o[k] !== null && typeof o[k] !== 'string' && typeof o[k] !== 'number') fail(`${path}.${k}`, 'text or a number');
}

function checkStory(v: unknown): void {
  const story = obj(v, 'story');
  optText(story, 'title', 'story');
  if (!has(story, 'points')) return;
  list(story.points, 'story.points').forEach((raw, i) => {
    const at = `story.points[${i}]`;
    const p = obj(raw, at);
    for (const k of ['title', 'caption', 'takeaway', 'focus', 'marker']) optText(p, k, at);
    if (has(p, 'panels')) list(p.panels, `${at}.panels`).forEach((k, j) => typeof k !== 'string' && fail(`${at}.panels[${j}]`, 'text'));
    if (has(p, 'stat')) {
      const s = obj(p.stat, `${at}.stat`);
      optValue(s, 'value', `${at}.stat`);
      optText(s, 'dir', `${at}.stat`);
      optText(s, 'label', `${at}.stat`);
      if (has(s, 'spark')) list(s.spark, `${at}.stat.spark`);
    }
    if (has(p, 'evidence'))
      list(p.evidence, `${at}.evidence`).forEach((e, j) => {
        const ev = obj(e, `${at}.evidence[${j}]`);
        optValue(ev, 'value', `${at}.evidence[${j}]`);
        optText(ev, 'dir', `${at}.evidence[${j}]`);
        optText(ev, 'label', `${at}.evidence[${j}]`);
      });
    if (has(p, 'marker_at')) pair(p.marker_at, `${at}.marker_at`);
  });
}

function checkGeo(v: unknown): void {
  const geo = obj(v, 'geo');
  if (has(geo, 'focus')) {
    const f = obj(geo.focus, 'geo.focus');
    lat(f.lat, 'geo.focus.lat');
    lon(f.lon, 'geo.focus.lon');
  }
  if (has(geo, 'points'))
    list(geo.points, 'geo.points').forEach((raw, i) => {
      const at = `geo.points[${i}]`;
      const p = obj(raw, at);
      // A point without a latitude is kept but not drawn.
      if (p.lat !== null) lat(p.lat, `${at}.lat`);
      if (p.lon !== null) lon(p.lon, `${at}.lon`);
      for (const k of ['label', 'sev', 'layer', 'kind']) optText(p, k, at);
    });
  if (has(geo, 'zones'))
    list(geo.zones, 'geo.zones').forEach((raw, i) => {
      const at = `geo.zones[${i}]`;
      const z = obj(raw, at);
      list(z.polygon, `${at}.polygon`).forEach((c, j) => pair(c, `${at}.polygon[${j}]`));
      for (const k of ['label', 'layer', 'sev']) optText(z, k, at);
    });
  if (has(geo, 'arcs'))
    list(geo.arcs, 'geo.arcs').forEach((raw, i) => {
      const at = `geo.arcs[${i}]`;
      const a = obj(raw, at);
      if (has(a, 'from')) pair(a.from, `${at}.from`);
      if (has(a, 'to')) pair(a.to, `${at}.to`);
      for (const k of ['label', 'layer']) optText(a, k, at);
      if (has(a, 'value')) num(a.value, `${at}.value`);
    });
  if (has(geo, 'density'))
    list(geo.density, 'geo.density').forEach((raw, i) => {
      const at = `geo.density[${i}]`;
      const d = obj(raw, at);
      lat(d.lat, `${at}.lat`);
      lon(d.lon, `${at}.lon`);
      if (has(d, 'weight')) num(d.weight, `${at}.weight`, 0);
    });
}

function checkMap(v: unknown): void {
  const map = obj(v, 'map');
  if (!has(map, 'layers')) return;
  list(map.layers, 'map.layers').forEach((raw, i) => {
    const at = `map.layers[${i}]`;
    const l = obj(raw, at);
    text(l, 'id', at);
    for (const k of ['label', 'color', 'shows']) optText(l, k, at);
  });
}

function checkRoom(v: unknown): GlobalRoomDigest {
  const d = obj(v, 'room');
  num(d.n, 'room.n', 0);
  text(d, 'overall_threat', 'room');
  const counts = has(d, 'counts') ? obj(d.counts, 'room.counts') : {};
  for (const [k, c] of Object.entries(counts)) num(c, `room.counts.${k}`, 0);
  const feeds = has(d, 'feeds') ? list(d.feeds, 'room.feeds') : [];
  feeds.forEach((f, i) => typeof f !== 'string' && fail(`room.feeds[${i}]`, 'text'));
  const points = has(d, 'points') ? list(d.points, 'room.points') : [];
  points.forEach((raw, i) => {
    const at = `room.points[${i}]`;
    const p = obj(raw, at);
    for (const k of ['id', 'label', 'sev']) text(p, k, at);
    lat(p.lat, `${at}.lat`);
    lon(p.lon, `${at}.lon`);
  });
  const rooms = has(d, 'rooms') ? list(d.rooms, 'room.rooms') : [];
  rooms.forEach((raw, i) => {
    const at = `room.rooms[${i}]`;
    const r = obj(raw, at);
    for (const k of ['id', 'need', 'accent', 'headline', 'threat_level']) text(r, k, at);
    optText(r, 'updated', at);
    if (has(r, 'top_risk')) {
      const t = obj(r.top_risk, `${at}.top_risk`);
      optText(t, 'entity', `${at}.top_risk`);
      text(t, 'level', `${at}.top_risk`);
      num(t.score, `${at}.top_risk.score`);
    }
  });
  const risks = has(d, 'risks') ? list(d.risks, 'room.risks') : [];
  risks.forEach((raw, i) => {
    const at = `room.risks[${i}]`;
    const k = obj(raw, at);
    for (const f of ['entity', 'level', 'tracker']) text(k, f, at);
    num(k.score, `${at}.score`);
  });
  return { ...(d as unknown as GlobalRoomDigest), counts: counts as Record<string, number>, feeds: feeds as string[], points: points as GlobalRoomDigest['points'], rooms: rooms as GlobalRoomDigest['rooms'], risks: risks as GlobalRoomDigest['risks'] };
}

// Parses and checks a situation. The optional "room" field carries the situation room's digest.
export function parseSituation(input: string): LoadResult {
  if (!input.trim()) return { ok: false, error: NOTHING_TO_LOAD };
  let raw: unknown;
  try {
    raw = JSON.parse(input);
  } catch (e) {
    return { ok: false, error: notJson(e instanceof Error ? e.message : String(e)) };
  }
  if (!isObj(raw)) return { ok: false, error: NOT_AN_OBJECT };
  try {
    optText(raw, 'headline', 'situation');
    if (has(raw, 'story')) checkStory(raw.story);
    if (has(raw, 'geo')) checkGeo(raw.geo);
    if (has(raw, 'map')) checkMap(raw.map);
    const digest = has(raw, 'room') ? checkRoom(raw.room) : null;
    const { room: _room, ...situation } = raw as Obj & { room?: unknown };
    const s = situation as Situation;
    const shows = (s.story?.points?.length ?? 0) > 0 || (s.geo?.points?.length ?? 0) > 0 || (s.geo?.zones?.length ?? 0) > 0 || (s.geo?.arcs?.length ?? 0) > 0 || digest !== null;
    if (!shows) return { ok: false, error: NOTHING_TO_SHOW };
    return { ok: true, value: { situation: s, digest: digest ?? EMPTY_DIGEST, hasRoom: digest !== null } };
  } catch (e) {
    if (e instanceof Bad) return { ok: false, error: `The situation cannot be shown: ${e.message}` };
    throw e;
  }
}
