// The front end's configuration document (app-config.yaml, embedded in the script bundle) and
// the environment the build fixes. The document uses a small part of YAML: nested mappings by
// indentation, scalars plain or in double quotes, comments on lines of their own.
import documentText from './app-config.yaml?raw';

export type YamlMap = { [key: string]: string | YamlMap };

// Mappings only; a line that is not "key:" or "key: value" at a consistent indentation fails.
export function parseYamlMap(text: string): YamlMap {
  const root: YamlMap = {};
  const stack: { indent: number; map: YamlMap }[] = [{ indent: -1, map: root }];
  let pendingIndent: number | null = null;
  text.split(/\r?\n/).forEach((line, i) => {
    if (!line.trim() || line.trimStart().startsWith('#')) return;
    const indent = line.length - line.trimStart().length;
    const m = /^([A-Za-z0-9_-]+):(?:\s+(.*))?$/.exec(line.trim());
    if (!m || line.slice(0, indent).includes('\t')) throw new Error(`configuration line ${i + 1}: not a mapping entry`);
    if (pendingIndent !== null && indent <= pendingIndent) throw new Error(`configuration line ${i + 1}: empty mapping`);
    while (stack.length > 1 && indent <= stack[stack.length - 1].indent) stack.pop();
    const parent = stack[stack.length - 1].map;
    if (m[1] in parent) throw new Error(`configuration line ${i + 1}: repeated key ${m[1]}`);
    const raw = (m[2] ?? '').trim();
    if (raw === '') {
      const child: YamlMap = {};
      parent[m[1]] = child;
      stack.push({ indent, map: child });
      pendingIndent = indent;
      return;
    }
    pendingIndent = null;
    parent[m[1]] = scalar(raw, i + 1);
  });
  if (pendingIndent !== null) throw new Error('configuration: empty mapping at the end');
  return root;
}

function scalar(raw: string, line: number): string {
  if (!raw.startsWith('"')) return raw;
  if (raw.length < 2 || !raw.endsWith('"') || raw.slice(1, -1).includes('"')) throw new Error(`configuration line ${line}: bad quoted text`);
  return raw.slice(1, -1);
}

export interface EnvironmentConfig {
  name: string;
  identifier: string;
  deepLinkScheme: string;
  region: string;
  env: string;
  urls: { officialWebsite: string; apiBaseUrl: string; updaterUrl: string };
}

// The environment this build uses.
export const BUILD_ENVIRONMENT = 'production';

const text = (m: YamlMap | string | undefined, key: string): string => (typeof m === 'object' && typeof m[key] === 'string' ? (m[key] as string) : '');

export function environmentOf(doc: YamlMap, key: string): EnvironmentConfig {
  const envs = doc.environments;
  const e = typeof envs === 'object' ? envs[key] : undefined;
  if (typeof e !== 'object') throw new Error(`configuration: no environment ${key}`);
  const urls = e.urls;
  // Only web addresses count; anything else is no address.
  const web = (v: string) => (/^https:\/\/[^\s]+$/.test(v) ? v : '');
  return {
    name: text(e, 'name'),
    identifier: text(e, 'identifier'),
    deepLinkScheme: text(e, 'deep_link_scheme'),
    region: text(e, 'region'),
    env: text(e, 'env'),
    urls: { officialWebsite: web(text(urls, 'official_website')), apiBaseUrl: web(text(urls, 'api_base_url')), updaterUrl: web(text(urls, 'updater_url')) },
  };
}

export const appConfig: EnvironmentConfig = environmentOf(parseYamlMap(documentText), BUILD_ENVIRONMENT);
