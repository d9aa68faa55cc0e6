import type { CSSProperties } from 'react';

const BAR_BG = 'color-mix(in srgb, var(--velmo-fg-3) 18%, transparent)';

export function SkeletonLines({
  height = 14,
  width = '100%',
  radius = 4,
  count = 1,
  gap = 6,
  style,
}: {
  height?: number;
  width?: number | string;
  radius?: number;
  count?: number;
  gap?: number;
  style?: CSSProperties;
}) {
  return (
    <div style={{ display: 'flex', flexDirection: 'column', gap, ...style }} aria-hidden="true">
      {Array.from({ length: count }, (_, i) => (
        <div
          key={i}
          data-testid="skeleton-bar"
          style={{
            height,
            width: count > 1 && i === count - 1 ? '70%' : width,
            borderRadius: radius,
            background: BAR_BG,
            animation: `velmo-pulse 1.2s ease-in-out ${(i * 0.08).toFixed(2)}s infinite alternate`,
          }}
        />
      ))}
    </div>
  );
}

export function Skeleton({ showTitle = false, lines = 4 }: { showTitle?: boolean; lines?: number }) {
  return (
    <div style={{ padding: '14px 16px', borderRadius: 8, border: '1px solid var(--velmo-border)' }}>
      {showTitle && <SkeletonLines height={11} width={140} style={{ marginBottom: 12 }} />}
      <SkeletonLines height={12} count={lines} />
    </div>
  );
}
