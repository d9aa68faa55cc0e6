import { afterEach, describe, expect, it } from 'vitest';

import { applyInstalledFonts, engineStacks, installedStacks, settleFonts, type AskEngine, type MeasureFamilies } from './fonts';

const SANS = "system-ui, -apple-system, 'Segoe UI', 'Cantarell', 'Ubuntu', sans-serif, 'Noto Color Emoji'";
const MONO = "'JetBrains Mono', 'SF Mono', 'DejaVu Sans Mono', ui-monospace, monospace, 'Noto Color Emoji'";

// An engine with these families (own widths): a value draws with its first family it has.
function engine(has: Record<string, number>): { measure: MeasureFamilies; asked: string[][] } {
  const widths: Record<string, number> = { monospace: 300, serif: 250, ...has };
  const asked: string[][] = [];
  const measure: MeasureFamilies = (values) => {
    asked.push(values);
    return values.map((v) => {
      const first = v.split(',').map((f) => f.trim().replace(/^'|'$/g, '')).find((f) => f in widths);
      return first ? widths[first] : 0;
    });
  };
  return { measure, asked };
}

const MACHINES: [string, Record<string, number>, string[]][] = [
    ['none of the desktop families', { 'DejaVu Sans Mono': 310 }, ["sans-serif, 'Noto Color Emoji'", "'DejaVu Sans Mono', monospace, 'Noto Color Emoji'"]],
    ['a GNOME machine', { 'system-ui': 280, Cantarell: 280, 'DejaVu Sans Mono': 310 }, ["system-ui, 'Cantarell', sans-serif, 'Noto Color Emoji'", "'DejaVu Sans Mono', monospace, 'Noto Color Emoji'"]],
    ['families in the stacks order, whatever their widths', { Ubuntu: 300, 'Segoe UI': 250, 'JetBrains Mono': 300, 'DejaVu Sans Mono': 310 }, ["'Segoe UI', 'Ubuntu', sans-serif, 'Noto Color Emoji'", "'JetBrains Mono', 'DejaVu Sans Mono', monospace, 'Noto Color Emoji'"]],
];

describe('installedStacks', () => {
  it.each(MACHINES)('keeps only the installed families before the generic one: %s', (_, has, want) => {
    const { measure, asked } = engine(has);
    expect(installedStacks([SANS, MONO], measure)).toEqual(want);
    // One measuring pass; the fallbacks after the generic family are never probed.
    expect(asked).toHaveLength(1);
    expect(asked[0].some((v) => v.includes('Noto Color Emoji'))).toBe(false);
  });

  it('leaves the stacks as they are when the widths tell nothing', () => {
    const zero: MeasureFamilies = (values) => values.map(() => 0);
    const same: MeasureFamilies = (values) => values.map(() => 120);
    const short: MeasureFamilies = () => [300, 250];
    for (const m of [zero, same, short]) expect(installedStacks([SANS, MONO], m)).toEqual([SANS, MONO]);
  });

  it('needs no measuring for a stack of generic families', () => {
    const { measure, asked } = engine({});
    expect(installedStacks(['sans-serif', ''], measure)).toEqual(['sans-serif', '']);
    expect(asked).toHaveLength(0);
  });
});

describe('engineStacks', () => {
  // The window's shell answers from the font configuration what measuring would find.
  it.each(MACHINES)('cuts the stacks as measuring would: %s', async (_, has, want) => {
    const asked: string[][] = [];
    const ask: AskEngine = async (families) => {
      asked.push(families);
      return families.filter((f) => f.toLowerCase() in Object.fromEntries(Object.keys(has).map((k) => [k.toLowerCase(), 1])));
    };
    expect(await engineStacks([SANS, MONO], ask)).toEqual(want);
    // One question, with unquoted names, none after a generic family.
    expect(asked).toHaveLength(1);
    expect(asked[0]).toContain('Segoe UI');
    expect(asked[0].some((f) => f.includes("'") || f.includes('Noto Color Emoji'))).toBe(false);
  });

  it('says nothing when the shell does not answer, and the page measures instead', async () => {
    expect(await engineStacks([SANS], async () => null)).toBeNull();
    document.documentElement.style.setProperty('--font', SANS);
    await settleFonts(['--font'], async () => null);
    // Measured in a document without layout: unchanged, as applyInstalledFonts leaves it.
    expect(document.documentElement.style.getPropertyValue('--font')).toBe(SANS);
    await settleFonts(['--font'], async () => ['Cantarell']);
    expect(document.documentElement.style.getPropertyValue('--font')).toBe("'Cantarell', sans-serif, 'Noto Color Emoji'");
    document.documentElement.removeAttribute('style');
  });
});

describe('applyInstalledFonts', () => {
  afterEach(() => document.documentElement.removeAttribute('style'));

  it('changes nothing in a document without layout', () => {
    document.documentElement.style.setProperty('--font', SANS);
    applyInstalledFonts(['--font']);
    expect(document.documentElement.style.getPropertyValue('--font')).toBe(SANS);
  });
});
