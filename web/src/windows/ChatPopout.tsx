import { useEffect } from "react";
import { Subscriptions, invoke } from "../bridge";
import { pageEffects } from "../app/page";
import { ChatList } from "../live/Chat";
import { popoutTitle, startPopout, usePopout } from "./chatPopout";
import { WindowBar } from "./WindowBar";

/** "/chat-popout/": the followed streams' chat in a window of its own. */
export function ChatPopout() {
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
          streams={streams}
          empty={streams.length === 0 ? "Follow a stream in Tessoray to see its chat here." : "No chat yet."}
        />
      </div>
    </div>
  );
}
