import { useEffect, type ReactNode } from "react";
import { invoke } from "../bridge";
import { installDragRegions } from "../bridge/shell";
import { isSecondaryPath, startApp, useApp } from "./appState";
import { useThemeFollower } from "./theme";
import { pageEffects } from "./page";
import { Toasts } from "../ui/components";
import { LoadingScreen } from "../screens/Loading";
import { SignInScreen } from "../screens/SignIn";
import { Frame } from "../screens/Frame";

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

function MainWindow() {
  const ready = useApp((s) => s.ready);
  const signedIn = useApp((s) => s.auth.status === "signed_in");
  useEffect(() => {
    void startApp();
  }, []);
  useReadySignal(ready);
  if (!ready) return <LoadingScreen />;
  return signedIn ? <Frame /> : <SignInScreen />;
}

/** Wraps every page of every window: the main window's start, or the page itself elsewhere. */
export function BootGate(props: { path: string; children?: ReactNode }) {
  useThemeFollower();
  useEffect(() => installDragRegions(), []);
  return (
    <>
      {isSecondaryPath(props.path) ? props.children : <MainWindow />}
      <Toasts />
    </>
  );
}
