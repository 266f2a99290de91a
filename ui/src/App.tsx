// The window page: renders the latest snapshot and turns presses into window commands.

import { useEffect, useState } from "react";
import type { Bridge } from "./bridge";
import { LOGO_URL } from "./logo";
import type { DiscoveredPrinter, PairingInfo, PrinterView, StateSnapshot } from "./snapshot";
import {
  REACH_FAILURE,
  SITE,
  accountLine,
  bambuCallout,
  chooseView,
  connectionNotice,
  discoveredLine,
  linkNotice,
  minutesLeft,
  minutesLine,
  needsText,
  networkList,
  placeWord,
  printerStatus,
  qrDataUrl,
} from "./texts";

const PLACE = placeWord(navigator.userAgent);
const CLOCK_PERIOD_MS = 15_000;

// The page shows its own wording for the one failure it reports, so the other commands'
// answers and rejections are of no use to it.
function send(bridge: Bridge, command: string, args: Record<string, unknown> = {}): void {
  bridge.invoke(command, args).catch(() => {});
}

export function App({ bridge }: { bridge: Bridge }) {
  const [snapshot, setSnapshot] = useState<StateSnapshot | null>(null);

  useEffect(() => {
    const apply = (value: unknown) => {
      if (typeof value === "object" && value !== null) setSnapshot(value as StateSnapshot);
    };
    let unlisten: (() => Promise<void>) | null = null;
    let gone = false;
    // Until the first snapshot arrives the page stays empty, so a failed get_state only means
    // waiting for the first event.
    bridge.invoke("get_state").then(apply, () => {});
    bridge
      .listen("dira://state", (event) => apply(event.payload))
      .then(
        (stop) => {
          if (gone) stop().catch(() => {});
          else unlisten = stop;
        },
        () => {},
      );
    return () => {
      gone = true;
      unlisten?.().catch(() => {});
    };
  }, [bridge]);

  if (snapshot === null) return null;
  const view = chooseView(snapshot);
  return (
    <main>
      <header>
        <img src={LOGO_URL} width={44} height={44} alt="" />
        <span>Tillerform Dira</span>
      </header>
      {view === "linked" ? (
        <LinkedView bridge={bridge} snapshot={snapshot} />
      ) : view === "pairing" ? (
        <PairingView
          bridge={bridge}
          snapshot={snapshot}
          pairing={snapshot.pairing as PairingInfo}
        />
      ) : (
        <UnlinkedView bridge={bridge} snapshot={snapshot} />
      )}
    </main>
  );
}

function UnlinkedView({ bridge, snapshot }: { bridge: Bridge; snapshot: StateSnapshot }) {
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const notice = linkNotice(snapshot);

  async function startPairing() {
    setBusy(true);
    setFailure(null);
    try {
      // The pairing view comes with the snapshot the program publishes, not with this answer.
      await bridge.invoke("start_pairing");
    } catch {
      setFailure(REACH_FAILURE);
    } finally {
      setBusy(false);
    }
  }

  return (
    <section className="screen">
      <h1>Print straight from Tillerform</h1>
      <p>
        {`Link this computer to your Tillerform account. Then Print on ${SITE}, or on your phone, sends the model to your printer: Bambu Lab through Bambu Connect, Klipper, Prusa and OctoPrint printers straight away.`}
      </p>
      <p className="quiet">{`You manage printers and prints on ${SITE}. This app just sits in your ${PLACE}.`}</p>
      {notice !== null && <p className="note">{notice}</p>}
      {failure !== null && <p className="note warn">{failure}</p>}
      <div className="actions">
        <button className="primary" disabled={busy} onClick={startPairing}>
          {busy ? `Opening ${SITE}…` : "Link to Tillerform"}
        </button>
      </div>
    </section>
  );
}

function PairingView({
  bridge,
  snapshot,
  pairing,
}: {
  bridge: Bridge;
  snapshot: StateSnapshot;
  pairing: PairingInfo;
}) {
  const [clock, setClock] = useState(() => Date.now() / 1000);

  useEffect(() => {
    const timer = setInterval(() => setClock(Date.now() / 1000), CLOCK_PERIOD_MS);
    return () => clearInterval(timer);
  }, []);

  const qr = typeof pairing.qrSvg === "string" && pairing.qrSvg !== "" ? pairing.qrSvg : null;
  return (
    <section className="screen">
      <h1>Approve it in your browser</h1>
      <p>
        {`We opened ${SITE}. Check that it shows this code, then press `}
        <b>Link</b>.
      </p>
      <div className="code" aria-label="Pairing code">
        {pairing.code}
      </div>
      <div className="scan">
        {qr !== null && <img src={qrDataUrl(qr)} alt="QR code for the approval page" />}
        <div>
          {qr !== null && <p>Or scan it with your phone.</p>}
          <p className="quiet">
            {minutesLine(snapshot.deviceName, minutesLeft(pairing.expiresAtUnix, clock))}
          </p>
        </div>
      </div>
      <div className="actions">
        <button
          className="secondary"
          onClick={() => send(bridge, "open", { page: "verification" })}
        >
          Open the page again
        </button>
        <button className="text" onClick={() => send(bridge, "cancel_pairing")}>
          Cancel
        </button>
      </div>
    </section>
  );
}

function LinkedView({ bridge, snapshot }: { bridge: Bridge; snapshot: StateSnapshot }) {
  const notice = connectionNotice(snapshot.connection);
  const callout = bambuCallout(snapshot);
  const found = snapshot.discovered.length > 0;
  return (
    <section className="screen">
      <h1>Linked</h1>
      <p className="quiet">{accountLine(snapshot)}</p>
      {notice !== null && <p className="note">{notice}</p>}
      {callout === "install" && (
        <div className="callout">
          <p>Bambu Lab printers print through Bambu Connect. Install it on this computer first.</p>
          <button
            className="secondary"
            onClick={() => send(bridge, "open", { page: "bambu_connect" })}
          >
            Get Bambu Connect
          </button>
        </div>
      )}
      {callout === "elsewhere" && (
        <div className="callout">
          <p>
            {
              "Bambu Lab printers print through Bambu Connect, which is made for Windows and macOS only. Here, open your prints in Bambu Studio or OrcaSlicer and print from there."
            }
          </p>
        </div>
      )}
      {snapshot.printers.length > 0 && (
        <>
          <h2>Your printers</h2>
          <ul className="list">
            {snapshot.printers.map((printer) => (
              <PrinterItem key={printer.id} printer={printer} />
            ))}
          </ul>
        </>
      )}
      <h2>On your network</h2>
      <NetworkList bridge={bridge} snapshot={snapshot} />
      <div className="actions">
        {found ? (
          <>
            <button className="primary" onClick={() => send(bridge, "open", { page: "printers" })}>
              {`Add them on ${SITE}`}
            </button>
            <button className="secondary" onClick={() => send(bridge, "done")}>
              Done
            </button>
          </>
        ) : (
          <button className="primary" onClick={() => send(bridge, "done")}>
            Done
          </button>
        )}
      </div>
      <p className="quiet small">{`Dira stays in your ${PLACE}. Closing this window doesn't stop it.`}</p>
    </section>
  );
}

function PrinterItem({ printer }: { printer: PrinterView }) {
  return (
    <li>
      <span className={`dot ${printer.state}`} aria-hidden="true" />
      <div>
        <b>{printer.name}</b>
        <small>{printerStatus(printer)}</small>
      </div>
    </li>
  );
}

function NetworkList({ bridge, snapshot }: { bridge: Bridge; snapshot: StateSnapshot }) {
  const list = networkList(snapshot);
  if (list.kind === "scanning") {
    return (
      <p className="scanning">
        <span className="spinner" aria-hidden="true" />
        {" Looking for printers…"}
      </p>
    );
  }
  if (list.kind === "empty") {
    return (
      <div className="empty">
        <p>{list.text}</p>
        <button className="text" onClick={() => send(bridge, "scan")}>
          Look again
        </button>
      </div>
    );
  }
  return (
    <ul className="list">
      {snapshot.discovered.map((printer) => (
        <FoundItem key={printer.key} printer={printer} />
      ))}
    </ul>
  );
}

function FoundItem({ printer }: { printer: DiscoveredPrinter }) {
  const needs = needsText(printer.needs);
  return (
    <li>
      <span className="dot found" aria-hidden="true" />
      <div>
        <b>{printer.name}</b>
        <small>{discoveredLine(printer)}</small>
        {needs !== null && <small className="needs">{needs}</small>}
      </div>
    </li>
  );
}
