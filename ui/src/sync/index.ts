export * from './crypto';
export * from './sync';
