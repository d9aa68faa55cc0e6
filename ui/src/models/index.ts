// Model routing: one-shot calls, the direct runner, cortex synthesis and the cloud gate.
export * from './loopback';
export * from './oneshot';
export * from './runner';
export * from './cortex';
export * from './cloud';
