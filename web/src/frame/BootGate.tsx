import { useEffect, useState } from "react";
import { invoke } from "../bridge";
import { installDragRegions } from "../bridge/shell";
import { startApp, useApp } from "../app/appState";
import { isSecondaryPath, loadPage, routeOf } from "./routes";
import { RoutePage } from "./RouteContent";
import { useThemeFollower } from "../app/theme";
import { pageEffects } from "../app/page";
import { Toasts } from "../ui";
import { LoadingScreen } from "./Loading";
import { SignInScreen } from "../account/SignIn";
import { Frame, TitleBar } from "./Frame";

let readySent = false;

/** For tests: a new page load. */
export function resetReadyForTests(): void {
  readySent = false;
}

/** Sends `app_ready` once per page load, after the first screen after the gate was painted. */
function useReadySignal(ready: boolean): void {
  useEffect(() => {
    if (!ready || readySent) return;
    pageEffects.afterPaint(() => {
      if (readySent) return;
      readySent = true;
      invoke("app_ready", {}).catch(() => {});
    });
  }, [ready]);
}

function MainWindow(props: { path: string }) {
  const appReady = useApp((s) => s.ready);
  const signedIn = useApp((s) => s.auth.status === "signed_in");
  const [pageReady, setPageReady] = useState(false);
  useEffect(() => {
    void startApp();
    // The frame's first screen comes with its page, never with an empty content area.
    const entry = routeOf(props.path);
    // A page that finishes loading after the window's frame is gone must not touch its state.
    let live = true;
    void (entry ? loadPage(entry) : Promise.resolve())
      .catch(() => {})
      .then(() => {
        if (live) setPageReady(true);
      });
    return () => {
      live = false;
    };
  }, [props.path]);
  const ready = appReady && (pageReady || !signedIn);
  useReadySignal(ready);
  if (ready && signedIn) return <Frame />;
  return (
    <div className="window-page">
      <TitleBar />
      {ready ? <SignInScreen /> : <LoadingScreen />}
    </div>
  );
}

/** Wraps every page of every window: the main window's start, or the page itself elsewhere. */
export function BootGate(props: { path: string }) {
  useThemeFollower();
  useEffect(() => installDragRegions(), []);
  const own = isSecondaryPath(props.path) ? routeOf(props.path) : null;
  return (
    <>
      {isSecondaryPath(props.path) ? own && <RoutePage route={own.route} /> : <MainWindow path={props.path} />}
      <Toasts />
    </>
  );
}
