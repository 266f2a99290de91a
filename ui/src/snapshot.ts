// The program's state as the page receives it, from `get_state` and the "dira://state" event.
// Only the fields the page shows are typed; the program sends more.

export interface PairingInfo {
  code: string;
  qrSvg: string;
  expiresAtUnix: number;
}

export interface PrinterView {
  id: string;
  name: string;
  kind: string;
  state: string;
  progress: number | null;
  timeLeftSeconds: number | null;
  message: string | null;
}

export interface DiscoveredPrinter {
  key: string;
  kind: string;
  name: string;
  model: string | null;
  host: string;
  needs: string;
}

export interface StateSnapshot {
  deviceName: string;
  dira: string;
  pairing: PairingInfo | null;
  pairingError: string | null;
  account: { name: string } | null;
  connection: string;
  printers: PrinterView[];
  discovered: DiscoveredPrinter[];
  scanning: boolean;
  scannedOnce: boolean;
  bambuConnect: boolean;
  bambuConnectForThisOs: boolean;
  unlinkedByServer: boolean;
}
