// The built page in chromium, against a fake program: what each view shows and sends.

import { mkdirSync } from "node:fs";
import path from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  type Browser,
  FakeProgram,
  RESULTS,
  type StaticServer,
  launchChromium,
  openPage,
  outline,
  serveDist,
  waitFor,
} from "./harness";

let server: StaticServer;
let browser: Browser;

beforeAll(async () => {
  mkdirSync(RESULTS, { recursive: true });
  server = await serveDist();
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

// The program pointed at another service: the texts must still name the built-in one.
const unlinked = {
  server: "http://127.0.0.1:9",
  deviceName: "Workbench",
  dira: "unlinked",
  pairing: null,
  pairingError: null,
  account: null,
  connection: "offline",
  printers: [],
  discovered: [],
  scanning: false,
  scannedOnce: false,
  bambuConnect: false,
  bambuConnectForThisOs: false,
  slicers: [],
  unlinkedByServer: false,
  activeJobs: 0,
};

const linked = {
  ...unlinked,
  dira: "linked",
  connection: "online",
  scannedOnce: true,
  account: { name: "Mira Holm" },
};

const printer = (id: string, name: string, kind: string, state: string, fields = {}) => ({
  id,
  name,
  kind,
  model: null,
  state,
  progress: null,
  timeLeftSeconds: null,
  jobName: null,
  message: null,
  ...fields,
});

const found = (
  key: string,
  name: string,
  kind: string,
  model: string | null,
  host: string,
  needs: string,
) => ({
  key,
  kind,
  vendor: null,
  model,
  name,
  host,
  port: null,
  serial: null,
  needs,
});

const UNLINKED_INTRO = [
  "section.screen",
  '  h1 "Print straight from Tillerform"',
  '  p "Link this computer to your Tillerform account. Then Print on tillerform.com, or on your phone, sends the model to your printer: Bambu Lab through Bambu Connect, Klipper, Prusa and OctoPrint printers straight away."',
  '  p.quiet "You manage printers and prints on tillerform.com. This app just sits in your tray."',
];

async function pressAndExpect(
  page: Page,
  program: FakeProgram,
  label: string,
  command: string,
  args: object,
) {
  const before = program.calls.length;
  await page.getByRole("button", { name: label, exact: true }).click();
  await waitFor(() => program.calls.length > before, `timed out waiting for ${command}`);
  expect(program.calls.slice(before)).toEqual([{ command, args }]);
}

const styles = (page: Page, selector: string, property: string) =>
  page.$$eval(
    selector,
    (elements, name) => elements.map((element) => getComputedStyle(element).getPropertyValue(name)),
    property,
  );

describe("window page", () => {
  it("shows only the background until a snapshot arrives, and talks to nothing but the bridge", async () => {
    const program = new FakeProgram();
    program.stateRejected = true;
    const requests: string[] = [];
    const page = await openPage(browser, server, program, async (p) => {
      p.on("request", (request) => requests.push(request.url()));
    });
    expect(program.calls.slice(0, 2)).toEqual([
      { command: "get_state", args: {} },
      {
        command: "plugin:event|listen",
        args: { event: "dira://state", target: { kind: "Any" }, handler: expect.any(Number) },
      },
    ]);
    expect(await page.$eval("#root", (root) => root.childNodes.length)).toBe(0);
    expect(await styles(page, "body", "background-color")).toEqual(["rgb(255, 255, 255)"]);

    await program.push(page, { ...unlinked, pairingError: "expired", unlinkedByServer: true });
    await page.waitForSelector("main");
    expect(await outline(page, "main")).toEqual([
      "main",
      "  header",
      "    img[alt][width=44][height=44]",
      '    span "Tillerform Dira"',
      ...UNLINKED_INTRO.map((line) => "  " + line),
      '    p.note "The code ran out. Get a new one."',
      "    div.actions",
      '      button.primary "Link to Tillerform"',
    ]);
    expect(
      await page.$eval("header img", (img) => (img as HTMLImageElement).naturalWidth),
    ).toBeGreaterThan(0);
    await page.screenshot({ path: path.join(RESULTS, "unlinked.png") });

    const foreign = requests.filter(
      (url) =>
        !url.startsWith(server.origin + "/") &&
        !url.startsWith("http://ipc.localhost/") &&
        !url.startsWith("ipc:") &&
        !url.startsWith("data:"),
    );
    expect(foreign).toEqual([]);
    expect(program.commands().filter((command) => command === "get_state")).toHaveLength(1);
    await page.close();
  });

  it("shows the unlinked view for a pairing state without a pairing", async () => {
    const program = new FakeProgram();
    program.state = { ...unlinked, dira: "pairing" };
    const page = await openPage(browser, server, program);
    await page.waitForSelector("section.screen");
    expect(await outline(page, "section.screen")).toEqual([
      ...UNLINKED_INTRO,
      "  div.actions",
      '    button.primary "Link to Tillerform"',
    ]);
    await page.close();
  });

  it("keeps the button busy while start_pairing runs and reports a rejection", async () => {
    const program = new FakeProgram();
    program.state = unlinked;
    const page = await openPage(browser, server, program);
    const button = page.locator("button.primary");
    await button.waitFor();

    const failing = program.hold("start_pairing");
    await pressAndExpect(page, program, "Link to Tillerform", "start_pairing", {});
    expect(await button.isDisabled()).toBe(true);
    expect(await button.textContent()).toBe("Opening tillerform.com…");
    failing.reject("can't reach the server: connection refused");
    await page.waitForSelector("p.note.warn");
    expect(await outline(page, "section.screen")).toEqual([
      ...UNLINKED_INTRO,
      '  p.note.warn "Couldn\'t reach tillerform.com. Check your connection and try again."',
      "  div.actions",
      '    button.primary "Link to Tillerform"',
    ]);

    // A new press clears the note at once; a successful answer leaves the view to the snapshot.
    const working = program.hold("start_pairing");
    await button.click();
    await page.waitForSelector("p.note.warn", { state: "detached" });
    working.resolve({
      code: "K7PQ",
      verificationUrl: "https://tillerform.com/dira",
      qrSvg: "",
      expiresAtUnix: 1,
    });
    await page.waitForSelector("button.primary:not([disabled])");
    expect(await button.textContent()).toBe("Link to Tillerform");

    // The note belongs to this showing of the view: a visit to the pairing view drops it.
    program.reject("start_pairing", "can't reach the server: connection refused");
    await button.click();
    await page.waitForSelector("p.note.warn");
    await program.push(page, {
      ...unlinked,
      dira: "pairing",
      pairing: { code: "K7PQ", verificationUrl: "", qrSvg: "", expiresAtUnix: 1 },
    });
    await page.waitForSelector("div.code");
    await program.push(page, unlinked);
    await page.waitForSelector("button.primary");
    expect(await page.locator("p.note").count()).toBe(0);
    await page.close();
  });

  it("shows the pairing code, the QR code and the minutes left as the clock moves", async () => {
    const now = 1_800_000_000;
    const program = new FakeProgram();
    const finder = (x: number, y: number) =>
      `M${x} ${y}h7v7h-7zM${x + 1} ${y + 1}v5h5v-5zM${x + 2} ${y + 2}h3v3h-3z`;
    const qrSvg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 21 21"><path fill-rule="evenodd" d="${finder(0, 0)}${finder(14, 0)}${finder(0, 14)}M9 9h3v3h-3z"/></svg>`;
    program.state = {
      ...unlinked,
      dira: "pairing",
      pairing: {
        code: "K7-PQ2M",
        verificationUrl: "https://tillerform.com/dira?code=K7-PQ2M",
        qrSvg,
        expiresAtUnix: now + 61,
      },
    };
    const page = await openPage(browser, server, program, async (p) => {
      await p.clock.install({ time: (now - 5) * 1000 });
      await p.clock.pauseAt(now * 1000);
    });
    await page.waitForSelector("div.code");
    expect(await outline(page, "section.screen")).toEqual([
      "section.screen",
      '  h1 "Approve it in your browser"',
      "  p",
      '    "We opened tillerform.com. Check that it shows this code, then press "',
      '    b "Link"',
      '    "."',
      '  div.code[aria-label=Pairing code] "K7-PQ2M"',
      "  div.scan",
      "    img[alt=QR code for the approval page]",
      "    div",
      '      p "Or scan it with your phone."',
      '      p.quiet "For Workbench. The code works for 2 more minutes."',
      "  div.actions",
      '    button.secondary "Open the page again"',
      '    button.text "Cancel"',
    ]);
    expect(await page.$eval("div.scan img", (img) => img.getAttribute("src"))).toBe(
      "data:image/svg+xml;utf8," + encodeURIComponent(qrSvg),
    );
    expect(
      await page.$eval("div.scan img", (img) => (img as HTMLImageElement).naturalWidth),
    ).toBeGreaterThan(0);
    await page.screenshot({ path: path.join(RESULTS, "pairing.png") });

    const minutes = () => page.$eval("div.scan p.quiet", (p) => p.textContent);
    await page.clock.runFor(15_000);
    expect(await minutes()).toBe("For Workbench. The code works for 1 more minute.");
    await page.clock.runFor(60_000);
    expect(await minutes()).toBe("For Workbench. The code works for 0 more minutes.");

    // Only the code can be selected.
    await page.locator("div.code").click({ clickCount: 3 });
    expect(await page.evaluate(() => getSelection()?.toString().trim())).toBe("K7-PQ2M");
    await page.evaluate(() => getSelection()?.removeAllRanges());
    await page.locator("h1").click({ clickCount: 3 });
    expect(await page.evaluate(() => getSelection()?.toString())).toBe("");
    await page.keyboard.press("Control+A");
    expect(await page.evaluate(() => getSelection()?.toString().trim())).toBe("K7-PQ2M");

    await pressAndExpect(page, program, "Open the page again", "open", { page: "verification" });
    await pressAndExpect(page, program, "Cancel", "cancel_pairing", {});
    await page.close();
  });

  it("leaves out the QR image and its hint when there is no QR code", async () => {
    const program = new FakeProgram();
    program.state = {
      ...unlinked,
      dira: "pairing",
      pairing: { code: "AB12", verificationUrl: "", qrSvg: "", expiresAtUnix: 0 },
    };
    const page = await openPage(browser, server, program);
    await page.waitForSelector("div.code");
    expect(await outline(page, "div.scan")).toEqual([
      "div.scan",
      "  div",
      '    p.quiet "For Workbench. The code works for 0 more minutes."',
    ]);
    expect(await page.locator("div.code").textContent()).toBe("AB12");
    await page.close();
  });

  it("lists the printers, their states and what was found on the network", async () => {
    const program = new FakeProgram();
    program.state = {
      ...linked,
      connection: "connecting",
      printers: [
        printer("a", "Bench Bambu", "bambu_connect", "idle"),
        printer("b", "Ender", "moonraker", "printing", {
          progress: 0.5,
          timeLeftSeconds: 7170,
          jobName: "benchy",
        }),
        printer("c", "MK4", "prusalink", "offline", { message: "gone" }),
        printer("d", "Octo", "octoprint", "needs_approval"),
        printer("e", "Voron", "moonraker", "paused", { message: "" }),
      ],
      discovered: [
        found("x", "Prusa MINI", "prusalink", "MINI", "mini.local", "password"),
        found("y", "OctoPi", "octoprint", "OctoPi", "octopi.local", "nothing"),
      ],
    };
    const page = await openPage(browser, server, program);
    await page.waitForSelector("text=Linked");
    const item = (dot: string, name: string, ...lines: string[]) => [
      "    li",
      `      span.dot.${dot}[aria-hidden=true]`,
      "      div",
      `        b ${JSON.stringify(name)}`,
      ...lines.map((line) => "        " + line),
    ];
    expect(await outline(page, "section.screen")).toEqual([
      "section.screen",
      '  h1 "Linked"',
      '  p.quiet "As Mira Holm, on Workbench."',
      '  p.note "Connecting to tillerform.com…"',
      "  div.callout",
      '    p "Bambu Lab printers print through Bambu Connect, which is made for Windows and macOS only. Here, open your prints in Bambu Studio or OrcaSlicer and print from there."',
      '  h2 "Your printers"',
      "  ul.list",
      ...item("idle", "Bench Bambu", 'small "Prints through Bambu Connect"'),
      ...item("printing", "Ender", 'small "Printing 50%, 2 h 0 min left"'),
      ...item("offline", "MK4", 'small "Can\'t reach it"'),
      ...item("needs_approval", "Octo", 'small "Press Allow in OctoPrint"'),
      ...item("paused", "Voron", "small"),
      '  h2 "On your network"',
      "  ul.list",
      ...item(
        "found",
        "Prusa MINI",
        'small "MINI · PrusaDira · mini.local"',
        'small.needs "Needs the PrusaDira password from the printer\'s screen"',
      ),
      ...item("found", "OctoPi", 'small "OctoPrint · octopi.local"'),
      "  div.actions",
      '    button.primary "Add them on tillerform.com"',
      '    button.secondary "Done"',
      '  p.quiet.small "Dira stays in your tray. Closing this window doesn\'t stop it."',
    ]);

    // An offline printer keeps the line colour; active and found printers share the primary one.
    const [idle, printing, offline, approval, paused, ...discovered] = await styles(
      page,
      ".dot",
      "background-color",
    );
    expect({ idle, offline, approval }).toEqual({
      idle: "rgb(91, 102, 97)",
      offline: "rgb(225, 230, 227)",
      approval: "rgb(180, 82, 10)",
    });
    expect(new Set([printing, paused, ...discovered]).size).toBe(1);
    expect(printing).not.toBe(offline);

    const weights = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts]
        .filter((face) => face.family.includes("Alegreya Sans") && face.status === "loaded")
        .map((face) => face.weight);
    });
    expect(new Set(weights)).toEqual(new Set(["400", "700", "800"]));
    await page.screenshot({ path: path.join(RESULTS, "linked.png") });

    await pressAndExpect(page, program, "Add them on tillerform.com", "open", { page: "printers" });
    await pressAndExpect(page, program, "Done", "done", {});
    await page.close();
  });

  const network = '  h2 "On your network"';
  const oneDone = [
    "  div.actions",
    '    button.primary "Done"',
    '  p.quiet.small "Dira stays in your tray. Closing this window doesn\'t stop it."',
  ];
  it.each([
    {
      name: "a first scan still running",
      snapshot: { ...linked, account: null, scannedOnce: false },
      lines: [
        "section.screen",
        '  h1 "Linked"',
        '  p.quiet "To your account, on Workbench."',
        network,
        "  p.scanning",
        "    span.spinner[aria-hidden=true]",
        '    " Looking for printers…"',
        ...oneDone,
      ],
    },
    {
      name: "nothing found beside a configured printer",
      snapshot: {
        ...linked,
        connection: "offline",
        printers: [printer("a", "Ender", "moonraker", "finished")],
      },
      lines: [
        "section.screen",
        '  h1 "Linked"',
        '  p.quiet "As Mira Holm, on Workbench."',
        '  p.note "Can\'t reach tillerform.com. Trying again."',
        '  h2 "Your printers"',
        "  ul.list",
        "    li",
        "      span.dot.finished[aria-hidden=true]",
        "      div",
        '        b "Ender"',
        '        small "Finished"',
        network,
        "  div.empty",
        '    p "No other printers found."',
        '    button.text "Look again"',
        ...oneDone,
      ],
      press: ["Look again", "scan", {}] as const,
    },
    {
      name: "a Bambu printer with Bambu Connect to install",
      snapshot: {
        ...linked,
        bambuConnectForThisOs: true,
        printers: [printer("a", "X1", "bambu_connect", "error", { message: "AMS jam" })],
      },
      lines: [
        "section.screen",
        '  h1 "Linked"',
        '  p.quiet "As Mira Holm, on Workbench."',
        "  div.callout",
        '    p "Bambu Lab printers print through Bambu Connect. Install it on this computer first."',
        '    button.secondary "Get Bambu Connect"',
        '  h2 "Your printers"',
        "  ul.list",
        "    li",
        "      span.dot.error[aria-hidden=true]",
        "      div",
        '        b "X1"',
        '        small "AMS jam"',
        network,
        "  div.empty",
        '    p "No other printers found."',
        '    button.text "Look again"',
        ...oneDone,
      ],
      press: ["Get Bambu Connect", "open", { page: "bambu_connect" }] as const,
    },
    {
      name: "a Bambu printer found while Bambu Connect is installed",
      snapshot: {
        ...linked,
        bambuConnect: true,
        discovered: [found("k", "P1S", "bambu_connect", null, "p1s.local", "nothing")],
      },
      lines: [
        "section.screen",
        '  h1 "Linked"',
        '  p.quiet "As Mira Holm, on Workbench."',
        network,
        "  ul.list",
        "    li",
        "      span.dot.found[aria-hidden=true]",
        "      div",
        '        b "P1S"',
        '        small "Bambu Connect · p1s.local"',
        "  div.actions",
        '    button.primary "Add them on tillerform.com"',
        '    button.secondary "Done"',
        oneDone[2],
      ],
    },
  ])("linked view with $name", async ({ snapshot, lines, press }) => {
    const program = new FakeProgram();
    program.state = snapshot;
    const page = await openPage(browser, server, program);
    await page.waitForSelector("text=Linked");
    expect(await outline(page, "section.screen")).toEqual(lines);
    if (press) await pressAndExpect(page, program, press[0], press[1], press[2]);
    await page.close();
  });

  it("wraps names without blanks inside the window, in both lists and the pairing view", async () => {
    const long = (stem: string) => stem + "_" + "X".repeat(90);
    const program = new FakeProgram();
    program.state = {
      ...linked,
      deviceName: long("Workbench"),
      account: { name: long("Mira") },
      printers: [printer("a", long("Ender"), "moonraker", "printing", { progress: 0.5 })],
      discovered: [
        found("k", long("Voron"), "moonraker", long("V2"), long("voron") + ".local", "api_key"),
      ],
    };
    const page = await openPage(browser, server, program);
    await page.waitForSelector("ul.list");
    // Nothing reaches past the window's 440 pixels, so nothing scrolls sideways.
    const widths = () =>
      page.evaluate(() => {
        const main = document.querySelector("main")!;
        const right = Math.max(
          ...[...document.querySelectorAll("main *")].map(
            (element) => element.getBoundingClientRect().right,
          ),
        );
        return {
          page: document.documentElement.scrollWidth,
          main: main.scrollWidth,
          right: Math.ceil(right),
        };
      });
    const linkedWidths = await widths();
    expect(linkedWidths.page).toBe(440);
    expect(linkedWidths.main).toBeLessThanOrEqual(440);
    expect(linkedWidths.right).toBeLessThanOrEqual(440 - 28);

    await program.push(page, {
      ...unlinked,
      deviceName: long("Workbench"),
      dira: "pairing",
      pairing: { code: "K7PQ-2345", verificationUrl: "", qrSvg: "<svg/>", expiresAtUnix: 0 },
    });
    await page.waitForSelector("div.code");
    const pairingWidths = await widths();
    expect(pairingWidths.page).toBe(440);
    expect(pairingWidths.right).toBeLessThanOrEqual(440 - 28);
    await page.screenshot({ path: path.join(RESULTS, "long-names.png") });
    await page.close();
  });

  it("keeps the action bar on the window's bottom edge over a long list", async () => {
    const program = new FakeProgram();
    const many = Array.from({ length: 14 }, (_, i) =>
      found(`k${i}`, `Printer ${i}`, "moonraker", null, `p${i}.local`, "api_key"),
    );
    program.state = { ...linked, discovered: many };
    const page = await openPage(browser, server, program);
    await page.waitForSelector("div.actions");
    const bar = () =>
      page.evaluate(() => {
        const main = document.querySelector("main")!;
        return {
          scrolls: main.scrollHeight > main.clientHeight,
          bottom: document.querySelector(".actions")!.getBoundingClientRect().bottom,
        };
      });
    expect(await bar()).toEqual({ scrolls: true, bottom: 640 });
    await page.evaluate(() => document.querySelector("main")!.scrollBy(0, 200));
    expect(await bar()).toEqual({ scrolls: true, bottom: 640 });
    await page.close();
  });

  it("follows the system's dark scheme and reduced motion", async () => {
    const program = new FakeProgram();
    program.state = {
      ...unlinked,
      dira: "pairing",
      pairing: { code: "AB12", verificationUrl: "", qrSvg: "<svg/>", expiresAtUnix: 0 },
    };
    const page = await openPage(browser, server, program);
    await page.waitForSelector("div.code");
    const colours = async () => ({
      bg: (await styles(page, "body", "background-color"))[0],
      ink: (await styles(page, "h1", "color"))[0],
      soft: (await styles(page, "p.quiet", "color"))[0],
      field: (await styles(page, "div.code", "background-color"))[0],
      line: (await styles(page, "button.secondary", "border-top-color"))[0],
      qr: (await styles(page, "div.scan img", "background-color"))[0],
      primary: (await styles(page, ":root", "--primary"))[0],
      primaryInk: (await styles(page, ":root", "--primary-ink"))[0],
    });
    await page.emulateMedia({ colorScheme: "light" });
    const light = await colours();
    await page.emulateMedia({ colorScheme: "dark" });
    const dark = await colours();
    expect(light).toEqual({
      bg: "rgb(255, 255, 255)",
      ink: "rgb(15, 26, 21)",
      soft: "rgb(91, 102, 97)",
      field: "rgb(244, 247, 245)",
      line: "rgb(225, 230, 227)",
      qr: "rgb(255, 255, 255)",
      primary: "lab(61.6849% -55.3578 43.1729)",
      primaryInk: "#fff",
    });
    expect(dark).toEqual({
      ...light,
      bg: "rgb(15, 20, 18)",
      ink: "rgb(232, 238, 234)",
      soft: "rgb(154, 167, 161)",
      field: "rgb(22, 29, 26)",
      line: "rgb(38, 48, 43)",
    });

    await program.push(page, { ...linked, scannedOnce: false });
    await page.waitForSelector(".spinner");
    expect(await styles(page, ".spinner", "animation-name")).toEqual(["spin"]);
    await page.emulateMedia({ reducedMotion: "reduce" });
    expect(await styles(page, ".spinner", "animation-name")).toEqual(["none"]);
    expect(await styles(page, ".spinner", "border-top-color")).not.toEqual(
      await styles(page, ".spinner", "border-right-color"),
    );
    await page.close();
  });
});
