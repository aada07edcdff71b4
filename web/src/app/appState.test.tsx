import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  START_FAILED,
  changeSettings,
  checkForUpdates,
  resetAppForTests,
  startApp,
  switchChannel,
  useApp,
} from "./appState";
import { BootGate, resetReadyForTests } from "../frame/BootGate";
import { loadPage, routeOf } from "../frame/routes";
import { pageEffects } from "./page";
import { setPageMirror } from "../storage/page";
import { DEVICE_KEY } from "../storage/keys";
import { OFFLINE_BANNER } from "../frame/Frame";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";

const INFO = { version: "0.1.6", channel: "stable", siteOrigin: "https://tessoray.test", platform: "linux", debug: false, native: true };

function bridgeWith(auth: unknown = { status: "signed_out" }) {
  return new FakeBridge()
    .on("app_info", () => INFO)
    .on("settings_get", () => ({ autoUpdate: true, channel: "stable", gpu: true, captureHidden: false }))
    .on("auth_restore", () => auth)
    .on("data_read_all", () => ({}))
    .on("api_request", () => ({ status: 200, body: { name: "Ada" } }));
}

let frames: Array<() => void> = [];
const paint = () => {
  const f = frames;
  frames = [];
  f.forEach((x) => x());
};

beforeEach(() => {
  resetAppForTests();
  resetReadyForTests();
  setPageMirror(null);
  localStorage.clear();
  localStorage.setItem(DEVICE_KEY, JSON.stringify({ since: 1, restored: 0 }));
  frames = [];
  vi.spyOn(pageEffects, "afterPaint").mockImplementation((f) => void frames.push(f));
  vi.spyOn(pageEffects, "reload").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  installBridge(undefined);
});

describe("start sequence", () => {
  it("subscribes to the account, then to updates, then makes the three start calls", async () => {
    const b = bridgeWith({ status: "signed_in", user: { name: "Ada" } });
    installBridge(b);
    await startApp();
    await settle();
    expect(b.log.slice(0, 5)).toEqual([
      "listen:auth://changed",
      "listen:update://state",
      "invoke:app_info",
      "invoke:settings_get",
      "invoke:auth_restore",
    ]);
    const s = useApp.getState();
    expect(s.ready).toBe(true);
    expect(s.info).toEqual(INFO);
    expect(s.auth.status).toBe("signed_in");
    expect(b.called("api_request")).toEqual([{ req: { method: "GET", path: "/api/v1/me", body: null } }]);
    expect(s.me).toEqual({ name: "Ada" });
  });

  it("runs once per page load", async () => {
    const b = bridgeWith();
    installBridge(b);
    await Promise.all([startApp(), startApp()]);
    await startApp();
    expect(b.called("app_info")).toHaveLength(1);
  });

  it("a fresh profile with stored values copies them back and reloads instead of starting", async () => {
    localStorage.clear();
    const b = bridgeWith().on("data_read_all", () => ({ "tyx.theme": "light" }));
    installBridge(b);
    await startApp();
    expect(pageEffects.reload).toHaveBeenCalledTimes(1);
    expect(localStorage.getItem("tyx.theme")).toBe("light");
    expect(b.called("app_info")).toEqual([]);
    expect(useApp.getState().ready).toBe(false);
  });

  it.each([
    ["a string failure is shown as it is", "The app's files are locked.", "The app's files are locked."],
    ["a failure without text gets the start sentence", { code: 1 }, START_FAILED],
  ])("%s", async (_n, failure, shown) => {
    const b = bridgeWith().fail("app_info", failure);
    installBridge(b);
    await startApp();
    const s = useApp.getState();
    expect(s.ready).toBe(true);
    expect(s.auth).toEqual({ status: "signed_out", error: shown });
    expect(s.info).toEqual({ version: "?", channel: "stable", siteOrigin: "", platform: "", debug: false, native: true });
    expect(s.settings).toEqual({ autoUpdate: true, channel: "stable" });
  });

  it("account events move the profile: fetched on signing in, dropped on signing out", async () => {
    const b = bridgeWith();
    installBridge(b);
    await startApp();
    b.emit("auth://changed", { status: "signing_in", url: "https://x", startedAt: 1 });
    expect(b.called("api_request")).toHaveLength(0);
    b.emit("auth://changed", { status: "signed_in", user: {} });
    await settle();
    expect(useApp.getState().me).toEqual({ name: "Ada" });
    b.emit("auth://changed", { status: "signed_in", user: {} });
    expect(b.called("api_request")).toHaveLength(1);
    b.emit("auth://changed", { status: "signed_out" });
    expect(useApp.getState().me).toBeNull();
    b.emit("update://state", { phase: "available", info: { version: "0.1.7" } });
    expect(useApp.getState().update.phase).toBe("available");
  });

  it("a profile fetch that fails keeps an offline error for the banner", async () => {
    const b = bridgeWith({ status: "signed_in", user: {} }).fail("api_request", "");
    installBridge(b);
    // The page's code first: on a loaded machine its module can take longer to arrive than a
    // find waits, and what is waited for here is what the page does.
    await loadPage(routeOf("/")!);
    render(<BootGate path="/" />);
    await act(async () => {
      await settle(20);
    });
    expect(useApp.getState().meError).toMatchObject({ status: 0, code: "offline", message: "Can't reach Tessoray right now." });
    expect(await screen.findByText(OFFLINE_BANNER)).toBeTruthy();
  });
});

describe("ready signal", () => {
  it("is sent once per load, two frames after the gate ends, also when signed out", async () => {
    const b = bridgeWith();
    installBridge(b);
    const { rerender } = render(<BootGate path="/" />);
    expect(screen.getByText("Loading Tessoray…")).toBeTruthy();
    await act(async () => {
      await settle(20);
    });
    expect(screen.getByText("Sign in with Tessoray")).toBeTruthy();
    expect(b.called("app_ready")).toEqual([]);
    act(() => paint());
    expect(b.called("app_ready")).toEqual([{}]);
    rerender(<BootGate path="/settings/" />);
    act(() => paint());
    expect(b.called("app_ready")).toHaveLength(1);
  });

  it("is sent after the failure path too, and the sign-in screen shows the failure", async () => {
    const b = bridgeWith().fail("settings_get", "Settings are unreadable.");
    installBridge(b);
    render(<BootGate path="/" />);
    await act(async () => {
      await settle(20);
    });
    act(() => paint());
    expect(screen.getByText("Settings are unreadable.")).toBeTruthy();
    expect(b.called("app_ready")).toHaveLength(1);
  });

  it.each(["/chat-popout/", "/plugin-window/", "/plugin-studio/", "/overlay-host/"])(
    "%s never starts the main window nor sends app_ready",
    async (path) => {
      const b = bridgeWith();
      installBridge(b);
      render(<BootGate path={path} />);
      await act(async () => {
        await settle(20);
      });
      act(() => paint());
      expect(b.called("app_ready")).toEqual([]);
      expect(b.called("app_info")).toEqual([]);
      expect(b.called("data_read_all")).toEqual([]);
    },
  );
});

describe("app state operations", () => {
  beforeEach(() => {
    useApp.setState({ settings: { autoUpdate: true, channel: "stable", gpu: true } });
  });

  it("a settings change shows at once and takes the core's answer", async () => {
    let resolve!: (v: unknown) => void;
    const b = new FakeBridge().on("settings_set", () => new Promise((r) => (resolve = r)));
    installBridge(b);
    const p = changeSettings({ gpu: false });
    expect(useApp.getState().settings?.gpu).toBe(false);
    resolve({ autoUpdate: true, channel: "stable", gpu: false, captureHidden: false });
    await p;
    expect(useApp.getState().settings).toEqual({ autoUpdate: true, channel: "stable", gpu: false, captureHidden: false });
    expect(b.called("settings_set")).toEqual([{ patch: { gpu: false } }]);
  });

  it("a failed settings change puts the previous settings back and hands the failure on", async () => {
    installBridge(new FakeBridge().fail("settings_set", "Couldn't read or write the app's files: read-only"));
    await expect(changeSettings({ gpu: false, autoUpdate: false })).rejects.toBe(
      "Couldn't read or write the app's files: read-only",
    );
    expect(useApp.getState().settings).toEqual({ autoUpdate: true, channel: "stable", gpu: true });
  });

  it.each([
    ["Update server said no.", "Update server said no."],
    [undefined, "Couldn't check for updates."],
  ])("a failed update check (%o) becomes the error phase", async (failure, message) => {
    installBridge(new FakeBridge().fail("update_check", failure));
    await checkForUpdates();
    expect(useApp.getState().update).toEqual({ phase: "error", message });
  });

  it("switching the channel shows it at once, keeps the answer and reads the settings again", async () => {
    const b = new FakeBridge()
      .on("update_switch_channel", () => ({ phase: "up_to_date" }))
      .on("settings_get", () => ({ autoUpdate: true, channel: "beta" }));
    installBridge(b);
    const p = switchChannel("beta");
    expect(useApp.getState().settings?.channel).toBe("beta");
    await expect(p).resolves.toEqual({ phase: "up_to_date" });
    expect(b.log).toEqual(["invoke:update_switch_channel", "invoke:settings_get"]);
    expect(useApp.getState().update).toEqual({ phase: "up_to_date" });
  });

  it("a failed channel switch yields nothing and still reads the settings", async () => {
    const b = new FakeBridge().fail("update_switch_channel", null).on("settings_get", () => ({ channel: "stable" }));
    installBridge(b);
    await expect(switchChannel("beta")).resolves.toBeUndefined();
    expect(useApp.getState().update).toEqual({ phase: "error", message: "Couldn't switch to that build." });
    expect(useApp.getState().settings).toEqual({ channel: "stable" });
  });
});

describe("frame in the background", () => {
  it("puts the interface away after 10 s hidden, asks for low memory, and comes back when shown", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
    let state: DocumentVisibilityState = "visible";
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => state);
    const setVisible = (v: DocumentVisibilityState) => {
      state = v;
      act(() => {
        document.dispatchEvent(new Event("visibilitychange"));
      });
    };
    const b = bridgeWith({ status: "signed_in", user: {} });
    installBridge(b);
    const { container, unmount } = render(<BootGate path="/" />);
    await act(async () => {
      await settle(20);
    });
    expect(container.querySelector("nav.sidebar")).not.toBeNull();
    setVisible("hidden");
    act(() => vi.advanceTimersByTime(9_999));
    expect(b.called("webview_memory")).toEqual([]);
    act(() => vi.advanceTimersByTime(1));
    expect(container.querySelector("nav.sidebar")).toBeNull();
    expect(b.called("webview_memory")).toEqual([{ low: true }]);
    setVisible("visible");
    expect(container.querySelector("nav.sidebar")).not.toBeNull();
    expect(b.called("webview_memory")).toEqual([{ low: true }, { low: false }]);
    // the mirror kept running: it read the store once and checked the backups
    expect(b.called("data_read_all")).toHaveLength(1);
    setVisible("hidden");
    act(() => vi.advanceTimersByTime(10_000));
    unmount();
    expect(b.called("webview_memory")).toEqual([{ low: true }, { low: false }, { low: true }, { low: false }]);
    vi.useRealTimers();
  });
});
