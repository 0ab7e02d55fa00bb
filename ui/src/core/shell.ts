// The desktop shell's own facilities, reached through the same bridge as the core's commands:
// build information and version and the feedback upload (the updater and process control
// are modules of their own, loaded on demand: updater.ts, process.ts).
import { invoke } from '../bridge';
import type { FeedbackResponse } from './feedback';

export interface AppInfo {
  version: string;
  updatesAvailable: boolean;
  feedbackAvailable: boolean;
  feedbackUrl: string;
  websiteUrl: string;
}

export interface UpdateInfo {
  version: string;
  currentVersion: string;
  notes?: string | null;
}

export const DEFAULT_VERSION = '2.0.0';

export const shell = {
  appInfo: () => invoke<AppInfo>('shell_app_info'),
  sendFeedback: (contentType: string, bodyBase64: string) => invoke<FeedbackResponse>('shell_feedback_send', { contentType, bodyBase64 }),
};
