// The renderer log channel: every call goes to the core's log (chronik_write) and the console.
import { invoke } from '../bridge';

export type Level = 'debug' | 'info' | 'warn' | 'error' | 'fatal';
export interface LogOptions {
  module?: string;
  method?: string;
  message: string;
  data?: unknown;
}

// A JSON-safe copy: functions dropped, repeated objects marked.
export function safeCopy(value: unknown): unknown {
  const seen = new WeakSet<object>();
  const walk = (v: unknown): unknown => {
    if (typeof v === 'function' || typeof v === 'symbol') return undefined;
    if (typeof v === 'bigint') return v.toString();
    if (v === null || typeof v !== 'object') return v;
    if (seen.has(v)) return '[Circular]';
    seen.add(v);
    if (Array.isArray(v)) return v.map((x) => (walk(x) === undefined ? null : walk(x)));
    const out: Record<string, unknown> = {};
    for (const [k, x] of Object.entries(v)) {
      const w = walk(x);
      if (w !== undefined) out[k] = w;
    }
    return out;
  };
  try {
    return walk(value);
  } catch (err) {
    return `[Unclonable Object: ${String(err)}]`;
  }
}

export function buildPayload(level: Level, o: LogOptions, defaultModule: string, now: number) {
  const payload: Record<string, unknown> = {
    level,
    module: o.module ?? defaultModule,
    method: o.method ?? null,
    message: o.message,
    data: null,
    error: null,
    userId: null,
    tenantId: null,
    windowId: null,
    createdAt: now,
  };
  if (o.data instanceof Error) {
    payload.error = { name: o.data.name, message: o.data.message, stack: o.data.stack ?? null };
  } else if (o.data !== undefined) {
    payload.data = safeCopy(o.data);
  }
  return payload;
}

export class RendererLogger {
  constructor(private readonly defaultModule = 'desktop-ui') {}

  private send(level: Level, input: string | LogOptions): void {
    const o = typeof input === 'string' ? { message: input } : input;
    const payload = buildPayload(level, o, this.defaultModule, Date.now());
    const prefix = `[${payload.module}${o.method ? `:${o.method}` : ''}]`;
    const consoleFn = level === 'fatal' || level === 'error' ? console.error : level === 'warn' ? console.warn : console.log;
    consoleFn(prefix, o.message, o.data ?? '');
    try {
      invoke('chronik_write', { payload }).catch(() => undefined);
    } catch (err) {
      console.warn('[logger] could not send', err);
    }
  }

  debug(o: string | LogOptions) { this.send('debug', o); }
  info(o: string | LogOptions) { this.send('info', o); }
  warn(o: string | LogOptions) { this.send('warn', o); }
  error(o: string | LogOptions) { this.send('error', o); }
  fatal(o: string | LogOptions) { this.send('fatal', o); }
}

export const logger = new RendererLogger();
