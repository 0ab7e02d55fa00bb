import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { logger } from '../core/logger';

// A view that is not on the first screen: its code is fetched the first time it is wanted and
// kept from then on, so the start-up bundle stays small.
export function useLazyView<P>(name: string, load: () => Promise<ComponentType<P>>, wanted: boolean): ComponentType<P> | null {
  const [view, setView] = useState<{ component: ComponentType<P> } | null>(null);
  useEffect(() => {
    if (!wanted || view) return;
    load().then(
      (component) => setView({ component }),
      (err) => logger.error({ module: 'app', method: 'useLazyView', message: `${name} could not be loaded: ${String(err)}` }),
    );
  }, [wanted, view]);
  return view?.component ?? null;
}
