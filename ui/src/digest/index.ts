// Turn digests, self-critique and the memory start-up check.
export * from './prompt';
export * from './hooks';
export * from './digest';
export * from './critique';
export * from './startup';
