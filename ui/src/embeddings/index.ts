export * from './common';
export * from './provider';
export * from './local';
