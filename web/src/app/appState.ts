import { create } from "zustand";
import { Subscriptions, failureText, invoke, isNative } from "../bridge";
import { ApiError, OFFLINE_TEXT, apiRequest } from "../bridge/api";
import { copyBackIntoProfile } from "../storage/page";
import { pageEffects } from "./page";

export type AuthStatus = "signed_in" | "signed_out" | "signing_in";

export interface AuthState {
  status: AuthStatus;
  user?: unknown;
  offline?: boolean;
  url?: string | null;
  startedAt?: number | null;
  error?: string | null;
}

export interface AppInfo {
  version: string;
  channel: string;
  siteOrigin: string;
  platform: string;
  debug: boolean;
  native: boolean;
}

export interface Settings {
  autoUpdate?: boolean;
  channel?: string;
  gpu?: boolean;
  captureHidden?: boolean;
  [key: string]: unknown;
}

export interface UpdateState {
  phase: "idle" | "checking" | "up_to_date" | "available" | "downloading" | "installing" | "error";
  checkedAt?: number | null;
  info?: { version?: string; notes?: string; date?: string } | null;
  downloaded?: number | null;
  total?: number | null;
  message?: string | null;
}

export interface Profile {
  [key: string]: unknown;
}

export interface AppStore {
  ready: boolean;
  /** Why the browser didn't open for the sign-in that now waits (its page is opened by hand). */
  browserFailure: string | null;
  info: AppInfo | null;
  settings: Settings | null;
  auth: AuthState;
  me: Profile | null;
  meError: ApiError | null;
  update: UpdateState;
}

export const START_FAILED = "Tessoray couldn't finish starting up. Try again.";

export const useApp = create<AppStore>(() => ({
  ready: false,
  browserFailure: null,
  info: null,
  settings: null,
  auth: { status: "signed_out" },
  me: null,
  meError: null,
  update: { phase: "idle" },
}));

function asAuth(v: unknown): AuthState | null {
  if (!v || typeof v !== "object") return null;
  const s = (v as { status?: unknown }).status;
  if (s !== "signed_in" && s !== "signed_out" && s !== "signing_in") return null;
  return v as AuthState;
}

/** Replaces the account state; the profile follows a change to signed in or signed out. */
export function setAuth(next: AuthState): void {
  const prev = useApp.getState().auth.status;
  useApp.setState({ auth: next });
  if (next.status !== "signing_in") useApp.setState({ browserFailure: null });
  if (next.status === "signed_in" && prev !== "signed_in") void fetchProfile();
  if (next.status === "signed_out") useApp.setState({ me: null, meError: null });
}

export async function fetchProfile(): Promise<void> {
  try {
    const me = await apiRequest<Profile>("GET", "/api/v1/me");
    useApp.setState({ me, meError: null });
  } catch (e) {
    const err = e instanceof ApiError ? e : new ApiError(0, "offline", OFFLINE_TEXT);
    useApp.setState({ meError: err });
  }
}

let startRun: Promise<void> | null = null;
const startSubs = new Subscriptions();

/** The main window's start sequence; runs once per page load (a second request gets the same run). */
export function startApp(): Promise<void> {
  if (!startRun) startRun = runStart();
  return startRun;
}

/** For tests: forget this page load's start. */
export function resetAppForTests(): void {
  startRun = null;
  useApp.setState(useApp.getInitialState(), true);
}

async function runStart(): Promise<void> {
  await startSubs.add("auth://changed", (e) => {
    const a = asAuth(e.payload);
    if (a) setAuth(a);
  });
  await startSubs.add("update://state", (e) => {
    if (e.payload && typeof e.payload === "object") useApp.setState({ update: e.payload as UpdateState });
  });
  if (await copyBackIntoProfile()) {
    pageEffects.reload();
    return;
  }
  try {
    const [info, settings, auth] = await Promise.all([
      invoke<AppInfo>("app_info", {}),
      invoke<Settings>("settings_get", {}),
      invoke<AuthState>("auth_restore", {}),
    ]);
    useApp.setState({ info, settings, ready: true });
    const a = asAuth(auth) ?? { status: "signed_out" as const };
    setAuth(a);
  } catch (e) {
    const s = useApp.getState();
    useApp.setState({
      ready: true,
      info: s.info ?? {
        version: "?",
        channel: "stable",
        siteOrigin: "",
        platform: "",
        debug: false,
        native: isNative(),
      },
      settings: s.settings ?? { autoUpdate: true, channel: "stable" },
    });
    setAuth({ status: "signed_out", error: typeof e === "string" ? e : START_FAILED });
  }
}

// ---- the app state's operations ----

export const SIGN_IN_FAILED = "Couldn't open your browser. Check your default browser and try again.";

/**
 * Starts a browser sign-in. When the browser can't be opened the core may still hold the waiting
 * sign-in (announced as signing in, with its address): the failure is then kept for the waiting
 * screen, which offers the address to open by hand. Otherwise the failure is the caller's to show.
 */
export async function signIn(): Promise<void> {
  useApp.setState({ browserFailure: null });
  try {
    const a = asAuth(await invoke("auth_begin", {}));
    if (a) setAuth(a);
  } catch (e) {
    // Kept also when the announcement of the waiting sign-in is still on its way.
    useApp.setState({ browserFailure: failureText(e, SIGN_IN_FAILED) });
    if (useApp.getState().auth.status !== "signing_in") throw e;
  }
}

export async function cancelSignIn(): Promise<void> {
  const a = asAuth(await invoke("auth_cancel", {}));
  if (a) setAuth(a);
}

export async function signOut(): Promise<void> {
  const a = asAuth(await invoke("auth_logout", {}));
  setAuth(a ?? { status: "signed_out" });
  useApp.setState({ me: null, meError: null });
}

/** Merges the patch at once; the core's answer replaces it; a failure puts the previous back. */
export async function changeSettings(patch: Partial<Settings>): Promise<Settings> {
  const previous = useApp.getState().settings;
  useApp.setState({ settings: { ...(previous ?? {}), ...patch } });
  try {
    const answer = await invoke<Settings>("settings_set", { patch });
    useApp.setState({ settings: answer });
    return answer;
  } catch (e) {
    useApp.setState({ settings: previous });
    throw e;
  }
}

export async function checkForUpdates(): Promise<void> {
  try {
    const u = await invoke<UpdateState>("update_check", {});
    useApp.setState({ update: u });
  } catch (e) {
    useApp.setState({ update: { phase: "error", message: failureText(e, "Couldn't check for updates.") } });
  }
}

export async function installUpdate(): Promise<void> {
  try {
    await invoke("update_install", {});
  } catch (e) {
    useApp.setState({ update: { phase: "error", message: failureText(e, "The update couldn't be installed.") } });
  }
}

export async function switchChannel(channel: "stable" | "beta"): Promise<UpdateState | undefined> {
  useApp.setState({ settings: { ...(useApp.getState().settings ?? {}), channel } });
  let answer: UpdateState | undefined;
  try {
    answer = await invoke<UpdateState>("update_switch_channel", { channel });
    useApp.setState({ update: answer });
  } catch (e) {
    useApp.setState({ update: { phase: "error", message: failureText(e, "Couldn't switch to that build.") } });
  }
  try {
    useApp.setState({ settings: await invoke<Settings>("settings_get", {}) });
  } catch {
    // the channel shown stays as chosen
  }
  return answer;
}

