export * from './registry';
export * from './prompt';
export * from './signature';
