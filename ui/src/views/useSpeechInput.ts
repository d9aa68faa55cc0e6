import { useCallback, useEffect, useRef, useState } from 'react';

export const SPEECH_UNSUPPORTED = 'Speech recognition not supported in this browser/webview.';
const SPEECH_ERRORS: Record<string, string> = {
  'not-allowed': 'Microphone permission denied.',
  'no-speech': 'No speech detected — try again.',
  'audio-capture': 'No microphone found.',
  network: 'Network error during speech recognition.',
};
export const speechErrorText = (code: string | undefined): string => SPEECH_ERRORS[code ?? ''] ?? `Speech error: ${code || 'unknown'}`;

interface RecognitionResult {
  isFinal: boolean;
  0: { transcript: string };
}
interface RecognitionEvent {
  resultIndex: number;
  results: ArrayLike<RecognitionResult>;
}
interface Recognizer {
  lang: string;
  interimResults: boolean;
  continuous: boolean;
  maxAlternatives: number;
  onresult: ((e: RecognitionEvent) => void) | null;
  onerror: ((e: { error?: string }) => void) | null;
  onend: (() => void) | null;
  start(): void;
  stop(): void;
  abort(): void;
}
type RecognizerCtor = new () => Recognizer;

function recognizerCtor(): RecognizerCtor | null {
  if (typeof window === 'undefined') return null;
  const w = window as unknown as { SpeechRecognition?: RecognizerCtor; webkitSpeechRecognition?: RecognizerCtor };
  return w.SpeechRecognition ?? w.webkitSpeechRecognition ?? null;
}

// Level of one frame of time-domain bytes: 3.5 × RMS of (byte − 128) / 128, at most 1.
export function meterLevel(bytes: ArrayLike<number>): number {
  if (bytes.length === 0) return 0;
  let sum = 0;
  for (let i = 0; i < bytes.length; i++) {
    const v = (bytes[i] - 128) / 128;
    sum += v * v;
  }
  return Math.min(1, 3.5 * Math.sqrt(sum / bytes.length));
}

const errMsg = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function useSpeechInput(options: { onFinal(text: string): void; onError?(msg: string): void; lang?: string; interim?: boolean }) {
  const [supported] = useState(() => recognizerCtor() !== null);
  const [listening, setListening] = useState(false);
  const [interim, setInterim] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [volume, setVolume] = useState(0);
  const opts = useRef(options);
  opts.current = options;
  const rec = useRef<Recognizer | null>(null);
  const meter = useRef<{ raf: number; stream?: MediaStream; ctx?: AudioContext; alive: boolean } | null>(null);

  const fail = useCallback((msg: string) => {
    setError(msg);
    opts.current.onError?.(msg);
  }, []);

  const teardownMeter = useCallback(() => {
    const m = meter.current;
    meter.current = null;
    if (m) {
      m.alive = false;
      if (m.raf) cancelAnimationFrame(m.raf);
      m.stream?.getTracks().forEach((t) => t.stop());
      m.ctx?.close().catch(() => undefined);
    }
    setVolume(0);
  }, []);

  const startMeter = useCallback(async () => {
    const m: { raf: number; stream?: MediaStream; ctx?: AudioContext; alive: boolean } = { raf: 0, alive: true };
    meter.current = m;
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      m.stream = stream;
      const Ctx = (window as unknown as { AudioContext?: typeof AudioContext }).AudioContext;
      if (!m.alive || !Ctx) {
        if (!m.alive) stream.getTracks().forEach((t) => t.stop());
        return;
      }
      const ctx = new Ctx();
      m.ctx = ctx;
      const analyser = ctx.createAnalyser();
      analyser.fftSize = 512;
      analyser.smoothingTimeConstant = 0.55;
      ctx.createMediaStreamSource(stream).connect(analyser);
      const buf = new Uint8Array(analyser.fftSize);
      const frame = () => {
        if (!m.alive) return;
        analyser.getByteTimeDomainData(buf);
        setVolume(meterLevel(buf));
        m.raf = requestAnimationFrame(frame);
      };
      m.raf = requestAnimationFrame(frame);
    } catch {
      // no microphone: no meter
    }
  }, []);

  const start = useCallback(() => {
    if (rec.current) return;
    const Ctor = recognizerCtor();
    if (!Ctor) {
      fail(SPEECH_UNSUPPORTED);
      return;
    }
    setError(null);
    setInterim('');
    let finalText = '';
    try {
      const r = new Ctor();
      r.lang = opts.current.lang || (typeof navigator !== 'undefined' && navigator.language) || 'en-US';
      r.interimResults = opts.current.interim !== false;
      r.continuous = false;
      r.maxAlternatives = 1;
      r.onresult = (e) => {
        let now = '';
        for (let i = e.resultIndex; i < e.results.length; i++) {
          const res = e.results[i];
          if (res.isFinal) finalText += res[0].transcript;
          else now += res[0].transcript;
        }
        if (finalText) setInterim(finalText);
        else if (now) setInterim(now);
      };
      r.onerror = (e) => fail(speechErrorText(e.error));
      r.onend = () => {
        rec.current = null;
        setListening(false);
        teardownMeter();
        setInterim('');
        const text = finalText.trim();
        if (text) opts.current.onFinal(text);
      };
      rec.current = r;
      r.start();
      setListening(true);
      void startMeter();
    } catch (e) {
      rec.current = null;
      fail(errMsg(e));
    }
  }, [fail, startMeter, teardownMeter]);

  const stop = useCallback(() => {
    try {
      rec.current?.stop();
    } catch {
      // already stopped
    }
    teardownMeter();
  }, [teardownMeter]);

  const toggle = useCallback(() => (rec.current ? stop() : start()), [start, stop]);

  useEffect(
    () => () => {
      const r = rec.current;
      rec.current = null;
      if (r) {
        r.onend = null;
        try {
          r.abort();
        } catch {
          // nothing to abort
        }
      }
      teardownMeter();
    },
    [teardownMeter],
  );

  return { supported, listening, interim, error, volume, start, stop, toggle };
}
