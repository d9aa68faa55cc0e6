import './tokens.css';

export type RiskLevel = 'READ' | 'WRITE' | 'ADMIN';

const RISK_COLORS: Record<RiskLevel, string> = {
  READ: '#1f9d57',
  WRITE: '#c98a16',
  ADMIN: '#d6404e',
};

export function riskColor(level: RiskLevel): string {
  return RISK_COLORS[level] ?? '#889';
}

// Text in a level's colour: the theme's success, warning and danger text colours, which stay
// readable (4.5:1) on the level's tint where the level's own colour would not.
const RISK_TEXT: Record<RiskLevel, string> = {
  READ: 'var(--velmo-success)',
  WRITE: 'var(--velmo-warn)',
  ADMIN: 'var(--velmo-danger)',
};

export function riskTextColor(level: RiskLevel): string {
  return RISK_TEXT[level] ?? 'var(--velmo-fg-2)';
}

// The level's colour at `percent` % opacity, for badge backgrounds.
export function riskTint(level: RiskLevel, percent: number): string {
  const alpha = Math.max(0, Math.min(100, Math.round(percent * 2.55)));
  return riskColor(level) + alpha.toString(16).padStart(2, '0');
}
