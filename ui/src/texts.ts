// What the page says: every text that depends on the snapshot is worked out here, apart from
// React, so the wording rules can be checked without a browser.

import type { DiscoveredPrinter, PrinterView, StateSnapshot } from "./snapshot";

// The texts always name the built-in service, also when the program is pointed at another one
// for development, so the host is a fixed word of the page rather than read from the snapshot.
export const SITE = "tillerform.com";

export function placeWord(userAgent: string): string {
  return userAgent.includes("Mac") ? "menu bar" : "tray";
}

export type ViewName = "linked" | "pairing" | "unlinked";

export function chooseView(snapshot: StateSnapshot): ViewName {
  if (snapshot.dira === "linked") return "linked";
  if (snapshot.dira === "pairing" && snapshot.pairing != null) return "pairing";
  return "unlinked";
}

const KIND_LABELS: Record<string, string> = {
  bambu_connect: "Bambu Connect",
  moonraker: "Klipper",
  prusalink: "PrusaDira",
  octoprint: "OctoPrint",
};

const NEEDS_TEXTS: Record<string, string> = {
  api_key: "Needs its API key",
  password: "Needs the PrusaDira password from the printer's screen",
  approval: "You'll press Allow in OctoPrint",
};

// Own properties only, so a kind such as "constructor" finds no label.
function lookup(table: Record<string, string>, key: string): string | null {
  return Object.hasOwn(table, key) ? table[key] : null;
}

export function kindLabel(kind: string): string | null {
  return lookup(KIND_LABELS, kind);
}

export function needsText(needs: string): string | null {
  return lookup(NEEDS_TEXTS, needs);
}

export function linkNotice(
  snapshot: Pick<StateSnapshot, "pairingError" | "unlinkedByServer">,
): string | null {
  const error = snapshot.pairingError;
  if (error === "expired") return "The code ran out. Get a new one.";
  if (error === "denied") return "The link was turned down in the browser.";
  if (snapshot.unlinkedByServer === true) return `This computer was unlinked on ${SITE}.`;
  return typeof error === "string" && error !== "" ? error : null;
}

export const REACH_FAILURE = `Couldn't reach ${SITE}. Check your connection and try again.`;

export function minutesLeft(expiresAtUnix: number, clockSeconds: number): number {
  return Math.max(0, Math.ceil((expiresAtUnix - clockSeconds) / 60));
}

export function minutesLine(device: string, minutes: number): string {
  return `For ${device}. The code works for ${minutes} more ${minutes === 1 ? "minute" : "minutes"}.`;
}

export function qrDataUrl(svg: string): string {
  return "data:image/svg+xml;utf8," + encodeURIComponent(svg);
}

export function connectionNotice(connection: string): string | null {
  if (connection === "online") return null;
  if (connection === "connecting") return `Connecting to ${SITE}…`;
  return `Can't reach ${SITE}. Trying again.`;
}

export function accountLine(snapshot: Pick<StateSnapshot, "account" | "deviceName">): string {
  return snapshot.account != null
    ? `As ${snapshot.account.name}, on ${snapshot.deviceName}.`
    : `To your account, on ${snapshot.deviceName}.`;
}

export type BambuCallout = "none" | "install" | "elsewhere";

export function bambuCallout(
  snapshot: Pick<
    StateSnapshot,
    "printers" | "discovered" | "bambuConnect" | "bambuConnectForThisOs"
  >,
): BambuCallout {
  const isBambu = (p: { kind: string }) => p.kind === "bambu_connect";
  const present = snapshot.printers.some(isBambu) || snapshot.discovered.some(isBambu);
  if (!present || snapshot.bambuConnect) return "none";
  return snapshot.bambuConnectForThisOs ? "install" : "elsewhere";
}

export type NetworkList = { kind: "scanning" } | { kind: "empty"; text: string } | { kind: "list" };

export function networkList(
  snapshot: Pick<StateSnapshot, "scanning" | "scannedOnce" | "discovered" | "printers">,
): NetworkList {
  if (snapshot.scanning || !snapshot.scannedOnce) return { kind: "scanning" };
  if (snapshot.discovered.length === 0) {
    return {
      kind: "empty",
      text:
        snapshot.printers.length > 0
          ? "No other printers found."
          : "No printers found yet. Check that they're on and on the same network as this computer.",
    };
  }
  return { kind: "list" };
}

export function discoveredLine(
  printer: Pick<DiscoveredPrinter, "model" | "name" | "kind" | "host">,
): string {
  const model =
    typeof printer.model === "string" && printer.model !== "" && printer.model !== printer.name;
  return `${model ? `${printer.model} · ` : ""}${kindLabel(printer.kind) ?? ""} · ${printer.host}`;
}

// Math.round rounds halves towards positive infinity, which is the rounding the texts want.
export function formatDuration(seconds: number): string {
  const minutes = Math.round(seconds / 60);
  const hours = Math.floor(minutes / 60);
  return hours > 0 ? `${hours} h ${minutes - hours * 60} min` : `${minutes} min`;
}

export function printerStatus(
  printer: Pick<PrinterView, "state" | "kind" | "progress" | "timeLeftSeconds" | "message">,
): string {
  switch (printer.state) {
    case "printing": {
      let text = "Printing";
      if (printer.progress != null) text += ` ${Math.round(printer.progress * 100)}%`;
      if (printer.timeLeftSeconds != null)
        text += `, ${formatDuration(printer.timeLeftSeconds)} left`;
      return text;
    }
    case "paused":
      return printer.message ?? "Paused";
    case "finished":
      return "Finished";
    case "error":
      return printer.message ?? "Needs attention";
    case "offline":
      return "Can't reach it";
    case "needs_approval":
      return printer.message ?? "Press Allow in OctoPrint";
    default:
      return printer.kind === "bambu_connect" ? "Prints through Bambu Connect" : "Ready";
  }
}
