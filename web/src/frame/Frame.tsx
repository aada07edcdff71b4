import { useEffect, useState, type ReactNode } from "react";
import { flushSync } from "react-dom";
import { create } from "zustand";
import { Subscriptions, invoke } from "../bridge";
import { isOffline } from "../bridge/api";
import { shell } from "../bridge/shell";
import { BackgroundMode } from "./background";
import { fetchProfile, useApp } from "../app/appState";
import { isActive, preloadPages, routeOf, routeTitle, sidebar } from "./routes";
import { useRouter } from "../app/router";
import { mirror } from "../storage/page";
import { AppLink } from "../ui";
import { Copy, Minus, Square, X } from "../ui/icons";
import { RouteContent } from "./RouteContent";
import { useTourHighlight } from "../tour/Tour";
import { ContentPane } from "./ContentPane";
import { startLive, useLive } from "../live/store";
import { feedChatActions, startChatActions } from "../chat-actions/store";
import { feedAutopilot, startAutopilot } from "../autopilot/store";
import { feedRecorder, startRecorder } from "../history/store";
import { feedBeta, loadBeta } from "../beta/store";
import { startObs } from "../obs/store";
import { listenToPluginOverlays, liveChanged, seedPluginOverlays, setLiveCaption, startOverlayFrame, takePluginOverlay } from "../overlays/frame";
import { startCaptionFeed } from "../speech/store";
import { widgetGoals, widgetOverlays } from "../widgets/publish";
import { cloudOverlays } from "../marketplace/cloudOverlays";
import { PluginDialogs, startPluginFrame } from "../plugin-ui";
import { APP_CALL_KINDS } from "./appCallKinds";
import { onPluginAction } from "./pluginActions";
import { startKofi, startTips } from "../tips";
import { loadTipSources } from "../tips/store";
import { followConnections } from "../connections/store";
import { clearActivity, feedActivityFromChat, sendActivity } from "../activity";
import { setLocalClearer } from "../settings/dataOps";
import { startPads } from "../remote";
import { onPluginAi } from "./pluginAi";
import { onPluginLog } from "../plugins-page/console";
import { followDevMode, sendAppData } from "../plugins-page/dev";
import { startMoney } from "../money";
import { startChannel } from "../channel/mirror";
import {
  CommandPalette,
  OauthAskDialog, PermissionAskDialog,
  PluginContextMenu,
  PluginSidebarPages,
  connectGoals,
  mirrorGoals,
  pluginChatMessage,
  pluginGoalOverlays,
  type FindChat,
} from "../plugin-app";

export const OFFLINE_BANNER =
  "You're offline. Tessoray keeps working; your account and overlays refresh when the connection is back.";

const PRELOAD_AFTER_MS = 1500;

/** The page-wide flag: the interface is put away while the main window is in the background. */
export const useUi = create<{ putAway: boolean }>(() => ({ putAway: false }));

function useBackgroundMode(): void {
  useEffect(() => {
    let unmounting = false;
    const mode = new BackgroundMode({
      isHidden: () => document.visibilityState === "hidden",
      now: () => Date.now(),
      setTimeout: (f, ms) => window.setTimeout(f, ms),
      clearTimeout: (h) => window.clearTimeout(h as number),
      // Put away (or back) before the memory call leaves; while unmounting React renders nothing more.
      setPutAway: (away) =>
        unmounting ? useUi.setState({ putAway: away }) : flushSync(() => useUi.setState({ putAway: away })),
      setMemoryLow: (low) => {
        invoke("webview_memory", { low }).catch(() => {});
      },
    });
    const onVis = () => mode.evaluate();
    mode.evaluate();
    document.addEventListener("visibilitychange", onVis);
    return () => {
      document.removeEventListener("visibilitychange", onVis);
      unmounting = true;
      mode.dispose();
    };
  }, []);
}

// Plugins' goals join the goal widget's: theirs is the goal a plugin moves when it names it.
connectGoals({ widgetGoals, liveChanged });

/** A chat line of the page as plugins get it, from the followed streams' chat. */
const findChat: FindChat = (id, stream) => {
  const m = useLive.getState().messages.find((x) => x.id === id && x.streamId === stream);
  return m ? pluginChatMessage(m) : undefined;
};

export function Frame() {
  const putAway = useUi((s) => s.putAway);
  useBackgroundMode();
  useEffect(() => mirror().start(), []);
  // The followed streams and their chat stay current on every route while the frame is mounted.
  useEffect(() => {
    const subs = new Subscriptions();
    // Chat actions run here, from the same chat the dashboard reads, so they work on every route.
    const stopActions = startChatActions();
    const stopAutopilot = startAutopilot();
    const stopRecorder = startRecorder();
    loadBeta();
    const onFresh = (m: Parameters<typeof feedChatActions>[0]) => {
      feedActivityFromChat(m);
      feedChatActions(m);
      feedAutopilot(m);
      feedRecorder(m);
      feedBeta(m);
    };
    void startLive(subs, { popout: true, onFresh });
    return () => {
      stopRecorder();
      stopAutopilot();
      stopActions();
      subs.close();
    };
  }, []);
  // The OBS state and its performance samples stay current on every route as well.
  useEffect(() => {
    const subs = new Subscriptions();
    void startObs(subs);
    return () => subs.close();
  }, []);
  // What plugins draw, their notifications and their calls into the app, on every route.
  useEffect(() => {
    const subs = new Subscriptions();
    listenToPluginOverlays();
    void startPluginFrame(subs, {
      kinds: APP_CALL_KINDS,
      on: {
        "plugin://log": onPluginLog,
        "plugin://overlay": takePluginOverlay,
        "plugin://action": onPluginAction,
        "plugin://ai": (p) => void onPluginAi(p),
      },
    }).then(() => {
      if (!subs.isClosed) void seedPluginOverlays();
    });
    setLocalClearer("events", clearActivity);
    sendActivity();
    void startTips(subs);
    void followConnections(subs, () => void loadTipSources());
    const stopKofi = startKofi();
    const stopPads = startPads(subs);
    sendAppData();
    mirrorGoals();
    const stopDev = followDevMode();
    return () => {
      stopKofi();
      stopPads();
      stopDev();
      subs.close();
    };
  }, []);
  // Running overlays start again, and receive the live data while the frame is mounted.
  useEffect(() => startOverlayFrame([widgetOverlays, cloudOverlays, pluginGoalOverlays]), []);
  // The currency, the rates and the linked channel reach the plugins from every route.
  useEffect(() => startMoney(), []);
  useEffect(() => {
    const subs = new Subscriptions();
    const stop = startChannel(subs);
    return () => {
      stop();
      subs.close();
    };
  }, []);
  // The latest caption stays on the overlays for its time, on every route.
  useEffect(() => startCaptionFeed(setLiveCaption), []);
  // Every page's code is fetched once the first screen is up, so moving between them never waits.
  useEffect(() => {
    const t = window.setTimeout(preloadPages, PRELOAD_AFTER_MS);
    return () => window.clearTimeout(t);
  }, []);
  if (putAway) return <div className="frame-away" />;
  return (
    <div className="frame">
      <TitleBar />
      <Sidebar />
      <ContentPane>
        <OfflineBanner />
        <RouteContent />
      </ContentPane>
      <PluginDialogs />
      <CommandPalette />
      <PluginContextMenu findChat={findChat} />
      <PermissionAskDialog />
      <OauthAskDialog />
    </div>
  );
}

/** The main window's own title bar (the window has no system one): every screen shows it. */
export function TitleBar() {
  const path = useRouter((s) => s.path);
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    const read = () => {
      shell.isMaximized().then((v) => setMaximized(v === true), () => {});
    };
    read();
    window.addEventListener("resize", read);
    return () => window.removeEventListener("resize", read);
  }, []);
  const entry = routeOf(path);
  return (
    <header className="titlebar" data-drag-region="">
      <span className="title">Tessoray{entry && entry.route !== "/" ? ` · ${routeTitle(entry)}` : ""}</span>
      <div className="controls">
        <button className="icon" aria-label="Minimize" onClick={() => shell.minimize().catch(() => {})}>
          <Minus aria-hidden="true" size={16} />
        </button>
        <button
          className="icon"
          aria-label={maximized ? "Restore" : "Maximize"}
          onClick={() => shell.toggleMaximize().catch(() => {})}
        >
          {maximized ? <Copy aria-hidden="true" size={14} /> : <Square aria-hidden="true" size={14} />}
        </button>
        <button className="icon close" aria-label="Close" onClick={() => shell.close().catch(() => {})}>
          <X aria-hidden="true" size={16} />
        </button>
      </div>
    </header>
  );
}

function Sidebar() {
  const path = useRouter((s) => s.path);
  const toured = useTourHighlight((s) => s.routes);
  const search = useRouter((s) => s.search);
  return (
    <nav className="sidebar" aria-label="Main">
      {sidebar().map((group, gi) => (
        <div key={gi} role="group" aria-label={group.heading ?? undefined}>
          {group.heading ? <div className="group-heading">{group.heading}</div> : null}
          {group.entries.map((e) => (
            <SidebarItems key={e.route} route={e.route} label={e.label} path={path} toured={toured.includes(e.route)}>
              {e.children.map((c) => (
                <AppLink key={c.route} to={c.route} className={"child" + (toured.includes(c.route) ? " toured" : "")} current={isActive(c.route, path)}>
                  {c.label}
                </AppLink>
              ))}
            </SidebarItems>
          ))}
        </div>
      ))}
      <PluginSidebarPages path={path} search={search} />
    </nav>
  );
}

function SidebarItems(props: { route: string; label: string; path: string; toured: boolean; children: ReactNode }) {
  return (
    <>
      <AppLink to={props.route} current={isActive(props.route, props.path)} className={props.toured ? "toured" : undefined}>
        {props.label}
      </AppLink>
      {props.children}
    </>
  );
}

function OfflineBanner() {
  const offline = useApp((s) => s.auth.status === "signed_in" && (s.auth.offline === true || isOffline(s.meError)));
  if (!offline) return null;
  return (
    <div className="banner" role="status">
      <span>{OFFLINE_BANNER}</span>
      <button onClick={() => void fetchProfile()}>Retry</button>
    </div>
  );
}

