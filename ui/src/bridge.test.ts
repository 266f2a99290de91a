import { describe, expect, it, vi } from "vitest";
import { createBridge } from "./bridge";

const reply = (status: number, body: string) => new Response(body, { status });

// A fetch that answers as the program does, given the command and its arguments.
function program(answer: (command: string, body: unknown) => Response) {
  return vi.fn(async (url: string, init: RequestInit) =>
    answer(
      decodeURIComponent(url.slice("ipc://localhost/".length)),
      JSON.parse(init.body as string),
    ),
  );
}

describe("bridge", () => {
  it("posts the arguments as JSON to the ipc origin and resolves with the result", async () => {
    const fetchFn = vi.fn(async () => reply(200, "null"));
    const bridge = createBridge(fetchFn);
    await expect(bridge.invoke("plugin:event|listen", { a: 1 })).resolves.toBeNull();
    expect(fetchFn).toHaveBeenCalledWith("ipc://localhost/plugin%3Aevent%7Clisten", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: '{"a":1}',
    });
    await bridge.invoke("get_state");
    expect(fetchFn.mock.calls[1]).toMatchObject(["ipc://localhost/get_state", { body: "{}" }]);
  });

  it.each([
    ["a JSON string", 400, '"Command nope not found"', "Command nope not found"],
    ["a body that is not JSON", 500, "boom", "boom"],
  ])("rejects with %s", async (_, status, body, reason) => {
    const bridge = createBridge(async () => reply(status, body));
    await expect(bridge.invoke("nope")).rejects.toBe(reason);
  });

  it("reports a call that cannot reach the program as a failure, over no other channel", async () => {
    const fetchFn = vi.fn(async (_url: string, _init: RequestInit): Promise<Response> => {
      throw new TypeError("Failed to fetch");
    });
    const bridge = createBridge(fetchFn);
    await expect(bridge.invoke("scan")).rejects.toThrow("Failed to fetch");
    await expect(bridge.invoke("scan")).rejects.toThrow("Failed to fetch");
    expect(fetchFn.mock.calls.map(([url]) => url)).toEqual([
      "ipc://localhost/scan",
      "ipc://localhost/scan",
    ]);
  });

  it("delivers events to the listening handler until it unlistens", async () => {
    const calls: [string, unknown][] = [];
    const bridge = createBridge(
      program((command, body) => {
        calls.push([command, body]);
        return reply(200, command.endsWith("|listen") ? "7" : "null");
      }),
    );
    const seen: unknown[] = [];
    const first = await bridge.listen("dira://state", (event) => seen.push(event.payload));
    await bridge.listen("dira://state", () => seen.push("second"));
    const [[, firstArgs], [, secondArgs]] = calls as [string, { handler: number }][];
    expect(firstArgs).toEqual({
      event: "dira://state",
      target: { kind: "Any" },
      handler: firstArgs.handler,
    });
    expect(secondArgs.handler).not.toBe(firstArgs.handler);

    bridge.emit(firstArgs.handler, { event: "dira://state", id: 7, payload: { dira: "linked" } });
    bridge.emit(999, { event: "dira://state", id: 7, payload: "nobody" });
    await first();
    bridge.emit(firstArgs.handler, { event: "dira://state", id: 7, payload: "late" });
    expect(seen).toEqual([{ dira: "linked" }]);
    expect(calls[2]).toEqual(["plugin:event|unlisten", { event: "dira://state", eventId: 7 }]);
  });

  it("forgets the handler when listening is refused", async () => {
    const bridge = createBridge(async () =>
      reply(403, '"Command plugin:event|listen not allowed by ACL"'),
    );
    const handler = vi.fn();
    await expect(bridge.listen("dira://state", handler)).rejects.toBe(
      "Command plugin:event|listen not allowed by ACL",
    );
    bridge.emit(1, { event: "dira://state", id: 1, payload: null });
    expect(handler).not.toHaveBeenCalled();
  });
});
