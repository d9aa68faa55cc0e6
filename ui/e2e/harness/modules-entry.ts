// Test-only entry: the interface modules of memory, models, digests and settings in one ES module
// that the end-to-end tests load into a real page of the running program.
export * as settings from '../../src/settings';
export * as memory from '../../src/memory';
export * as models from '../../src/models';
export * as digest from '../../src/digest';
export { useMemoryKeychain } from './ipc';
