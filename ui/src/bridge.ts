// The one way the page talks to the core: invoke(name, args) for commands, on(name, handler)
// for events. Inside the desktop shell it uses the shell's injected native bridge; in a browser
// it uses the test host's HTTP bridge on the page's own origin.
//
// Native bridge (WebKit message handler "danvelo"):
//   page -> shell: postMessage(JSON text {"id": <number>, "cmd": <name>, "args": <object>})
//   shell -> page: window.__danveloBridge.settle(id, ok, "<JSON text of the value or error>")
//                  window.__danveloBridge.event("<name>", "<JSON text of the payload>")
// HTTP bridge (test host):
//   POST ./invoke/<name> with "Authorization: Bearer <token>" and the JSON arguments,
//   answered {"result": value} or {"error": "text"}; events from GET ./events?token=<token> as
//   server-sent events named after the event. The token comes from the page address's
//   fragment ("#token=...").
//
// A failed command rejects with its plain error text (a string). Payloads are data only: they
// are parsed as JSON and never evaluated or inserted as markup.

export type EventHandler = (payload: unknown) => void;
export type Unlisten = () => void;

export interface Transport {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  on(name: string, handler: EventHandler): Unlisten;
}

interface NativeHandler {
  postMessage(message: string): void;
}

interface BridgeGlobals {
  webkit?: { messageHandlers?: { danvelo?: NativeHandler } };
  __danveloBridge?: NativeReceiver;
  location?: { hash: string };
  EventSource?: typeof EventSource;
  fetch?: typeof fetch;
}

export interface NativeReceiver {
  settle(id: number, ok: boolean, valueJson: string): void;
  event(name: string, payloadJson: string): void;
}

class Listeners {
  private handlers = new Map<string, Set<EventHandler>>();

  add(name: string, handler: EventHandler): { first: boolean; remove: () => boolean } {
    let set = this.handlers.get(name);
    const first = !set;
    if (!set) {
      set = new Set();
      this.handlers.set(name, set);
    }
    set.add(handler);
    return {
      first,
      remove: () => {
        const s = this.handlers.get(name);
        if (!s) return false;
        s.delete(handler);
        if (s.size === 0) this.handlers.delete(name);
        return s.size === 0;
      },
    };
  }

  deliver(name: string, payload: unknown): void {
    for (const handler of [...(this.handlers.get(name) ?? [])]) {
      try {
        handler(payload);
      } catch (err) {
        console.error(`[bridge] handler of ${name} failed`, err);
      }
    }
  }
}

function parseJson(text: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

function errorText(value: unknown): string {
  return typeof value === 'string' ? value : JSON.stringify(value);
}

export class NativeTransport implements Transport {
  private nextId = 1;
  private pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: string) => void }>();
  private listeners = new Listeners();

  constructor(private readonly handler: NativeHandler) {}

  // What the shell calls back into.
  readonly receiver: NativeReceiver = {
    settle: (id, ok, valueJson) => {
      const entry = this.pending.get(id);
      if (!entry) return;
      this.pending.delete(id);
      const parsed = parseJson(valueJson);
      if (!parsed.ok) {
        entry.reject('invalid answer from the desktop shell');
      } else if (ok) {
        entry.resolve(parsed.value);
      } else {
        entry.reject(errorText(parsed.value));
      }
    },
    event: (name, payloadJson) => {
      const parsed = parseJson(payloadJson);
      if (parsed.ok) this.listeners.deliver(name, parsed.value);
    },
  };

  invoke(name: string, args: Record<string, unknown>): Promise<unknown> {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      try {
        this.handler.postMessage(JSON.stringify({ id, cmd: name, args }));
      } catch (err) {
        this.pending.delete(id);
        reject(String(err));
      }
    });
  }

  on(name: string, handler: EventHandler): Unlisten {
    return this.listeners.add(name, handler).remove;
  }
}

// How long calls wait for the event stream to open.
export const STREAM_OPEN_LIMIT_MS = 3000;

export class HttpTransport implements Transport {
  private listeners = new Listeners();
  private source: EventSource | null = null;
  private subscribed = new Set<string>();
  private opened: Promise<void> | null = null;

  constructor(
    private readonly token: string,
    private readonly fetchFn: typeof fetch,
    private readonly EventSourceCtor: typeof EventSource | undefined,
    private readonly base = './',
  ) {}

  async invoke(name: string, args: Record<string, unknown>): Promise<unknown> {
    // A call made after a listener was added is answered only once the event stream is open,
    // so a change that follows the answer is never emitted before the stream is subscribed.
    if (this.opened) await this.opened;
    let response: Response;
    try {
      response = await this.fetchFn(`${this.base}invoke/${encodeURIComponent(name)}`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${this.token}`, 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
      });
    } catch (err) {
      throw `test host unreachable: ${String(err)}`;
    }
    const body = parseJson(await response.text());
    if (!body.ok || typeof body.value !== 'object' || body.value === null) throw `invalid answer from the test host (HTTP ${response.status})`;
    const answer = body.value as Record<string, unknown>;
    if ('error' in answer) throw errorText(answer.error);
    if (!('result' in answer)) throw `invalid answer from the test host (HTTP ${response.status})`;
    return answer.result;
  }

  on(name: string, handler: EventHandler): Unlisten {
    const entry = this.listeners.add(name, handler);
    const source = this.eventSource();
    if (source && !this.subscribed.has(name)) {
      this.subscribed.add(name);
      source.addEventListener(name, (e) => {
        const parsed = parseJson((e as MessageEvent<string>).data);
        if (parsed.ok) this.listeners.deliver(name, parsed.value);
      });
    }
    return () => void entry.remove();
  }

  private eventSource(): EventSource | null {
    if (!this.source && this.EventSourceCtor) {
      const source = new this.EventSourceCtor(`${this.base}events?token=${encodeURIComponent(this.token)}`);
      this.source = source;
      // Open, failed, or given up on: calls never wait longer than the limit.
      this.opened = new Promise<void>((resolve) => {
        source.addEventListener('open', () => resolve());
        source.addEventListener('error', () => resolve());
        setTimeout(resolve, STREAM_OPEN_LIMIT_MS);
      });
    }
    return this.source;
  }
}

// The token of the test host from the page address's fragment.
export function tokenFromHash(hash: string): string {
  const params = new URLSearchParams(hash.startsWith('#') ? hash.slice(1) : hash);
  return params.get('token') ?? '';
}

export function createTransport(g: BridgeGlobals): Transport {
  const native = g.webkit?.messageHandlers?.danvelo;
  if (native) {
    const transport = new NativeTransport(native);
    g.__danveloBridge = transport.receiver;
    return transport;
  }
  const fetchFn = g.fetch?.bind(g);
  if (!fetchFn) throw new Error('no bridge to the core');
  return new HttpTransport(tokenFromHash(g.location?.hash ?? ''), fetchFn, g.EventSource);
}

let current: Transport | null = null;

function transport(): Transport {
  if (!current) current = createTransport(globalThis as unknown as BridgeGlobals);
  return current;
}

export function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return transport().invoke(name, args) as Promise<T>;
}

export function on<T = unknown>(name: string, handler: (payload: T) => void): Unlisten {
  return transport().on(name, handler as EventHandler);
}

// Tests replace the transport.
export function setTransportForTest(t: Transport | null): void {
  current = t;
}
