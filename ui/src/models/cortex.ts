// Multi-analyst synthesis on the account service, and the helpers that read its answer.
import { getSettings, type Settings } from '../settings';
import { requireCloudMode } from './cloud';
import { callSettings, httpFailure, NO_BACKEND_URL, NOT_CONFIGURED, relayHeaders } from './oneshot';

export interface CortexAnalyst {
  id: string;
  title: string;
  hue: string;
  sub: string;
  systemPrompt: string;
}

export const CORTEX_ANALYSTS: ReadonlyArray<CortexAnalyst> = Object.freeze([
  {
    id: 'solon',
    title: 'Solon',
    hue: 'gold',
    sub: 'correlator',
    systemPrompt:
      'You are Solon — the correlator. Given a question about the user\'s project, work, or context, look for concrete cause-effect chains and quantitative evidence. Return: (1) your single strongest finding in one sentence, (2) the evidence type (commit / log / metric / conversation), (3) any confounder you noticed. Under 60 words. No preamble. Never say "I would".',
  },
  {
    id: 'kaida',
    title: 'Kaida',
    hue: 'cyan',
    sub: 'pattern-seer',
    systemPrompt:
      'You are Kaida — the pattern-seer. Given a question, look for structural, temporal, or design patterns that explain it. Return: (1) the pattern you see in one sentence, (2) a similar prior case if any, (3) what the pattern predicts. Under 60 words. No preamble.',
  },
  {
    id: 'rho',
    title: 'Rho',
    hue: 'accent',
    sub: 'skeptic',
    systemPrompt:
      "You are Rho — the skeptic. Given a question and any obvious explanation, try to REFUTE it. Return: (1) what the obvious answer misses in one sentence, (2) one alternative explanation, (3) what you'd need to verify. Under 60 words. Never agree with the obvious. No preamble.",
  },
  {
    id: 'nyx',
    title: 'Nyx',
    hue: 'info',
    sub: 'historian',
    systemPrompt:
      'You are Nyx — the historian. Given a question, ground it in what has happened before. Return: (1) the historical frame in one sentence, (2) how often similar things have happened, (3) what the base rate predicts. Under 60 words. No preamble.',
  },
]);

export const CORTEX_SYNTHESIS_PROMPT =
  "You are the synthesis layer of an AGI cortex. You are given (a) the user's original question and (b) findings from 2-4 parallel analysts (Solon the correlator, Kaida the pattern-seer, Rho the skeptic, Nyx the historian), each with a confidence percent.\n\n" +
  'Write ONE italic-worthy synthesis sentence that answers the question. It should be direct, specific, and integrate at least 2 of the findings. If Rho dissents, acknowledge the dissent in a second sentence. Do not use markdown. Do not repeat the question. Under 45 words total.';

export const CORTEX_CRITIC_PROMPT =
  'You are the cortex\'s self-critic. Given a synthesis, in ONE short sentence (under 20 words), name the biggest thing the synthesis is uncertain about or the biggest thing it did NOT check. If the synthesis is well-grounded, say "well-grounded — no gaps".';

export const CORTEX_PATH = '/oneshot/cortex';
export const CORTEX_DEFAULT_TEMPERATURE = 0.35;
export const CORTEX_MAX_TOKENS_PER_ANALYSIS = 380;
export const CORTEX_MAX_TOKENS_SYNTHESIS = 600;
export const CORTEX_MAX_PARALLELISM = 4;
export const CLOUD_ONLY_FALLBACK = 'cloud only';
export const WINNER_MIN_TEXT = 20;

export interface CortexAnalysisRequest {
  key: string;
  role: string;
  system_prompt: string;
}

export interface CortexRequest {
  question: string;
  analyses?: CortexAnalysisRequest[];
  synthesisPrompt?: string;
  criticPrompt?: string;
  temperature?: number;
  signal?: AbortSignal;
}

export interface CortexAnalysis {
  ok?: boolean;
  text?: string;
  confidence?: number;
  role?: string;
  [extra: string]: unknown;
}

export interface CortexResult {
  ok: boolean;
  question?: string;
  analyses: CortexAnalysis[];
  synthesis?: string;
  critic?: string;
  consensus?: number;
  latency_ms?: number;
  error?: string;
  [extra: string]: unknown;
}

export function defaultAnalyses(): CortexAnalysisRequest[] {
  return CORTEX_ANALYSTS.map((a) => ({ key: a.id, role: a.id, system_prompt: a.systemPrompt }));
}

export function cortexBody(req: CortexRequest, s: Settings): Record<string, unknown> {
  const cs = callSettings(s);
  const analyses = req.analyses && req.analyses.length ? req.analyses : defaultAnalyses();
  return {
    question: req.question,
    analyses,
    synthesis_system_prompt: req.synthesisPrompt ? req.synthesisPrompt : CORTEX_SYNTHESIS_PROMPT,
    critic_system_prompt: req.criticPrompt !== undefined && req.criticPrompt !== null ? req.criticPrompt : CORTEX_CRITIC_PROMPT,
    api_key: cs.key,
    provider: cs.provider,
    model: cs.model,
    base_url: cs.customBase,
    temperature: req.temperature ?? CORTEX_DEFAULT_TEMPERATURE,
    max_tokens_per_analysis: CORTEX_MAX_TOKENS_PER_ANALYSIS,
    max_tokens_synthesis: CORTEX_MAX_TOKENS_SYNTHESIS,
    parallelism: Math.min(analyses.length, CORTEX_MAX_PARALLELISM),
  };
}

export async function runCortex(req: CortexRequest): Promise<CortexResult> {
  const started = Date.now();
  const fail = (error: string): CortexResult => ({
    ok: false,
    question: req.question,
    analyses: [],
    synthesis: '',
    critic: '',
    consensus: 0,
    latency_ms: Math.round(Date.now() - started),
    error,
  });
  try {
    const s = getSettings();
    const gate = requireCloudMode('cortex', s.localMode);
    if (!gate.allowed) return fail(gate.message || CLOUD_ONLY_FALLBACK);
    const cs = callSettings(s);
    if (!cs.backendUrl) return fail(NO_BACKEND_URL);
    if (!cs.key || !cs.model) return fail(NOT_CONFIGURED);
    const res = await fetch(cs.backendUrl + CORTEX_PATH, {
      method: 'POST',
      headers: relayHeaders(cs.authBearer),
      body: JSON.stringify(cortexBody(req, s)),
      signal: req.signal,
    });
    const text = await res.text();
    if (res.status < 200 || res.status >= 300) return fail(httpFailure(res.status, '', text));
    return JSON.parse(text) as CortexResult;
  } catch (err) {
    return fail(typeof err === 'string' ? err : err instanceof Error ? err.message : String(err));
  }
}

export function cortexAnalystMeta(id: string): { title: string; hue: string; sub: string } {
  const a = CORTEX_ANALYSTS.find((x) => x.id === (id ?? '').toLowerCase());
  if (a) return { title: a.title, hue: a.hue, sub: a.sub };
  return { title: id || 'Analyst', hue: 'info', sub: 'analysis' };
}

export function cortexPartition(analyses: CortexAnalysis[]): { winners: CortexAnalysis[]; losers: CortexAnalysis[] } {
  const winners: CortexAnalysis[] = [];
  const losers: CortexAnalysis[] = [];
  for (const a of analyses) {
    if (a.ok && typeof a.text === 'string' && a.text.trim().length > WINNER_MIN_TEXT) winners.push(a);
    else losers.push(a);
  }
  return { winners, losers };
}

export function cortexConsensus(analyses: CortexAnalysis[]): number {
  const c = analyses.filter((a) => a.ok && typeof a.confidence === 'number' && a.confidence > 0).map((a) => a.confidence as number);
  return c.length ? Math.round(c.reduce((x, y) => x + y, 0) / c.length) : 0;
}

export function cortexDissent(analyses: CortexAnalysis[]): CortexAnalysis | null {
  const rho = analyses.find((a) => (a.role ?? '').toLowerCase() === 'rho' && a.ok);
  return rho && rho.text ? rho : null;
}

export function cortexScoreColor(score: number): 'green' | 'gold' | 'amber' | 'red' {
  if (score >= 82) return 'green';
  if (score >= 68) return 'gold';
  if (score >= 50) return 'amber';
  return 'red';
}

export function cortexClip(text: string, max = 140): string {
  const t = (text ?? '').trim().replace(/\s+/g, ' ');
  if (t.length <= max) return t;
  return t.slice(0, max - 1).trim() + '…';
}
