// Commands of the connection policies and the home view; each rejects with the core's error text.
import { invoke } from '../bridge';
import type { PairingStatus, SharingStatus, TransportStatus } from '../core/commands';
import type { ScanReport } from '../core/scan';

export const policyApi = {
  confirmPairing: (sessionId: string) => invoke<PairingStatus>('confirm_pairing', { sessionId }),
  rejectPairing: (sessionId: string) => invoke<PairingStatus>('reject_pairing', { sessionId }),
  startPairing: (discoveryId: string, pairingCode: string | null) => invoke<PairingStatus>('start_pairing', { discoveryId, pairingCode }),
  connectTransport: (discoveryId: string, address?: string) =>
    invoke<TransportStatus>('connect_transport', address ? { discoveryId, address } : { discoveryId }),
  disconnectTransport: (sessionId: string) => invoke<TransportStatus>('disconnect_transport', { sessionId }),
  deleteTrustedDevice: (deviceId: string) => invoke<PairingStatus>('delete_trusted_device', { deviceId }),
  refreshLan: () => invoke<unknown>('refresh_lan'),
  pairingStatus: () => invoke<PairingStatus>('pairing_status'),
  scanLan: () => invoke<ScanReport>('scan_lan'),
  startRemoteControl: (sessionId: string) => invoke<SharingStatus>('start_remote_control', { sessionId }),
  stopRemoteControl: () => invoke<SharingStatus>('stop_remote_control'),
  clearSharingError: () => invoke<SharingStatus>('clear_sharing_error'),
  configureLayout: (layout: { revision: number; placements: unknown[] }) => invoke<SharingStatus>('configure_sharing_layout', { layout }),
};
