// The shell's process control, loaded on demand.
import { invoke } from '../bridge';

export const processControl = {
  restart: () => invoke('shell_restart'),
};
