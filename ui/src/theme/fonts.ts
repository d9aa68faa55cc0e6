// The theme's font stacks name families of several desktops (tokens.css). WebKitGTK asks
// fontconfig again for every family of a stack that is not installed, for each size and weight the
// page draws with, before it reaches one that is: on a machine with none of them the first layout
// of the window took several times longer than with the family it ends on. So the page asks the
// engine once, at one size, which families of each stack it has, and puts the stack of those (same
// order, the generic families kept) in place of the stylesheet's: the same fonts are chosen, also
// for characters the first font lacks, and the missing ones are looked up once instead of per size.
// In the native window the shell answers which families the engine takes instead, from the same
// font configuration, so even that one pass stays out of the way of the first drawing.

import { isNativeShell } from '../bridge';

export const FONT_TOKENS = ['--font', '--font-mono'] as const;

// Families every engine resolves itself; they always stay.
const GENERIC = new Set(['serif', 'sans-serif', 'monospace', 'cursive', 'fantasy', 'math', 'emoji', 'fangsong']);

// Spaces and digits too: an emoji font has those and nothing else of this text.
const PROBE_TEXT = 'mmmmmwwiill 0123 QW@#';
const BASES = ['monospace', 'serif'] as const;

export function splitStack(stack: string): string[] {
  return stack
    .split(',')
    .map((f) => f.trim())
    .filter((f) => f.length > 0);
}

const unquoted = (family: string) => family.replace(/^['"]|['"]$/g, '');
const bare = (family: string) => unquoted(family).toLowerCase();

// Widths of the probe text drawn with each font-family value, in order.
export type MeasureFamilies = (values: string[]) => number[];

// The families of each stack that need an answer: those before its first generic one. Families
// after it are only asked for characters the fonts before them lack, when the page shows such a
// character: they cost nothing until then and stay as they are.
function leadingOf(lists: string[][]): string[][] {
  return lists.map((families) => {
    const g = families.findIndex((f) => GENERIC.has(bare(f)));
    return g < 0 ? families : families.slice(0, g);
  });
}

function probedOf(leading: string[][]): string[] {
  return [...new Set(leading.flat().filter((f) => !GENERIC.has(bare(f))))];
}

// Each stack without the leading families that are not `present`.
function cutStacks(stacks: string[], lists: string[][], leading: string[][], present: (family: string) => boolean): string[] {
  return lists.map((families, i) => {
    const kept = families.filter((f, at) => at >= leading[i].length || GENERIC.has(bare(f)) || present(f));
    return kept.length > 0 ? kept.join(', ') : stacks[i];
  });
}

// Each stack cut to the families the engine has (one measuring pass for all), or the stacks
// unchanged when the widths say nothing (no layout, as in a test document).
export function installedStacks(stacks: string[], measure: MeasureFamilies): string[] {
  const lists = stacks.map(splitStack);
  const leading = leadingOf(lists);
  const probed = probedOf(leading);
  if (probed.length === 0) return stacks;
  const values = [...BASES, ...probed.flatMap((f) => BASES.map((b) => `${f}, ${b}`))];
  const widths = measure(values);
  const [mono, serif] = widths;
  if (widths.length !== values.length || !(mono > 0) || !(serif > 0) || mono === serif) return stacks;
  // A family that is there draws the text itself in front of either fallback.
  const present = new Set(probed.filter((_, i) => widths[2 + 2 * i] !== mono || widths[3 + 2 * i] !== serif));
  return cutStacks(stacks, lists, leading, (f) => present.has(f));
}

// Answers which of the named families (unquoted) the engine takes; null when it cannot say.
export type AskEngine = (families: string[]) => Promise<string[] | null>;

// Each stack cut to the families the engine says it takes, or null when it did not answer.
export async function engineStacks(stacks: string[], ask: AskEngine): Promise<string[] | null> {
  const lists = stacks.map(splitStack);
  const leading = leadingOf(lists);
  const probed = probedOf(leading);
  if (probed.length === 0) return stacks;
  const taken = await ask(probed.map(unquoted));
  if (!taken) return null;
  const names = new Set(taken.map((f) => f.toLowerCase()));
  return cutStacks(stacks, lists, leading, (f) => names.has(bare(f)));
}

// The native window's shell answers from the system's font configuration as its engine decides,
// which spares the page laying text out in each family before its first drawing.
export const FONT_FAMILIES_PATH = '/__font-families';
export const askWindowShell: AskEngine = async (families) => {
  try {
    const res = await fetch(`${FONT_FAMILIES_PATH}?families=${encodeURIComponent(families.join(','))}`);
    if (!res.ok) return null;
    const body: unknown = await res.json();
    return Array.isArray(body) && body.every((f) => typeof f === 'string') ? (body as string[]) : null;
  } catch {
    return null;
  }
};

function measureIn(doc: Document): MeasureFamilies {
  return (values) => {
    const box = doc.createElement('div');
    box.setAttribute('aria-hidden', 'true');
    box.style.cssText = 'position:absolute;left:-10000px;top:0;visibility:hidden;white-space:nowrap;font-size:32px;';
    const spans = values.map((v) => {
      const s = doc.createElement('span');
      s.style.fontFamily = v;
      s.style.display = 'inline-block';
      s.textContent = PROBE_TEXT;
      box.appendChild(s);
      return s;
    });
    doc.body.appendChild(box);
    try {
      return spans.map((s) => s.getBoundingClientRect().width);
    } finally {
      box.remove();
    }
  };
}

function stacksOf(tokens: readonly string[], doc: Document): string[] {
  const style = getComputedStyle(doc.documentElement);
  return tokens.map((t) => style.getPropertyValue(t).trim());
}

function putStacks(tokens: readonly string[], stacks: string[], installed: string[], doc: Document): void {
  tokens.forEach((token, i) => {
    if (stacks[i] && installed[i] !== stacks[i]) doc.documentElement.style.setProperty(token, installed[i]);
  });
}

// Puts the installed stack of each font token on the root element (inline, so it wins over the
// stylesheet) where it differs from the stylesheet's. Needs the body and the stylesheet.
export function applyInstalledFonts(tokens: readonly string[] = FONT_TOKENS, doc: Document = document): void {
  if (!doc.body) return;
  const stacks = stacksOf(tokens, doc);
  putStacks(tokens, stacks, installedStacks(stacks, measureIn(doc)), doc);
}

// As applyInstalledFonts, asking `ask` (in the native window, its shell) first and measuring only
// when it does not answer.
export async function settleFonts(
  tokens: readonly string[],
  ask: AskEngine | null = isNativeShell() ? askWindowShell : null,
  doc: Document = document,
): Promise<void> {
  if (ask) {
    const stacks = stacksOf(tokens, doc);
    const installed = await engineStacks(stacks, ask);
    if (installed) {
      putStacks(tokens, stacks, installed, doc);
      return;
    }
  }
  applyInstalledFonts(tokens, doc);
}
