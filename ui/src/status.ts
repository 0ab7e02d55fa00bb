// Front-end logic that is independent of rendering.

export interface RuntimeSummary {
  deviceName: string;
  platform: string;
  appVersion: string;
}

export interface ReceivedEvent {
  name: string;
  payload: string;
}

// Keeps the newest events, newest first.
export function pushEvent(list: ReceivedEvent[], name: string, payload: unknown, limit = 20): ReceivedEvent[] {
  const text = payload === undefined ? 'null' : JSON.stringify(payload);
  return [{ name, payload: text }, ...list].slice(0, limit);
}

// The runtime record as the page shows it; anything missing or of another type is left empty.
export function runtimeSummary(value: unknown): RuntimeSummary {
  const v = (typeof value === 'object' && value !== null ? value : {}) as Record<string, unknown>;
  const text = (x: unknown) => (typeof x === 'string' ? x : '');
  return { deviceName: text(v.deviceName), platform: text(v.platform), appVersion: text(v.appVersion) };
}

// The elapsed time as the first-frame log line writes it: one digit after the point.
export function formatElapsed(ms: number): string {
  return `${ms.toFixed(1)}ms`;
}
