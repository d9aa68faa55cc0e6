import './tokens.css';

export type RiskLevel = 'READ' | 'WRITE' | 'ADMIN';

// Each level's colour (marks, edges, tints) and the colour its text takes: the theme's success,
// warning and danger text colours, which stay readable (4.5:1) on the level's tint where the level's
// own colour would not.
const RISK: Record<RiskLevel, { color: string; text: string }> = {
  READ: { color: '#1f9d57', text: 'var(--velmo-success)' },
  WRITE: { color: '#c98a16', text: 'var(--velmo-warn)' },
  ADMIN: { color: '#d6404e', text: 'var(--velmo-danger)' },
};

export function riskColor(level: RiskLevel): string {
  return RISK[level]?.color ?? '#889';
}

export function riskTextColor(level: RiskLevel): string {
  return RISK[level]?.text ?? 'var(--velmo-fg-2)';
}

// The level's colour at `percent` % opacity, for badge backgrounds.
export function riskTint(level: RiskLevel, percent: number): string {
  const alpha = Math.max(0, Math.min(100, Math.round(percent * 2.55)));
  return riskColor(level) + alpha.toString(16).padStart(2, '0');
}
