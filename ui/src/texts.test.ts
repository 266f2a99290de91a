import { describe, expect, it } from "vitest";
import type { DiscoveredPrinter, PrinterView, StateSnapshot } from "./snapshot";
import {
  bambuCallout,
  chooseView,
  connectionNotice,
  discoveredLine,
  formatDuration,
  linkNotice,
  minutesLeft,
  minutesLine,
  networkList,
  placeWord,
  printerStatus,
  qrDataUrl,
} from "./texts";

const printer = (fields: Partial<PrinterView>): PrinterView => ({
  id: "p1",
  name: "Shelf",
  kind: "moonraker",
  state: "idle",
  progress: null,
  timeLeftSeconds: null,
  message: null,
  ...fields,
});

const found = (fields: Partial<DiscoveredPrinter>): DiscoveredPrinter => ({
  key: "k1",
  kind: "octoprint",
  name: "Garage",
  model: null,
  host: "10.0.0.7",
  needs: "nothing",
  ...fields,
});

describe("printer status", () => {
  it.each<[string, Partial<PrinterView>, string]>([
    [
      "printing with progress and time",
      { state: "printing", progress: 0.5, timeLeftSeconds: 7170 },
      "Printing 50%, 2 h 0 min left",
    ],
    ["printing bare", { state: "printing" }, "Printing"],
    ["progress rounds halves up", { state: "printing", progress: 0.425 }, "Printing 43%"],
    ["progress just under a half", { state: "printing", progress: 0.0049 }, "Printing 0%"],
    ["progress whole", { state: "printing", progress: 1 }, "Printing 100%"],
    ["time without progress", { state: "printing", timeLeftSeconds: 25 }, "Printing, 0 min left"],
    ["printing ignores message", { state: "printing", message: "layer 3" }, "Printing"],
    ["paused, empty message", { state: "paused", message: "" }, ""],
    ["paused, no message", { state: "paused" }, "Paused"],
    ["paused with message", { state: "paused", message: "Filament out" }, "Filament out"],
    ["finished ignores message", { state: "finished", message: "x" }, "Finished"],
    ["error, no message", { state: "error" }, "Needs attention"],
    ["error with message", { state: "error", message: "Nozzle too hot" }, "Nozzle too hot"],
    ["offline", { state: "offline", message: "x" }, "Can't reach it"],
    ["needs approval, no message", { state: "needs_approval" }, "Press Allow in OctoPrint"],
    ["idle", { state: "idle", message: "x" }, "Ready"],
    ["idle Bambu", { state: "idle", kind: "bambu_connect" }, "Prints through Bambu Connect"],
    ["unknown state reads as idle", { state: "warming" }, "Ready"],
  ])("%s", (_, fields, text) => {
    expect(printerStatus(printer(fields))).toBe(text);
  });
});

describe("durations", () => {
  it.each([
    [0, "0 min"],
    [25, "0 min"],
    [30, "1 min"],
    [90, "2 min"],
    [3570, "1 h 0 min"],
    [3590, "1 h 0 min"],
    [3600, "1 h 0 min"],
    [5430, "1 h 31 min"],
    [7170, "2 h 0 min"],
  ])("%i s is %s", (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });
});

describe("pairing minutes", () => {
  const expires = 1_700_000_000;
  it.each([
    [61, 2, "For Desk. The code works for 2 more minutes."],
    [60, 1, "For Desk. The code works for 1 more minute."],
    [0.5, 1, "For Desk. The code works for 1 more minute."],
    [0, 0, "For Desk. The code works for 0 more minutes."],
    [-90, 0, "For Desk. The code works for 0 more minutes."],
  ])("%d s before expiry: %i", (before, minutes, text) => {
    const left = minutesLeft(expires, expires - before);
    expect(left).toBe(minutes);
    expect(minutesLine("Desk", left)).toBe(text);
  });

  it("encodes the QR code as a URI component", () => {
    expect(qrDataUrl(`<svg a="1">#é'()*!~_.-</svg>`)).toBe(
      "data:image/svg+xml;utf8,%3Csvg%20a%3D%221%22%3E%23%C3%A9'()*!~_.-%3C%2Fsvg%3E",
    );
  });
});

describe("views and notices", () => {
  it.each<[string, string, boolean, string]>([
    ["linked", "linked", false, "linked"],
    ["pairing with its object", "pairing", true, "pairing"],
    ["pairing without its object", "pairing", false, "unlinked"],
    ["unlinked", "unlinked", false, "unlinked"],
    ["an unknown state", "sleeping", true, "unlinked"],
  ])("%s", (_, dira, withPairing, view) => {
    const pairing = withPairing ? { code: "ABCD", qrSvg: "", expiresAtUnix: 1 } : null;
    expect(chooseView({ dira, pairing } as StateSnapshot)).toBe(view);
  });

  it.each<[string | null, boolean, string | null]>([
    ["expired", true, "The code ran out. Get a new one."],
    ["denied", false, "The link was turned down in the browser."],
    ["the server said no", true, "This computer was unlinked on tillerform.com."],
    [null, true, "This computer was unlinked on tillerform.com."],
    ["the server said no", false, "the server said no"],
    ["", false, null],
    [null, false, null],
  ])("link notice for %j, unlinked by server %s", (pairingError, unlinkedByServer, text) => {
    expect(linkNotice({ pairingError, unlinkedByServer })).toBe(text);
  });

  it.each([
    ["online", null],
    ["connecting", "Connecting to tillerform.com…"],
    ["offline", "Can't reach tillerform.com. Trying again."],
    ["elsewhere", "Can't reach tillerform.com. Trying again."],
  ])("connection %s", (connection, text) => {
    expect(connectionNotice(connection)).toBe(text);
  });

  it.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", "menu bar"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "tray"],
  ])("place word for %s", (agent, word) => {
    expect(placeWord(agent)).toBe(word);
  });

  it.each<[string, Partial<StateSnapshot>, string]>([
    ["no Bambu printer", { printers: [printer({})] }, "none"],
    ["only a discovered Bambu", { discovered: [found({ kind: "bambu_connect" })] }, "elsewhere"],
    [
      "a configured Bambu, installable here",
      { printers: [printer({ kind: "bambu_connect" })], bambuConnectForThisOs: true },
      "install",
    ],
    [
      "Bambu Connect installed",
      {
        discovered: [found({ kind: "bambu_connect" })],
        bambuConnect: true,
        bambuConnectForThisOs: true,
      },
      "none",
    ],
  ])("Bambu callout: %s", (_, fields, callout) => {
    expect(
      bambuCallout({
        printers: [],
        discovered: [],
        bambuConnect: false,
        bambuConnectForThisOs: false,
        ...fields,
      }),
    ).toBe(callout);
  });
});

describe("network list", () => {
  const none =
    "No printers found yet. Check that they're on and on the same network as this computer.";
  it.each<[string, Partial<StateSnapshot>, ReturnType<typeof networkList>]>([
    ["scanning with results", { scanning: true, discovered: [found({})] }, { kind: "scanning" }],
    ["never scanned, nothing found", { scannedOnce: false }, { kind: "scanning" }],
    ["nothing found, no printers", {}, { kind: "empty", text: none }],
    [
      "nothing found beside a printer",
      { printers: [printer({})] },
      { kind: "empty", text: "No other printers found." },
    ],
    ["printers found", { discovered: [found({})] }, { kind: "list" }],
  ])("%s", (_, fields, list) => {
    expect(
      networkList({ scanning: false, scannedOnce: true, discovered: [], printers: [], ...fields }),
    ).toEqual(list);
  });

  it.each<[string, Partial<DiscoveredPrinter>, string]>([
    [
      "model differs from name",
      { model: "Ender 3", kind: "moonraker" },
      "Ender 3 · Klipper · 10.0.0.7",
    ],
    ["model equals name", { model: "Garage" }, "OctoPrint · 10.0.0.7"],
    ["empty model", { model: "", kind: "prusalink" }, "PrusaDira · 10.0.0.7"],
    ["no model", { kind: "bambu_connect" }, "Bambu Connect · 10.0.0.7"],
    ["unknown kind", { kind: "toString" }, " · 10.0.0.7"],
  ])("discovered line: %s", (_, fields, line) => {
    expect(discoveredLine(found(fields))).toBe(line);
  });
});
