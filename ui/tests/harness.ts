// What the page tests stand on: the built page served on loopback, Debian's chromium driven by
// playwright-core, and a fake program behind the command bridge that records every call.

import { mkdtemp, readFile, rm } from "node:fs/promises";
import { accessSync, constants } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type BrowserContext, type Page, type Route } from "playwright-core";

// import.meta.dirname is newer than Debian 12's Node.js, so the folder comes from the URL.
const HERE = path.dirname(fileURLToPath(import.meta.url));
export const DIST = path.resolve(HERE, "../dist");
export const RESULTS = path.resolve(HERE, "../test-results");

// The policy the program serves the page under, with the script source the shell adds; the
// page has to work inside it.
const POLICY =
  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; " +
  "connect-src ipc: http://ipc.localhost; script-src 'self'";

const TYPES: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
};

export interface StaticServer {
  origin: string;
  close(): Promise<void>;
}

export async function serveDist(): Promise<StaticServer> {
  const server: Server = createServer(async (request, response) => {
    const pathname = decodeURIComponent(new URL(request.url ?? "/", "http://x").pathname);
    const file = path.join(DIST, pathname === "/" ? "index.html" : pathname);
    const type = TYPES[path.extname(file)];
    if (!file.startsWith(DIST + path.sep) || type === undefined) {
      response.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      const headers: Record<string, string> = { "Content-Type": type };
      if (type === "text/html") headers["Content-Security-Policy"] = POLICY;
      response.writeHead(200, headers).end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const address = server.address();
  if (address === null || typeof address === "string") throw new Error("no port");
  return {
    origin: `http://127.0.0.1:${address.port}`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

function findOnPath(name: string): string {
  for (const dir of (process.env.PATH ?? "").split(path.delimiter)) {
    const candidate = path.join(dir, name);
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // not in this folder
    }
  }
  throw new Error(`${name} is not on PATH (scripts/install-deps.sh installs it)`);
}

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

export async function launchChromium(): Promise<Browser> {
  const profile = await mkdtemp(path.join(tmpdir(), "dira-page-"));
  const args = [
    "--headless",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ];
  // Chromium refuses to start its sandbox as root, which is how CI runs.
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: findOnPath("chromium"),
    headless: true,
    args,
    viewport: { width: 440, height: 640 },
  });
  return {
    context,
    close: async () => {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

type Answer = { ok: true; value: unknown } | { ok: false; value: unknown };

export interface Held {
  resolve(value: unknown): void;
  reject(reason: string): void;
}

const CORS = {
  "Access-Control-Allow-Origin": "*",
  "Access-Control-Allow-Methods": "POST",
  "Access-Control-Allow-Headers": "Content-Type",
};

// Stands in for the program: answers the page's commands the way the shell would, with
// get_state's answer, rejections and held answers set by each test.
export class FakeProgram {
  readonly calls: Call[] = [];
  state: unknown = null;
  stateRejected = false;
  private readonly rejected = new Map<string, string>();
  private readonly held = new Map<string, Promise<Answer>[]>();
  private handlerId: number | null = null;

  reject(command: string, reason: string): void {
    this.rejected.set(command, reason);
  }

  // The next call of the command waits until the test settles it.
  hold(command: string): Held {
    let settle: (answer: Answer) => void = () => {};
    const answer = new Promise<Answer>((resolve) => (settle = resolve));
    this.held.set(command, [...(this.held.get(command) ?? []), answer]);
    return {
      resolve: (value) => settle({ ok: true, value }),
      reject: (reason) => settle({ ok: false, value: reason }),
    };
  }

  commands(): string[] {
    return this.calls.map((call) => call.command);
  }

  lastArgs(command: string): Record<string, unknown> | undefined {
    return this.calls.filter((call) => call.command === command).at(-1)?.args;
  }

  async route(route: Route): Promise<void> {
    const request = route.request();
    if (request.method() === "OPTIONS") {
      await route.fulfill({ status: 204, headers: CORS });
      return;
    }
    const command = decodeURIComponent(new URL(request.url()).pathname.slice(1));
    const args = request.postDataJSON() as Record<string, unknown>;
    this.calls.push({ command, args });
    const answer = await this.answer(command, args);
    await route.fulfill({
      status: answer.ok ? 200 : 500,
      headers: CORS,
      contentType: "application/json",
      body: JSON.stringify(answer.value),
    });
  }

  private async answer(command: string, args: Record<string, unknown>): Promise<Answer> {
    const held = this.held.get(command)?.shift();
    if (held !== undefined) return held;
    const reason = this.rejected.get(command);
    if (reason !== undefined) return { ok: false, value: reason };
    switch (command) {
      case "get_state":
        return this.stateRejected
          ? { ok: false, value: "no state" }
          : { ok: true, value: this.state };
      case "plugin:event|listen":
        this.handlerId = args.handler as number;
        return { ok: true, value: 41 };
      default:
        return { ok: true, value: null };
    }
  }

  // Sends a snapshot the way the shell does, through the page's one entry point.
  async push(page: Page, snapshot: unknown): Promise<void> {
    if (this.handlerId === null) throw new Error("the page has not subscribed");
    await page.evaluate(
      ([handler, payload]) =>
        window.__diraIpc.emit(handler, { event: "dira://state", id: 41, payload }),
      [this.handlerId, snapshot] as const,
    );
  }

  subscribed(): boolean {
    return this.handlerId !== null;
  }
}

export async function openPage(
  browser: Browser,
  server: StaticServer,
  program: FakeProgram,
  before?: (page: Page) => Promise<void>,
): Promise<Page> {
  const page = await browser.context.newPage();
  // The program's web view serves the command bridge on its own ipc: scheme, which chromium does
  // not have. This stands in for that scheme: the page's ipc: requests go on to a routed origin.
  await page.addInitScript(() => {
    const realFetch = window.fetch.bind(window);
    const prefix = "ipc://localhost/";
    window.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
      const url = String(input);
      return realFetch(
        url.startsWith(prefix) ? "http://ipc.localhost/" + url.slice(prefix.length) : input,
        init,
      );
    };
  });
  await page.route("http://ipc.localhost/**", (route) => program.route(route));
  await before?.(page);
  await page.goto(server.origin + "/");
  await page.waitForFunction(() => typeof window.__diraIpc === "object");
  await waitFor(() => program.subscribed(), "the page never subscribed");
  return page;
}

// Polls a condition on the test's side (the fake program's records) until it holds, for about
// five seconds; then fails with `message`.
export async function waitFor(condition: () => boolean, message: string): Promise<void> {
  for (let tries = 0; !condition(); tries++) {
    if (tries > 200) throw new Error(message);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// A compact picture of an element's subtree: one line per element with its classes and the
// attributes the page sets, and the texts in order, so a view can be compared as a whole.
export function outline(page: Page, selector: string): Promise<string[]> {
  return page.$eval(selector, (root) => {
    const lines: string[] = [];
    const shown = ["disabled", "aria-hidden", "aria-label", "alt", "width", "height"];
    const walk = (element: Element, depth: number) => {
      let line = "  ".repeat(depth) + element.tagName.toLowerCase();
      for (const name of element.classList) line += "." + name;
      for (const name of shown) {
        const value = element.getAttribute(name);
        if (value !== null) line += `[${name}${value === "" ? "" : "=" + value}]`;
      }
      const nodes = [...element.childNodes].filter(
        (node) => node.nodeType !== Node.TEXT_NODE || node.textContent !== "",
      );
      if (nodes.length === 1 && nodes[0].nodeType === Node.TEXT_NODE) {
        lines.push(`${line} ${JSON.stringify(nodes[0].textContent)}`);
        return;
      }
      lines.push(line);
      for (const node of nodes) {
        if (node.nodeType === Node.TEXT_NODE)
          lines.push("  ".repeat(depth + 1) + JSON.stringify(node.textContent));
        else if (node.nodeType === Node.ELEMENT_NODE) walk(node as Element, depth + 1);
      }
    };
    walk(root, 0);
    return lines;
  });
}
