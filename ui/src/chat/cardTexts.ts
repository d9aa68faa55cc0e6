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

// What lies between the beginning and the end drawn of a long text, and one page of all of it.
export const gapText = (chars: number, lines: number) =>
  `… ${plural(chars, 'character', 'characters')}${lines ? ` (${plural(lines, 'line break', 'line breaks')})` : ''} in between, not drawn here …`;
export const pageText = (page: number, pages: number, from: number, to: number, chars: number) =>
  `Page ${n(page)} of ${n(pages)}: characters ${n(from + 1)} to ${n(to)} of ${n(chars)}`;
export const cutNote = (chars: number) => `This holds ${plural(chars, 'character', 'characters')}: its beginning and its end are drawn below, and Show all draws all of it, a page at a time.`;

// The warning line: what a card draws differently from the raw text, and which characters it found.
export const MIXED_DIRECTIONS_WARNING = 'Right-to-left text is mixed in: each word is drawn in a box of its own, left to right in the order it is used.';
export const FOLDED_WARNING = 'Long runs of blank or invisible characters are folded into one mark, such as [1,001 × U+200B].';
export const SPACES_WARNING = 'Spaces other than the ordinary space are written out where they stand: what looks like two arguments may be one.';
export const scriptsWarning = (scripts: readonly string[]) => `A word mixes letters of different scripts (${listed(scripts)}): the letters unlike the rest of their word are marked.`;
export const COMBINING_WARNING = 'Long stacks of combining marks are cut to one mark, such as [300 combining marks: U+0301].';
export const FOUND_MAX = 8;
export const foundText = (marks: readonly string[]) =>
  `Found: ${marks.slice(0, FOUND_MAX).join(', ')}${marks.length > FOUND_MAX ? ` and ${plural(marks.length - FOUND_MAX, 'more kind', 'more kinds')}` : ''}.`;

// The warning's short form beside the buttons.
const listed = (parts: readonly string[]) => (parts.length > 1 ? `${parts.slice(0, -1).join(', ')} and ${parts[parts.length - 1]}` : (parts[0] ?? ''));
const some = (xs: readonly string[]) => `${xs.slice(0, FOUND_MAX).join(', ')}${xs.length > FOUND_MAX ? ' …' : ''}`;
export interface NearWarning {
  marks: readonly string[] | null;
  spaces?: readonly string[];
  scripts?: readonly string[];
  folded: boolean;
  combining?: boolean;
  mixed: boolean;
  where?: readonly string[];
}
export const nearWarningText = ({ marks, spaces = [], scripts = [], folded, combining = false, mixed, where = [] }: NearWarning) => {
  const parts = [
    ...(marks ? [`hidden characters written out (${some(marks)})`] : []),
    ...(spaces.length ? [`spaces other than U+0020 written out (${some(spaces)})`] : []),
    ...(scripts.length ? [`words mixing scripts (${listed(scripts)})`] : []),
    ...(folded ? ['long blank or invisible runs, folded'] : []),
    ...(combining ? ['stacks of combining marks, cut'] : []),
    ...(mixed ? ['right-to-left text, drawn a word to a box'] : []),
  ];
  const at = where.length ? `, in ${listed(where.slice(0, FOUND_MAX))}${where.length > FOUND_MAX ? ' …' : ''}` : '';
  return `Before you approve: this holds ${listed(parts)}${at}.`;
};

// An argument no program or file can be given: JavaScript text may hold half of a surrogate pair,
// which has no UTF-8 form.
export const loneSurrogateText = (field: string, code: string) =>
  `${field} holds ${code}, half of a character (a lone surrogate) that has no UTF-8 form: nothing was asked of you and nothing ran`;

// An overwrite too long or too binary to compare line by line with the file it replaces.
export const NO_COMPARE = 'Too long or not text enough to compare with the current file: all of it will be replaced by the content below.';

// Browser mode reads no files: a write card cannot say what the file holds now.
export const NO_PREVIEW_IN_BROWSER = 'file previews are not available in the browser: if this file exists, it will be replaced';
