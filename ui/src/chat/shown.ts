import type { ChatItem } from './sessions';

// A model turn that only called tools leaves an empty reply: nothing to draw.
export const isShown = (i: ChatItem): boolean => !(i.kind === 'assistant' && i.state === 'done' && !i.text && !i.error);
export const hasShownItems = (items: readonly ChatItem[] | undefined): boolean => !!items?.some(isShown);
