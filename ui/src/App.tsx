import { useEffect, useState } from 'preact/hooks';
import { invoke, on } from './bridge';
import { pushEvent, runtimeSummary, type ReceivedEvent, type RuntimeSummary } from './status';

// The events the page follows for now; the views of later steps replace this list.
const FOLLOWED_EVENTS = [
  'permission-status-changed',
  'pairing-status-changed',
  'transport-status-changed',
  'sharing-status-changed',
  'display-topology-changed',
  'scan-report-changed',
  'window-close-requested',
];

export function App() {
  const [runtime, setRuntime] = useState<RuntimeSummary | null>(null);
  const [language, setLanguage] = useState('');
  const [events, setEvents] = useState<ReceivedEvent[]>([]);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    const unlisten = FOLLOWED_EVENTS.map((name) => on(name, (payload) => setEvents((list) => pushEvent(list, name, payload))));
    invoke('runtime_status').then((v) => setRuntime(runtimeSummary(v)), (e) => setError(String(e)));
    invoke<string>('get_desktop_language').then(setLanguage, () => setLanguage(''));
    invoke('permission_status').catch((e) => setError(String(e)));
    requestAnimationFrame(() => {
      invoke('mark_window_shown', { frontendElapsedMs: performance.now() }).catch((e) => console.warn('[perf]', e));
    });
    return () => unlisten.forEach((u) => u());
  }, []);

  return (
    <main class="app">
      <header class="brand">
        <img src="./danvelo-icon.svg" alt="" width={32} height={32} />
        <h1>Danvelo</h1>
      </header>
      <section class="card" data-testid="runtime">
        {runtime ? (
          <dl>
            <dt>Device</dt>
            <dd data-testid="device-name">{runtime.deviceName}</dd>
            <dt>Platform</dt>
            <dd>{runtime.platform}</dd>
            <dt>Version</dt>
            <dd data-testid="app-version">{runtime.appVersion}</dd>
            <dt>Language</dt>
            <dd data-testid="language">{language}</dd>
          </dl>
        ) : (
          <p>Connecting…</p>
        )}
      </section>
      {error && (
        <p class="error" data-testid="error">
          {error}
        </p>
      )}
      <section class="card">
        <h2>Events</h2>
        <ul data-testid="events">
          {events.map((e, i) => (
            <li key={i} data-event={e.name}>
              <code>{e.name}</code> <span>{e.payload}</span>
            </li>
          ))}
        </ul>
      </section>
    </main>
  );
}
