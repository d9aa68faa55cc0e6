// The theme's font stacks name families of several desktops (tokens.css). WebKitGTK asks
// fontconfig again for every family of a stack that is not installed, for each size and weight the
// page draws with, before it reaches one that is: on a machine with none of them the first layout
// of the window took several times longer than with the family it ends on. So the page asks the
// engine once, at one size, which families of each stack it has, and puts the stack of those (same
// order, the generic families kept) in place of the stylesheet's: the same fonts are chosen, also
// for characters the first font lacks, and the missing ones are looked up once instead of per size.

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

const bare = (family: string) => family.replace(/^['"]|['"]$/g, '').toLowerCase();

// Widths of the probe text drawn with each font-family value, in order.
export type MeasureFamilies = (values: string[]) => number[];

// Each stack cut to the families the engine has (one measuring pass for all), or the stacks
// unchanged when the widths say nothing (no layout, as in a test document).
export function installedStacks(stacks: string[], measure: MeasureFamilies): string[] {
  const lists = stacks.map(splitStack);
  // Families after the first generic one are only asked for characters the fonts before them
  // lack, when the page shows such a character: they cost nothing until then and stay as they are.
  const leading = lists.map((families) => {
    const g = families.findIndex((f) => GENERIC.has(bare(f)));
    return g < 0 ? families : families.slice(0, g);
  });
  const probed = [...new Set(leading.flat().filter((f) => !GENERIC.has(bare(f))))];
  if (probed.length === 0) return stacks;
  const values = [...BASES, ...probed.flatMap((f) => BASES.map((b) => `${f}, ${b}`))];
  const widths = measure(values);
  const [mono, serif] = widths;
  if (widths.length !== values.length || !(mono > 0) || !(serif > 0) || mono === serif) return stacks;
  // A family that is there draws the text itself in front of either fallback.
  const present = new Set(probed.filter((_, i) => widths[2 + 2 * i] !== mono || widths[3 + 2 * i] !== serif));
  return lists.map((families, i) => {
    const kept = families.filter((f, at) => at >= leading[i].length || GENERIC.has(bare(f)) || present.has(f));
    return kept.length > 0 ? kept.join(', ') : stacks[i];
  });
}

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

// Puts the installed stack of each font token on the root element (inline, so it wins over the
// stylesheet) where it differs from the stylesheet's. Needs the body and the stylesheet.
export function applyInstalledFonts(tokens: readonly string[] = FONT_TOKENS, doc: Document = document): void {
  if (!doc.body) return;
  const root = doc.documentElement;
  const style = getComputedStyle(root);
  const stacks = tokens.map((t) => style.getPropertyValue(t).trim());
  const installed = installedStacks(stacks, measureIn(doc));
  tokens.forEach((token, i) => {
    if (stacks[i] && installed[i] !== stacks[i]) root.style.setProperty(token, installed[i]);
  });
}
