// Features that only run on the account service are refused in Local Mode, with one message.
import { getSettings } from '../settings';

export const CLOUD_FEATURES: Readonly<Record<string, string>> = Object.freeze({
  cortex: 'Cortex (multi-model synthesis)',
  'intel-center': 'Intelligence Center',
  'paper-review': 'Paper Review',
  'patent-strategy': 'Patent Strategy',
  'image-generation': 'Image generation (Stable Diffusion / DALL·E)',
  'video-generation': 'Video generation (CogVideoX)',
});

export const LOCAL_MODE_REFUSAL_SUFFIX =
  " runs on our servers (multi-model orchestration or persistent state). It's disabled while you're in Local Mode. Switch to Cloud Mode in Settings → Local Mode to use it — your normal chat keeps running fully on your machine.";

export type CloudGate = { allowed: true } | { allowed: false; message: string };

export function requireCloudMode(featureId: string, isLocal: boolean = getSettings().localMode): CloudGate {
  if (!isLocal) return { allowed: true };
  const name = CLOUD_FEATURES[featureId] ?? featureId;
  return { allowed: false, message: name + LOCAL_MODE_REFUSAL_SUFFIX };
}
