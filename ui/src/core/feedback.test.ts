import { describe, expect, it } from 'vitest';
import { buildRecord, buildRequest, checkResponse, contentValid, failureText, FeedbackError, guestId, shellFailure } from './feedback';

const input = {
  category: 'bug' as const,
  content: '  it crashed  ',
  contact: '  me@example.test' + 'x'.repeat(40),
  platform: 'linux' as const,
  version: '2.10.1',
  deviceName: '<b>pc</b>',
  fingerprint: null,
};
const texts = { networkError: 'net', timeoutError: 'slow', errorMsg: 'failed: {msg}' };

describe('feedback record', () => {
  it('trims the description, cuts the contact to 36 and leaves out what is empty', () => {
    const r = buildRecord(input);
    expect(r).toEqual({ category: 'bug', content: 'it crashed', contact: ('me@example.test' + 'x'.repeat(40)).slice(0, 36), clientPlatform: 'linux', clientVersion: '2.10.1', deviceName: '<b>pc</b>' });
    expect('deviceFingerprint' in r).toBe(false);
    expect('contact' in buildRecord({ ...input, contact: '   ' })).toBe(false);
  });

  it('accepts 5 to 200 characters after trimming', () => {
    expect(contentValid('abcd    ')).toBe(false);
    expect(contentValid('abcde')).toBe(true);
    expect(contentValid('x'.repeat(200))).toBe(true);
    expect(contentValid('x'.repeat(201))).toBe(false);
  });

  it('keeps the guest id in storage, or makes a fresh one when storage fails', () => {
    const map = new Map<string, string>();
    const storage = { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v) };
    const id = guestId(storage, () => '0123456789abcdef0123456789abcdef0123');
    expect(id).toBe('guest_0123456789abcdef0123456789abcd');
    expect(guestId(storage, () => 'other')).toBe(id);
    const broken = { getItem: () => { throw new Error('denied'); }, setItem: () => {} };
    expect(guestId(broken, () => 'fresh')).toBe('guest_fresh');
  });
});

describe('feedback request', () => {
  const record = buildRecord(input);
  const dec = new TextDecoder();

  it('goes as JSON with the guest id when there is no log', () => {
    const req = buildRequest(record, 'guest_1', null, 'B');
    expect(req.contentType).toBe('application/json');
    expect(JSON.parse(dec.decode(req.body))).toEqual({ ...record, userId: 'guest_1' });
  });

  it('goes as a multipart form with the log file, without the guest id', () => {
    const log = new Uint8Array([0x1f, 0x8b, 0, 255]);
    const req = buildRequest(record, 'guest_1', { bytes: log, type: 'application/gzip' }, 'BND');
    expect(req.contentType).toBe('multipart/form-data; boundary=BND');
    const text = dec.decode(req.body.slice(0, req.body.length - log.length - 11));
    const names = [...text.matchAll(/name="([a-zA-Z]+)"/g)].map((m) => m[1]);
    expect(names).toEqual(['category', 'content', 'contact', 'clientPlatform', 'clientVersion', 'deviceName', 'log']);
    expect(text).toContain('filename="danvelo_logs.gz"\r\nContent-Type: application/gzip\r\n\r\n');
    expect(text).not.toContain('guest_1');
    const tail = req.body.slice(req.body.length - log.length - 11);
    expect([...tail.slice(0, 4)]).toEqual([...log]);
    expect(dec.decode(tail.slice(4))).toBe('\r\n--BND--\r\n');
  });
});

describe('feedback outcome', () => {
  const res = (status: number, body: string, contentType = 'application/json') => ({ status, statusText: status === 500 ? 'Internal Server Error' : 'Bad Request', contentType, body });

  it('fails outside 2xx with the body error, message, or the status line', () => {
    expect(() => checkResponse(res(201, ''))).not.toThrow();
    const cases: [ReturnType<typeof res>, string, string | null][] = [
      [res(400, '{"error":"too short","code":"E_SHORT"}'), 'too short', 'E_SHORT'],
      [res(400, '{"message":"bad"}'), 'bad', null],
      [res(500, 'oops', 'text/plain'), 'HTTP 500: Internal Server Error', null],
      [res(500, '{not json'), 'HTTP 500: Internal Server Error', null],
    ];
    for (const [r, message, code] of cases) {
      try {
        checkResponse(r);
        expect.fail('no failure');
      } catch (e) {
        expect(e).toBeInstanceOf(FeedbackError);
        expect((e as FeedbackError).message).toBe(message);
        expect((e as FeedbackError).code).toBe(code);
      }
    }
  });

  it('tells time-outs, network failures and other failures apart', () => {
    const timeout = shellFailure('REQUEST_TIMEOUT', 'https://api.test/api/feedback');
    expect(timeout.code).toBe('REQUEST_TIMEOUT');
    expect(timeout.message).toBe('Request timeout (15000ms): https://api.test/api/feedback');
    expect(failureText(timeout, texts)).toBe('slow');
    const net = shellFailure('NETWORK_ERROR: Connection refused', 'u');
    expect([net.code, net.message]).toEqual(['NETWORK_ERROR', 'Connection refused']);
    expect(shellFailure('NETWORK_ERROR', 'u').message).toBe('Network connection failed. Please check your network settings.');
    expect(failureText(net, texts)).toBe('net');
    expect(failureText(new FeedbackError('', null), texts)).toBe('failed: Unknown error');
    expect(failureText(new FeedbackError('$& x', 'E'), texts)).toBe('failed: $& x');
  });
});
