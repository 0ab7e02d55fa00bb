import { describe, expect, it } from 'vitest';
import { appConfig, environmentOf, parseYamlMap } from './config';
import documentText from './app-config.yaml?raw';

describe('front-end configuration', () => {
  it('holds the four environments, and the build uses production without addresses by default', () => {
    const doc = parseYamlMap(documentText);
    expect(doc.default_env).toBe('production');
    expect(Object.keys(doc.environments as object)).toEqual(['beta', 'production', 'cn-beta', 'cn-production']);
    expect(appConfig).toEqual({
      name: 'Danvelo',
      identifier: 'com.quellworks.danvelo',
      deepLinkScheme: 'danvelo',
      region: 'global',
      env: 'production',
      urls: { officialWebsite: '', apiBaseUrl: '', updaterUrl: '' },
    });
    expect(environmentOf(doc, 'cn-production').region).toBe('cn');
  });

  it('takes only https addresses, and rejects what is not a mapping', () => {
    const doc = parseYamlMap('environments:\n  production:\n    urls:\n      official_website: "https://example.invalid/"\n      api_base_url: javascript:alert(1)\n');
    expect(environmentOf(doc, 'production').urls).toEqual({ officialWebsite: 'https://example.invalid/', apiBaseUrl: '', updaterUrl: '' });
    for (const bad of ['- item', 'a: 1\na: 2', 'a:\nb: 1', 'a: "open', 'a:']) expect(() => parseYamlMap(bad), bad).toThrow();
    expect(() => environmentOf(doc, 'beta')).toThrow();
  });
});
