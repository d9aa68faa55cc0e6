export * from './inbox';
export * from './uplink';
