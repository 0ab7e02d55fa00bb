// The shell's updater, loaded on demand by the settings view.
import { invoke, on } from '../bridge';
import type { DownloadEvent } from './update';
import type { UpdateInfo } from './shell';

export const updater = {
  checkUpdate: () => invoke<UpdateInfo | null>('shell_update_check'),
  // Resolves when the package is verified and installed; progress arrives as events meanwhile.
  downloadAndInstall: async (onEvent: (e: DownloadEvent) => void) => {
    const off = on<DownloadEvent>('update-download-progress', onEvent);
    try {
      await invoke('shell_update_install');
    } finally {
      off();
    }
  },
};
