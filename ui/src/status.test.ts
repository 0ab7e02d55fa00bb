import { describe, expect, it } from 'vitest';
import { formatElapsed, pushEvent, runtimeSummary } from './status';

describe('status helpers', () => {
  it('keeps the newest events first within the limit, payloads as JSON text', () => {
    let list = pushEvent([], 'a', null);
    list = pushEvent(list, 'b', { x: '<script>' });
    list = pushEvent(list, 'c', undefined, 2);
    expect(list).toEqual([
      { name: 'c', payload: 'null' },
      { name: 'b', payload: '{"x":"<script>"}' },
    ]);
  });

  it('reads the runtime record defensively', () => {
    expect(runtimeSummary({ deviceName: 'pc', platform: 'windows', appVersion: '2.10.1', extra: 1 })).toEqual({
      deviceName: 'pc',
      platform: 'windows',
      appVersion: '2.10.1',
    });
    expect(runtimeSummary(null)).toEqual({ deviceName: '', platform: '', appVersion: '' });
    expect(runtimeSummary({ deviceName: 5 }).deviceName).toBe('');
  });

  it('formats elapsed times with one decimal', () => {
    expect(formatElapsed(412.37)).toBe('412.4ms');
    expect(formatElapsed(0)).toBe('0.0ms');
  });
});
