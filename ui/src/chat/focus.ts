// The message box takes the focus after the first run, after "New chat" and after Ctrl+N, and after
// a chat action whose control goes away with it (Regenerate, Retry, Stop, sending or leaving an
// edit, answering an approval card), so the next keys typed land in it. A request made before the
// box is drawn waits for it.
let pending = false;
let take: (() => boolean) | null = null;

export function requestComposerFocus(): void {
  pending = !(take?.() ?? false);
}

// The message box offers to take the focus; answers the function that withdraws the offer.
export function offerComposerFocus(focus: () => boolean): () => void {
  take = focus;
  if (pending) pending = !focus();
  return () => {
    if (take === focus) take = null;
  };
}
