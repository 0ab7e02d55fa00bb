import { describe, expect, it, vi } from 'vitest';
import { createTransport, HttpTransport, NativeTransport, tokenFromHash } from './bridge';

function jsonResponse(body: unknown, status = 200): Response {
  return new Response(typeof body === 'string' ? body : JSON.stringify(body), { status });
}

class FakeEventSource {
  static last: FakeEventSource | null = null;
  listeners = new Map<string, ((e: { data: string }) => void)[]>();
  constructor(public url: string) {
    FakeEventSource.last = this;
  }
  addEventListener(name: string, fn: (e: { data: string }) => void) {
    this.listeners.set(name, [...(this.listeners.get(name) ?? []), fn]);
  }
  fire(name: string, data: string) {
    for (const fn of this.listeners.get(name) ?? []) fn({ data });
  }
}

describe('HTTP bridge', () => {
  it('posts the arguments with the bearer token and settles with the result or the plain error text', async () => {
    const fetchFn = vi.fn(async (url: string, init: RequestInit) => {
      const args = JSON.parse(String(init.body));
      if (url.endsWith('/invoke/get_desktop_language')) return jsonResponse({ result: 'zh' });
      if (url.endsWith('/invoke/set_desktop_language')) return jsonResponse({ result: null, echo: args });
      return jsonResponse({ error: `Command ${decodeURIComponent(url.split('/invoke/')[1])} not found` });
    });
    const t = new HttpTransport('tok', fetchFn as unknown as typeof fetch, undefined, 'http://h/');
    await expect(t.invoke('get_desktop_language', {})).resolves.toBe('zh');
    await expect(t.invoke('set_desktop_language', { lang: 'en' })).resolves.toBeNull();
    await expect(t.invoke('exit app/x', {})).rejects.toBe('Command exit app/x not found');
    const [url, init] = fetchFn.mock.calls[1];
    expect(url).toBe('http://h/invoke/set_desktop_language');
    expect(init.method).toBe('POST');
    expect((init.headers as Record<string, string>).Authorization).toBe('Bearer tok');
    expect(init.body).toBe('{"lang":"en"}');
    expect(fetchFn.mock.calls[2][0]).toBe('http://h/invoke/exit%20app%2Fx');
  });

  it('rejects malformed answers and unreachable hosts with a text', async () => {
    const cases: [() => Promise<Response>, string][] = [
      [async () => jsonResponse('not json', 500), 'invalid answer from the test host (HTTP 500)'],
      [async () => jsonResponse({}), 'invalid answer from the test host (HTTP 200)'],
      [async () => jsonResponse('null'), 'invalid answer from the test host (HTTP 200)'],
      [async () => jsonResponse({ error: { code: 1 } }), '{"code":1}'],
      [
        async () => {
          throw new TypeError('refused');
        },
        'test host unreachable: TypeError: refused',
      ],
    ];
    for (const [answer, text] of cases) {
      const t = new HttpTransport('tok', answer as unknown as typeof fetch, undefined);
      await expect(t.invoke('runtime_status', {})).rejects.toBe(text);
    }
  });

  it('subscribes once per name and delivers parsed payloads to every handler', () => {
    const t = new HttpTransport('a b', (async () => jsonResponse({ result: null })) as unknown as typeof fetch,
      FakeEventSource as unknown as typeof EventSource);
    const seen: unknown[] = [];
    const u1 = t.on('sharing-status-changed', (p) => seen.push(['one', p]));
    t.on('sharing-status-changed', (p) => seen.push(['two', p]));
    const es = FakeEventSource.last!;
    expect(es.url).toBe('./events?token=a%20b');
    expect(es.listeners.get('sharing-status-changed')).toHaveLength(1);
    es.fire('sharing-status-changed', '{"phase":"local"}');
    u1();
    es.fire('sharing-status-changed', 'null');
    es.fire('sharing-status-changed', '<not json>');
    expect(seen).toEqual([
      ['one', { phase: 'local' }],
      ['two', { phase: 'local' }],
      ['two', null],
    ]);
  });
});

describe('HTTP bridge event stream', () => {
  it('answers calls made after a listener only once the stream is open, failed or given up on', async () => {
    vi.useFakeTimers();
    try {
      for (const end of ['open', 'error', 'limit'] as const) {
        const fetchFn = vi.fn(async () => jsonResponse({ result: 'r' }));
        const t = new HttpTransport('tok', fetchFn as unknown as typeof fetch, FakeEventSource as unknown as typeof EventSource);
        t.on('scan-report-changed', () => undefined);
        const answer = t.invoke('scan_lan', {});
        await vi.advanceTimersByTimeAsync(10);
        expect(fetchFn).not.toHaveBeenCalled();
        if (end === 'limit') await vi.advanceTimersByTimeAsync(3000);
        else FakeEventSource.last!.fire(end, '');
        await expect(answer).resolves.toBe('r');
        expect(fetchFn).toHaveBeenCalledTimes(1);
      }
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('native bridge', () => {
  it('posts one message per call and settles by id', async () => {
    const posted: string[] = [];
    const t = new NativeTransport({ postMessage: (m) => posted.push(m) });
    const a = t.invoke('runtime_status', {});
    const b = t.invoke('set_disallow_flash', { enabled: true });
    expect(posted.map((m) => JSON.parse(m))).toEqual([
      { id: 1, cmd: 'runtime_status', args: {} },
      { id: 2, cmd: 'set_disallow_flash', args: { enabled: true } },
    ]);
    t.receiver.settle(2, false, '"invalid args `enabled` for command `set_disallow_flash`: x"');
    t.receiver.settle(1, true, '{"deviceName":"<b>pc</b>"}');
    t.receiver.settle(1, true, '"late duplicate is ignored"');
    await expect(a).resolves.toEqual({ deviceName: '<b>pc</b>' });
    await expect(b).rejects.toBe('invalid args `enabled` for command `set_disallow_flash`: x');
  });

  it('is chosen when the shell injected it, and delivers events', () => {
    const posted: string[] = [];
    const g: Record<string, unknown> = { webkit: { messageHandlers: { danvelo: { postMessage: (m: string) => posted.push(m) } } } };
    const t = createTransport(g);
    expect(t).toBeInstanceOf(NativeTransport);
    const seen: unknown[] = [];
    t.on('window-close-requested', (p) => seen.push(p));
    const receiver = g.__danveloBridge as { event(n: string, p: string): void };
    receiver.event('window-close-requested', 'null');
    receiver.event('other', '1');
    expect(seen).toEqual([null]);
  });

  it('falls back to the HTTP bridge with the token from the fragment', () => {
    const t = createTransport({ fetch: (async () => jsonResponse({ result: 1 })) as unknown as typeof fetch, location: { hash: '#token=9f00' } });
    expect(t).toBeInstanceOf(HttpTransport);
    expect(tokenFromHash('#token=9f00&x=1')).toBe('9f00');
    expect(tokenFromHash('')).toBe('');
  });
});
