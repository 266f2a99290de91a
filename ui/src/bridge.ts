// The page's client of the desktop shell's command bridge: window commands and event
// subscriptions. The shell injects no script of its own, so this is all the page has.

export interface IpcEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type EventHandler = (event: IpcEvent) => void;
export type Unlisten = () => Promise<void>;

export interface Bridge {
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  listen(event: string, handler: EventHandler): Promise<Unlisten>;
  // The one entry point the shell calls, through evaluate-script, to deliver an event.
  emit(handlerId: number, event: IpcEvent): void;
}

type Fetch = (url: string, init: RequestInit) => Promise<Response>;

// The program's web view serves the bridge on its own "ipc" scheme, and on nothing else.
const IPC_ORIGIN = "ipc://localhost/";

export function createBridge(fetchFn: Fetch = (url, init) => fetch(url, init)): Bridge {
  const handlers = new Map<number, EventHandler>();
  let lastHandlerId = 0;

  // A call that fails to reach the program fails: there is no other channel to try it on.
  function send(command: string, init: RequestInit): Promise<Response> {
    return fetchFn(IPC_ORIGIN + encodeURIComponent(command), init);
  }

  async function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    const response = await send(command, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(args),
    });
    const body = await response.text();
    if (response.status === 200) return JSON.parse(body) as T;
    // A rejection carries the program's message as a JSON string; a body that is not JSON
    // still says something, so it is passed on as it came.
    let reason: unknown = body;
    try {
      reason = JSON.parse(body);
    } catch {
      // keep the raw text
    }
    throw reason;
  }

  async function listen(event: string, handler: EventHandler): Promise<Unlisten> {
    const handlerId = ++lastHandlerId;
    handlers.set(handlerId, handler);
    let eventId: unknown;
    try {
      eventId = await invoke("plugin:event|listen", {
        event,
        target: { kind: "Any" },
        handler: handlerId,
      });
    } catch (reason) {
      handlers.delete(handlerId);
      throw reason;
    }
    return async () => {
      handlers.delete(handlerId);
      await invoke("plugin:event|unlisten", { event, eventId });
    };
  }

  function emit(handlerId: number, event: IpcEvent): void {
    handlers.get(handlerId)?.(event);
  }

  return { invoke, listen, emit };
}
