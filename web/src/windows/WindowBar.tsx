import { useState } from "react";
import { shell } from "../bridge/shell";
import { Minus, Pin, PinOff, Square, X } from "../ui/icons";

/** The title bar of a window of its own: pin (keep on top), minimize, maximize, close. */
export function WindowBar(props: { title: string; pin?: boolean; maximize?: boolean; onClose?: () => void }) {
  const [pinned, setPinned] = useState(false);
  const togglePin = () => {
    const next = !pinned;
    // the pinned look changes only once the shell accepted
    shell.setAlwaysOnTop(next).then(() => setPinned(next), () => {});
  };
  return (
    <header className="titlebar" data-drag-region="" style={{ height: 40 }}>
      <span className="title">{props.title}</span>
      <div className="controls">
        {props.pin ? (
          <button className="icon" aria-label={pinned ? "Unpin" : "Keep on top"} aria-pressed={pinned} onClick={togglePin}>
            {pinned ? <PinOff aria-hidden="true" size={16} /> : <Pin aria-hidden="true" size={16} />}
          </button>
        ) : null}
        <button className="icon" aria-label="Minimize" onClick={() => shell.minimize().catch(() => {})}>
          <Minus aria-hidden="true" size={16} />
        </button>
        {props.maximize ? (
          <button className="icon" aria-label="Maximize" onClick={() => shell.toggleMaximize().catch(() => {})}>
            <Square aria-hidden="true" size={14} />
          </button>
        ) : null}
        <button className="icon close" aria-label="Close" onClick={() => (props.onClose ? props.onClose() : shell.close().catch(() => {}))}>
          <X aria-hidden="true" size={16} />
        </button>
      </div>
    </header>
  );
}
