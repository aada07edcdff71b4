import { useEffect, useState } from "react";
import { Subscriptions, bridge, invoke } from "../bridge";
import { shell } from "../bridge/shell";
import { parsePluginLabel } from "../app/routes";
import { pageEffects } from "../app/page";
import { popoutTitle, startPopout, usePopout } from "./chatPopout";
import { ChatList } from "../live/Chat";

/** The pages of the windows that skip the main window's start sequence. */
export function SecondaryWindow(props: { path: string }) {
  if (props.path.startsWith("/chat-popout")) return <ChatPopout />;
  if (props.path.startsWith("/plugin-window")) return <PluginWindow />;
  if (props.path.startsWith("/plugin-studio")) return <PluginStudio />;
  return null; // the overlay host draws its overlays itself
}

function WindowBar(props: { title: string; pin?: boolean; maximize?: boolean }) {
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
            {pinned ? "📌" : "📍"}
          </button>
        ) : null}
        <button className="icon" aria-label="Minimize" onClick={() => shell.minimize().catch(() => {})}>
          ─
        </button>
        {props.maximize ? (
          <button className="icon" aria-label="Maximize" onClick={() => shell.toggleMaximize().catch(() => {})}>
            ☐
          </button>
        ) : null}
        <button className="icon close" aria-label="Close" onClick={() => shell.close().catch(() => {})}>
          ✕
        </button>
      </div>
    </header>
  );
}

function ChatPopout() {
  const streams = usePopout((s) => s.streams);
  const messages = usePopout((s) => s.messages);
  const title = popoutTitle(streams);
  useEffect(() => {
    const subs = new Subscriptions();
    void startPopout(subs);
    pageEffects.afterPaint(() => invoke("chat_popout_ready", {}).catch(() => {}));
    return () => subs.close();
  }, []);
  useEffect(() => {
    document.title = title;
  }, [title]);
  return (
    <div style={{ display: "grid", gridTemplateRows: "40px 1fr", height: "100%" }}>
      <WindowBar title={title} pin />
      <div className="popout" style={{ display: "flex", minHeight: 0 }}>
        <ChatList
          messages={messages}
          label="Chat"
          empty={streams.length === 0 ? "Follow a stream in Tessoray to see its chat here." : "No chat yet."}
        />
      </div>
    </div>
  );
}

function PluginWindow() {
  const label = bridge()?.label ?? "";
  const parsed = parsePluginLabel(label);
  if (!parsed) return <div className="fullscreen">This window doesn't belong to a plugin.</div>;
  return (
    <div style={{ display: "grid", gridTemplateRows: "40px 1fr", height: "100%" }}>
      <WindowBar title="Plugin" pin />
      <div className="fullscreen muted">Waiting for the plugin…</div>
    </div>
  );
}

function PluginStudio() {
  useEffect(() => {
    document.title = "Tessoray Node Editor";
  }, []);
  return (
    <div style={{ display: "grid", gridTemplateRows: "40px 1fr", height: "100%" }}>
      <WindowBar title="Tessoray Node Editor" maximize />
      <div className="content">
        <div className="placeholder">
          <p>The node editor for plugins built from blocks.</p>
          <p className="small">This screen isn't available in this version of Tessoray yet.</p>
        </div>
      </div>
    </div>
  );
}
