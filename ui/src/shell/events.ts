// Page events between the frame, the overlay and the Chat screen.
// {text}: ask this as the user's next message (the Chat screen listens for it).
export const CHAT_ASK_EVENT = 'chat:ask';
