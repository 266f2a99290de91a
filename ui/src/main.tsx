// Entry point of the window page: installs the event entry point and renders the page.

import { options } from "preact";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { createBridge, type IpcEvent } from "./bridge";
import "./styles.css";

declare global {
  interface Window {
    __diraIpc: { emit(handlerId: number, event: IpcEvent): void };
  }
}

// Preact runs effects after the next frame; the page's effects only subscribe to the program and
// start the pairing view's clock, which should not wait for a frame (nor for a hidden window to
// draw one), so they run as soon as the render is done.
options.requestAnimationFrame = (flush) => queueMicrotask(flush);

const bridge = createBridge();
window.__diraIpc = { emit: bridge.emit };

createRoot(document.getElementById("root") as HTMLElement).render(<App bridge={bridge} />);
