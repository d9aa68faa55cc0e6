import { createStore } from '../lib/createStore';

export interface WorldState {
  stats: unknown | null;
  entities: unknown[];
  selectedEntityId: string | null;
  neighbors: unknown[];
  resolveResults: unknown[];
  currentPlan: unknown | null;
  planning: boolean;
  planError: string | null;
  setStats(v: unknown | null): void;
  setEntities(v: unknown[]): void;
  setSelectedEntity(v: string | null): void;
  setNeighbors(v: unknown[]): void;
  setResolveResults(v: unknown[]): void;
  setCurrentPlan(v: unknown | null): void;
  setPlanning(v: boolean): void;
  setPlanError(v: string | null): void;
}

export const useWorldStore = createStore<WorldState>((set) => ({
  stats: null,
  entities: [],
  selectedEntityId: null,
  neighbors: [],
  resolveResults: [],
  currentPlan: null,
  planning: false,
  planError: null,
  setStats: (stats) => set({ stats }),
  setEntities: (entities) => set({ entities }),
  setSelectedEntity: (selectedEntityId) => set({ selectedEntityId }),
  setNeighbors: (neighbors) => set({ neighbors }),
  setResolveResults: (resolveResults) => set({ resolveResults }),
  setCurrentPlan: (currentPlan) => set({ currentPlan }),
  setPlanning: (planning) => set({ planning }),
  setPlanError: (planError) => set({ planError }),
}));

const KINDS: Record<string, [string, string]> = {
  file: ['📄', '#7c5cff'],
  app: ['⚡', '#ff8a4c'],
  url: ['🔗', '#3ecf8e'],
  person: ['👤', '#ff6b9d'],
  project: ['📁', '#79c0ff'],
};
const OTHER_KIND: [string, string] = ['•', '#8888a0'];

export const entityKindIcon = (kind: string): string => (Object.hasOwn(KINDS, kind) ? KINDS[kind] : OTHER_KIND)[0];
export const entityKindColor = (kind: string): string => (Object.hasOwn(KINDS, kind) ? KINDS[kind] : OTHER_KIND)[1];
