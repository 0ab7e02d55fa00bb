// Shared pieces of the browser tests: the test host, Chromium, the mock bridge and screenshots.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(path.join(root, 'ui/package.json'));
export const { chromium } = require('playwright-core');

export const hostBin = process.env.DANVELO_TESTHOST_BIN ?? path.join(root, 'build/testhost/danvelo-testhost');
export const screenshotDir = process.env.DANVELO_UI_SCREENSHOTS ?? path.join(root, 'build/ui-screenshots');

const chromiumFlags = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function startHost(dir, extraEnv = {}) {
  const child = spawn(hostBin, [], {
    env: { ...process.env, XDG_DATA_HOME: path.join(dir, 'data'), CHRONIK_DIR: path.join(dir, 'logs'), LANG: 'en_US.UTF-8', ...extraEnv },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const ready = new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`test host not ready: ${out}`)), 10000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = out.match(/^DANVELO_TESTHOST (http:\/\/127\.0\.0\.1:\d+) ([0-9a-f]{48})\n/m);
      if (m) {
        clearTimeout(timer);
        resolve({ url: m[1], token: m[2] });
      }
    });
    child.on('exit', (code) => reject(new Error(`test host ended early (${code}): ${out}`)));
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return { child, ready, exited };
}

export async function launch(dir) {
  return chromium.launchPersistentContext(path.join(dir, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: chromiumFlags,
    viewport: { width: 960, height: 640 },
  });
}

export async function screenshot(page, name) {
  mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, `${name}.png`) });
}

// A native bridge in the page, answered from a table the test controls:
//   window.__mock.answers[name] = {ok, value} | {hang: true}   (default: the defaults below)
//   window.__mock.calls: [[name, args], ...]
//   window.__mock.emit(name, payload)
// The stand-in core answers sharing statuses as the real one does: each carries a rising
// statusRevision, and once a remote-control command (or a status event) has set the control state,
// every later status reports that state, whatever the command's own answer says.
export function mockBridgeScript(defaults) {
  return `(() => {
    const mock = { answers: ${JSON.stringify(defaults)}, calls: [], revision: 0, control: null };
    window.__mock = mock;
    const CONTROL = ['phase', 'active', 'sessionId', 'remoteDeviceId', 'remoteName', 'routeEpoch', 'edgeDirection'];
    const isSharing = (v) => v !== null && typeof v === 'object' && 'phase' in v && 'edgeArmed' in v;
    const controlOf = (v) => Object.fromEntries(CONTROL.filter((k) => k in v).map((k) => [k, v[k]]));
    const snapshot = (cmd, v) => {
      if (!isSharing(v)) return v;
      if (cmd === 'start_remote_control' || cmd === 'stop_remote_control' || cmd === null) mock.control = controlOf(v);
      return { ...v, ...(mock.control ?? {}), statusRevision: ++mock.revision };
    };
    mock.emit = (name, payload) =>
      window.__danveloBridge.event(name, JSON.stringify(name === 'sharing-status-changed' ? snapshot(null, payload) : payload));
    window.webkit = { messageHandlers: { danvelo: { postMessage(text) {
      const m = JSON.parse(text);
      mock.calls.push([m.cmd, m.args]);
      const a = mock.answers[m.cmd] ?? { ok: false, value: 'Command ' + m.cmd + ' not found' };
      if (a.hang) return;
      const value = a.ok ? snapshot(m.cmd, a.value) : a.value;
      queueMicrotask(() => window.__danveloBridge.settle(m.id, a.ok, JSON.stringify(value)));
    } } } };
  })();`;
}

// Minisign signing with a key made for the test (Ed25519 over the BLAKE2b-512 hash, "ED").
import { createHash, generateKeyPairSync, randomBytes, sign } from 'node:crypto';

export function minisignKey() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  const keyId = randomBytes(8);
  const publicLine = Buffer.concat([Buffer.from('Ed'), keyId, raw]).toString('base64');
  return {
    publicLine,
    sign(data, trustedComment) {
      const digest = createHash('blake2b512').update(data).digest();
      const sig = sign(null, digest, privateKey);
      const global = sign(null, Buffer.concat([sig, Buffer.from(trustedComment)]), privateKey);
      return [
        'untrusted comment: signature from the test key',
        Buffer.concat([Buffer.from('ED'), keyId, sig]).toString('base64'),
        `trusted comment: ${trustedComment}`,
        global.toString('base64'),
        '',
      ].join('\n');
    },
  };
}
