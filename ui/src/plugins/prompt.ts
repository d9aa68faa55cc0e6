// What the enabled plugins offer the chat model: tool schemas and system-prompt blocks.
import { enabledPlugins, hasCapability, type PluginTool } from './registry';

export function collectPluginToolSchemas(): PluginTool[] {
  const out: PluginTool[] = [];
  for (const rec of enabledPlugins()) {
    for (const tool of rec.manifest.tools ?? []) {
      if ((tool.needs ?? []).every((need) => hasCapability(rec, need))) out.push(tool);
    }
  }
  return out;
}

export const PROMPT_BLOCK_HEADING = '## Plugin: ';

export function collectPluginSystemPrompt(): string {
  const blocks: string[] = [];
  for (const rec of enabledPlugins()) {
    const text = typeof rec.manifest.system_prompt === 'string' ? rec.manifest.system_prompt.trim() : '';
    if (text) blocks.push(`${PROMPT_BLOCK_HEADING}${rec.manifest.name} (${rec.manifest.id})\n${text}`);
  }
  return blocks.join('\n\n');
}
