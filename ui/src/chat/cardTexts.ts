// What an approval card says about what it cannot show at a glance: the size of the content, long
// runs of blank lines, content cut short or too binary to draw as text, and a file the page could
// not look at. Each text is written here once.

const n = (x: number) => x.toLocaleString('en');
const plural = (x: number, one: string, many: string) => `${n(x)} ${x === 1 ? one : many}`;

// The size of a text as it will be written: its lines and its bytes in UTF-8.
export const sizeText = (lines: number, bytes: number) => `${plural(lines, 'line', 'lines')}, ${plural(bytes, 'byte', 'bytes')}`;

// Content that is mostly control characters or NULs is not drawn as text.
export const binaryText = (bytes: number) => `binary content, ${plural(bytes, 'byte', 'bytes')}`;
export const hexHeadLabel = (bytes: number) => `First ${plural(bytes, 'byte', 'bytes')} in hexadecimal`;

// A long run of blank lines is drawn as one marked line, so what follows stays in view.
export const blankRunMark = (lines: number) => `[${plural(lines, 'blank line', 'blank lines')}]`;
export const blankRunsNote = (runs: ReadonlyArray<{ after: number; lines: number }>) => {
  const first = runs[0];
  const where = `${plural(first.lines, 'blank line', 'blank lines')} in a row after line ${n(first.after)}`;
  const more = runs.length > 1 ? ` and ${plural(runs.length - 1, 'more such run', 'more such runs')}` : '';
  return `Holds ${where}${more}.`;
};

// What is drawn of a long text, and what is left out even when all of it is asked for.
export const moreCharsText = (chars: number) => `… ${plural(chars, 'more character', 'more characters')}`;
export const notDrawnText = (chars: number) => `… ${plural(chars, 'more character is', 'more characters are')} not drawn here: too long to show on a card.`;
export const cutNote = (shown: number, chars: number) => `Only the first ${n(shown)} of ${plural(chars, 'character', 'characters')} are drawn below.`;

// An overwrite too long or too binary to compare line by line with the file it replaces.
export const NO_COMPARE = 'Too long or not text enough to compare with the current file: all of it will be replaced by the content below.';

// Browser mode reads no files: a write card cannot say what the file holds now.
export const NO_PREVIEW_IN_BROWSER = 'file previews are not available in the browser: if this file exists, it will be replaced';
