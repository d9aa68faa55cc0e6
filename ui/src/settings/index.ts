// Placeholder for the interface's settings store: only the shape the feature modules read.
// The real store (persisted, with keys kept in the secret store) replaces this file.

export interface Settings {
  backendUrl: string;
  authBearer: string;
  provider: string;
  providerKeys: Record<string, string>;
  apiKey: string;
  model: string;
  customBaseUrl: string;
  localMode: boolean;
  digestProvider: string;
  digestModel: string;
  workspaceFolder: string;
  sessionId: string;
}

const defaults: Settings = {
  backendUrl: '',
  authBearer: '',
  provider: '',
  providerKeys: {},
  apiKey: '',
  model: '',
  customBaseUrl: '',
  localMode: false,
  digestProvider: '',
  digestModel: '',
  workspaceFolder: '',
  sessionId: '',
};

export function getSettings(): Settings {
  return defaults;
}
