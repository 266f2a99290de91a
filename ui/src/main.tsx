// Entry point of the window page: installs the event entry point and renders the page.

import { createRoot } from "react-dom/client";
import { App } from "./App";
import { createBridge, type IpcEvent } from "./bridge";
import "./styles.css";

declare global {
  interface Window {
    __diraIpc: { emit(handlerId: number, event: IpcEvent): void };
  }
}

const bridge = createBridge();
window.__diraIpc = { emit: bridge.emit };

createRoot(document.getElementById("root") as HTMLElement).render(<App bridge={bridge} />);
