// Placeholder until the chat screen lands.
export default function ChatScreen() {
  return <p className="vx-dim">The conversation appears here.</p>;
}
