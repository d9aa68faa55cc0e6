// Files attached to a message: text files go to the model as text, images as images when the
// chosen model takes them. Both are size-limited: a message is kept in the page's storage.
import type { Attachment } from './sessions';

export const MAX_TEXT_BYTES = 256 * 1024;
export const MAX_IMAGE_BYTES = 1536 * 1024;
export const MAX_FILES = 8;
export const IMAGE_TYPES = ['image/png', 'image/jpeg', 'image/gif', 'image/webp'];
const TEXT_NAMES = /\.(txt|md|markdown|csv|tsv|json|jsonl|ya?ml|toml|ini|cfg|conf|log|xml|html?|css|scss|less|[cm]?[jt]sx?|py|rb|go|rs|java|kt|swift|c|cc|cpp|h|hpp|cs|php|pl|sh|bash|zsh|fish|ps1|sql|r|lua|dart|scala|ex|exs|erl|hs|ml|vue|svelte|tex|diff|patch|env|gitignore|dockerfile|makefile)$/i;

export const tooBig = (name: string, limit: number) => `“${name}” is larger than ${Math.round(limit / 1024)} KB, the most a message can carry.`;
export const noImages = (name: string, model: string) => `“${name}” is an image, and the model ${model || 'chosen'} does not take images. Choose a model that does (for example one with “vision” or “-vl” in its name).`;
export const notAttachable = (name: string) => `“${name}” is neither a text file nor a PNG, JPEG, GIF or WebP image.`;
export const notText = (name: string) => `“${name}” does not read as text.`;
export const tooMany = (n: number) => `A message carries at most ${n} files.`;

// Models known to take images, by the names their makers give them.
const VISION = /gpt-4o|gpt-4\.1|gpt-4-turbo|gpt-5|\bo[134]\b|claude-3|claude-(?:sonnet|opus|haiku)-4|gemini|llava|vision|[-_.]vl\b|-vl[-:]|pixtral|minicpm-v|gemma3|moondream|bakllava|llama4/i;
export const modelTakesImages = (model: string): boolean => VISION.test(model);

export const isTextName = (name: string, type: string): boolean => type.startsWith('text/') || /json|xml|javascript|typescript|yaml|toml|x-sh/.test(type) || TEXT_NAMES.test(name);

export interface FileLike {
  name: string;
  type: string;
  size: number;
  text(): Promise<string>;
  arrayBuffer(): Promise<ArrayBuffer>;
}

function base64(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

// Reads one file as an attachment, or answers why it cannot be one.
export async function readAttachment(file: FileLike, model: string): Promise<Attachment | { error: string }> {
  if (IMAGE_TYPES.includes(file.type)) {
    if (!modelTakesImages(model)) return { error: noImages(file.name, model) };
    if (file.size > MAX_IMAGE_BYTES) return { error: tooBig(file.name, MAX_IMAGE_BYTES) };
    const data = base64(new Uint8Array(await file.arrayBuffer()));
    return { name: file.name, kind: 'image', mime: file.type, size: file.size, dataUrl: `data:${file.type};base64,${data}` };
  }
  if (file.size > MAX_TEXT_BYTES) return { error: isTextName(file.name, file.type) ? tooBig(file.name, MAX_TEXT_BYTES) : notAttachable(file.name) };
  const bytes = new Uint8Array(await file.arrayBuffer());
  let text: string;
  try {
    text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return { error: isTextName(file.name, file.type) ? notText(file.name) : notAttachable(file.name) };
  }
  // A NUL byte is binary data that happens to decode.
  if (text.includes('\u0000')) return { error: notAttachable(file.name) };
  return { name: file.name, kind: 'text', mime: file.type || 'text/plain', size: file.size, text };
}
