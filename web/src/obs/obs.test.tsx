import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useLayoutEffect } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Subscriptions } from "../bridge";
import {
  SAMPLE_LIMIT,
  applyObsState,
  resetObs,
  startObs,
  useObs,
  type ObsState,
  type ObsStats,
  type ObsStore,
} from "./store";
import { SCREENSHOT_EVERY_MS, ScreenshotLoop, resetScreenshotsForTests } from "./screenshot";
import { ScenesPage } from "./ScenesPage";
import { CONNECT_FAILED, HOST_MISSING, ObsCard, PORT_INVALID, checkConnectForm } from "./ObsCard";
import { BAD_PICTURE, NO_PICTURE, PREVIEW_KEY } from "./Preview";
import { ToolsPage } from "./ToolsPage";
import { RouteContent } from "../frame/RouteContent";
import { loadPage, routeOf } from "../frame/routes";
import { useRouter } from "../app/router";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";

function obsState(extra: Partial<ObsState> = {}): ObsState {
  return {
    status: "connected",
    host: "127.0.0.1",
    port: 4455,
    error: null,
    obsVersion: "30.2.0",
    websocketVersion: "5.5.0",
    scenes: ["Main Scene", "Be Right Back", "Ending"],
    currentScene: "Main Scene",
    streaming: false,
    streamReconnecting: false,
    streamTimecode: null,
    recording: false,
    recordPaused: false,
    recordTimecode: null,
    audio: [
      { name: "Mic/Aux", label: "Microphone", kind: "mic", muted: false },
      { name: "Desktop Audio", label: "Desktop Audio", kind: "desktop", muted: true },
    ],
    stats: null,
    streamKbps: null,
    streamCongestion: null,
    autoConnect: true,
    hasPassword: false,
    ...extra,
  };
}

function stats(i: number): ObsStats {
  return {
    cpuPercent: i / 10,
    memoryMb: 300,
    fps: 60,
    renderMs: 1 + i / 100,
    outputSkipped: i,
    outputTotal: 1000 + i,
    renderSkipped: 0,
    renderTotal: 2000 + i * 120,
    diskFreeMb: 10000,
  };
}

const empty = (): ObsStore => ({ state: null, samples: [], lastStats: null });

afterEach(() => {
  cleanup();
  installBridge(undefined);
  resetObs();
  resetScreenshotsForTests();
  vi.useRealTimers();
  window.localStorage.clear();
});

describe("obs://state samples", () => {
  it("keeps the last 30 samples of render time, dropped frames and processor use while connected", () => {
    let s = empty();
    for (let i = 1; i <= 35; i++) s = applyObsState(s, obsState({ stats: stats(i) }));
    expect(s.samples).toHaveLength(SAMPLE_LIMIT);
    expect(s.samples[0]).toEqual({ renderMs: 1.06, droppedFrames: 6, cpuPercent: 0.6 });
    expect(s.samples[SAMPLE_LIMIT - 1]).toEqual({ renderMs: 1.35, droppedFrames: 35, cpuPercent: 3.5 });
    expect(s.state?.stats).toEqual(stats(35));
  });

  it.each([
    ["connecting", obsState({ status: "connecting", stats: stats(9) })],
    ["error", obsState({ status: "error", error: "OBS disconnected.", stats: stats(9) })],
    ["disconnected", obsState({ status: "disconnected", stats: stats(9) })],
    ["connected without figures", obsState({ stats: null })],
  ])("a %s state is stored but adds no sample", (_name, next) => {
    const before = applyObsState(empty(), obsState({ stats: stats(1) }));
    const after = applyObsState(before, next);
    expect(after.state).toBe(next);
    expect(after.samples).toEqual(before.samples);
  });

  it("a publish that repeats the last figures (a scene or mute change) adds no sample", () => {
    let s = applyObsState(empty(), obsState({ stats: stats(1) }));
    s = applyObsState(s, obsState({ stats: stats(1), currentScene: "Ending" }));
    expect(s.state?.currentScene).toBe("Ending");
    s = applyObsState(s, obsState({ stats: { ...stats(1) } }));
    expect(s.samples).toHaveLength(1);
    s = applyObsState(s, obsState({ stats: stats(2) }));
    expect(s.samples).toHaveLength(2);
  });

  it.each([[null], ["connected"], [{ status: "weird", scenes: [], audio: [], host: "", port: 1 }], [{ status: "connected" }]])(
    "ignores a payload that is no state: %j",
    (payload) => {
      const s = applyObsState(empty(), obsState());
      expect(applyObsState(s, payload)).toBe(s);
    },
  );

  it.each([
    ["applies the snapshot when no event came while it was asked", false, "Main Scene", 1],
    // The snapshot may have been taken before a change whose event came first (a connect and a
    // disconnect while the frame starts): the event is as new as the snapshot or newer.
    ["keeps an event that came while the snapshot was asked, and drops the snapshot", true, "Ending", 1],
  ])("subscribes to obs://state before asking obs_state and %s", async (_what, eventFirst, scene, samples) => {
    const b = new FakeBridge();
    let answer!: (v: unknown) => void;
    b.on("obs_state", () => new Promise((r) => (answer = r)));
    installBridge(b);
    const subs = new Subscriptions();
    const started = startObs(subs);
    await settle();
    expect(b.log).toEqual(["listen:obs://state", "invoke:obs_state"]);
    if (eventFirst) {
      b.emit("obs://state", obsState({ currentScene: "Ending", stats: stats(1) }));
      expect(useObs.getState().state?.currentScene).toBe("Ending");
    }
    answer(obsState({ currentScene: "Main Scene", stats: stats(2) }));
    await started;
    expect(useObs.getState().state?.currentScene).toBe(scene);
    expect(useObs.getState().samples).toHaveLength(samples);
    // Events after the snapshot are applied as they come.
    b.emit("obs://state", obsState({ currentScene: "BRB", stats: stats(3) }));
    expect(useObs.getState().state?.currentScene).toBe("BRB");
    subs.close();
    expect(b.listenerCount("obs://state")).toBe(0);
  });
});

describe("preview screenshots", () => {
  function loop(opts: { visible?: () => boolean } = {}) {
    const calls: Array<{ resolve: (v: unknown) => void; reject: (e: unknown) => void }> = [];
    const pictures: string[] = [];
    const l = new ScreenshotLoop({
      isVisible: opts.visible ?? (() => true),
      setInterval: (f, ms) => setInterval(f, ms),
      clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
      shoot: () => new Promise((resolve, reject) => calls.push({ resolve, reject })),
      onPicture: (p) => pictures.push(p),
    });
    return { l, calls, pictures };
  }

  beforeEach(() => {
    vi.useFakeTimers();
  });

  it("asks at once and then every 2 s, never with a call still out", async () => {
    const { l, calls, pictures } = loop();
    l.start();
    expect(calls).toHaveLength(1);
    vi.advanceTimersByTime(SCREENSHOT_EVERY_MS * 3);
    expect(calls).toHaveLength(1); // the first is still out
    calls[0].resolve("data:image/jpg;base64,AAA");
    await settle();
    expect(pictures).toEqual(["data:image/jpg;base64,AAA"]);
    vi.advanceTimersByTime(SCREENSHOT_EVERY_MS - 1);
    expect(calls).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(calls).toHaveLength(2);
    calls[1].reject("OBS didn't answer in time.");
    await settle();
    vi.advanceTimersByTime(SCREENSHOT_EVERY_MS);
    expect(calls).toHaveLength(3); // a failure is dropped and the loop goes on
    calls[2].resolve("not a picture");
    await settle();
    expect(pictures).toHaveLength(1);
    l.stop();
    vi.advanceTimersByTime(SCREENSHOT_EVERY_MS * 5);
    expect(calls).toHaveLength(3);
  });

  it("asks nothing while the document is hidden, and at once when it is visible again", async () => {
    let visible = false;
    const { l, calls } = loop({ visible: () => visible });
    l.start();
    vi.advanceTimersByTime(SCREENSHOT_EVERY_MS * 4);
    expect(calls).toHaveLength(0);
    visible = true;
    l.visibilityChanged();
    expect(calls).toHaveLength(1);
    calls[0].resolve("data:image/jpg;base64,A");
    await settle();
    visible = false;
    vi.advanceTimersByTime(SCREENSHOT_EVERY_MS * 2);
    expect(calls).toHaveLength(1);
    l.stop();
  });

  it("on /scenes/ calls obs_screenshot {width: 480} every 2 s while shown, and stops when the preview is switched off", async () => {
    const b = new FakeBridge();
    let n = 0;
    b.on("obs_screenshot", () => `data:image/jpg;base64,P${++n}`);
    installBridge(b);
    useObs.setState({ state: obsState() });
    render(<ScenesPage />);
    await act(async () => settle());
    expect(b.called("obs_screenshot")).toEqual([{ width: 480 }]);
    expect(screen.getByRole("img", { name: /What OBS shows/ }).getAttribute("src")).toBe("data:image/jpg;base64,P1");
    for (let i = 0; i < 2; i++) {
      await act(async () => {
        vi.advanceTimersByTime(SCREENSHOT_EVERY_MS);
        await settle();
      });
    }
    expect(b.called("obs_screenshot")).toHaveLength(3);
    fireEvent.click(screen.getByRole("switch", { name: "Show preview" }));
    expect(window.localStorage.getItem(PREVIEW_KEY)).toBe("false");
    await act(async () => {
      vi.advanceTimersByTime(SCREENSHOT_EVERY_MS * 3);
      await settle();
    });
    expect(b.called("obs_screenshot")).toHaveLength(3);
    expect(screen.getByText("The preview is off.")).toBeTruthy();
  });

  it("switching the preview off and on while a call is out sends no second call", async () => {
    const b = new FakeBridge();
    const out: Array<(v: unknown) => void> = [];
    b.on("obs_screenshot", () => new Promise((r) => out.push(r)));
    installBridge(b);
    useObs.setState({ state: obsState() });
    render(<ScenesPage />);
    await act(async () => settle());
    const sw = screen.getByRole("switch", { name: "Show preview" });
    fireEvent.click(sw);
    fireEvent.click(sw);
    await act(async () => settle());
    expect(b.called("obs_screenshot")).toHaveLength(1);
    await act(async () => {
      out[0]("data:image/jpg;base64,X");
      await settle();
    });
    expect(screen.getByRole("img", { name: /What OBS shows/ }).getAttribute("src")).toBe("data:image/jpg;base64,X");
    await act(async () => {
      vi.advanceTimersByTime(SCREENSHOT_EVERY_MS);
      await settle();
    });
    expect(b.called("obs_screenshot")).toHaveLength(2);
  });

  it("takes no screenshot while OBS is not connected", async () => {
    const b = new FakeBridge();
    installBridge(b);
    useObs.setState({ state: obsState({ status: "connecting", scenes: [], currentScene: null }) });
    render(<ScenesPage />);
    await act(async () => {
      vi.advanceTimersByTime(SCREENSHOT_EVERY_MS * 3);
      await settle();
    });
    expect(b.called("obs_screenshot")).toHaveLength(0);
  });
});

describe("preview without a picture", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    ["a failure with the core's sentence", () => Promise.reject("OBS has no scene on air."), "OBS has no scene on air."],
    ["a failure without text", () => Promise.reject(""), NO_PICTURE],
    ["an answer that is no picture", () => null, NO_PICTURE],
  ])("%s shows a placeholder with the reason, never a broken picture", async (_n, answer, reason) => {
    const b = new FakeBridge().on("obs_screenshot", answer);
    installBridge(b);
    useObs.setState({ state: obsState() });
    render(<ScenesPage />);
    await act(async () => settle());
    expect(screen.queryByRole("img", { name: /What OBS shows/ })).toBeNull();
    expect(screen.getByRole("status", { name: "" }).textContent).toBe(reason);
  });

  it("a picture stays through a later failure; one the view can't draw is replaced by the placeholder", async () => {
    let answer: () => unknown = () => "data:image/jpg;base64,GOOD";
    const b = new FakeBridge().on("obs_screenshot", () => answer());
    installBridge(b);
    useObs.setState({ state: obsState() });
    render(<ScenesPage />);
    await act(async () => settle());
    answer = () => Promise.reject("OBS didn't answer in time.");
    await act(async () => {
      vi.advanceTimersByTime(SCREENSHOT_EVERY_MS);
      await settle();
    });
    const img = screen.getByRole("img", { name: /What OBS shows/ });
    expect(img.getAttribute("src")).toBe("data:image/jpg;base64,GOOD");
    fireEvent.error(img);
    expect(screen.queryByRole("img", { name: /What OBS shows/ })).toBeNull();
    expect(screen.getByText(BAD_PICTURE)).toBeTruthy();
  });
});

describe("connect form", () => {
  it.each([
    [{ host: "", port: "4455" }, { host: HOST_MISSING }],
    [{ host: "   ", port: "4455" }, { host: HOST_MISSING }],
    [{ host: "127.0.0.1", port: "" }, { port: PORT_INVALID }],
    [{ host: "127.0.0.1", port: "0" }, { port: PORT_INVALID }],
    [{ host: "127.0.0.1", port: "65536" }, { port: PORT_INVALID }],
    [{ host: "127.0.0.1", port: "44.5" }, { port: PORT_INVALID }],
    [{ host: "127.0.0.1", port: "-1" }, { port: PORT_INVALID }],
    [{ host: "127.0.0.1", port: "4455abc" }, { port: PORT_INVALID }],
    [{ host: "", port: "x" }, { host: HOST_MISSING, port: PORT_INVALID }],
  ])("refuses %j", (f, errors) => {
    expect(checkConnectForm({ password: "", ...f })).toEqual(errors);
  });

  it.each([
    [{ host: " 192.168.1.20 ", port: "4455", password: "" }, { host: "192.168.1.20", port: 4455, password: null }],
    [{ host: "localhost", port: "65535", password: "s3cret" }, { host: "localhost", port: 65535, password: "s3cret" }],
    [{ host: "[::1]", port: " 1 ", password: " " }, { host: "[::1]", port: 1, password: " " }],
  ])("accepts %j", (f, ok) => {
    expect(checkConnectForm(f)).toEqual({ ok });
  });

  function fill(host: string, port: string, password = "") {
    fireEvent.change(screen.getByLabelText("Address"), { target: { value: host } });
    fireEvent.change(screen.getByLabelText("Port"), { target: { value: port } });
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: password } });
  }

  it("a refused form sends nothing and says why", async () => {
    const b = new FakeBridge();
    installBridge(b);
    useObs.setState({ state: obsState({ status: "disconnected" }) });
    render(<ObsCard />);
    fill("", "99999");
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    await act(async () => settle());
    expect(screen.getByText(HOST_MISSING)).toBeTruthy();
    expect(screen.getByText(PORT_INVALID)).toBeTruthy();
    expect(b.called("obs_connect")).toHaveLength(0);
  });

  it("sends host, port and password (null when empty) and shows the core's sentence unchanged", async () => {
    const sentence =
      "That isn't an address OBS could be at. Use 127.0.0.1 for OBS on this computer, and its port (4455 unless you changed it).";
    const b = new FakeBridge();
    // Like the core: the state is published before the command answers.
    b.on("obs_connect", (a) => {
      const st = obsState({ status: "error", host: String(a.host), error: sentence, scenes: [], audio: [] });
      b.emit("obs://state", st);
      return st;
    });
    installBridge(b);
    const subs = new Subscriptions();
    await startObs(subs);
    act(() => b.emit("obs://state", obsState({ status: "disconnected" })));
    render(<ObsCard />);
    fill(" obs_box ", "4456");
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    await act(async () => settle());
    expect(b.called("obs_connect")).toEqual([{ host: "obs_box", port: 4456, password: null }]);
    expect(screen.getByTestId("obs-error").textContent).toBe(sentence);
    expect(useObs.getState().state?.status).toBe("error");

    fill("127.0.0.1", "4455", "hunter2");
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    await act(async () => settle());
    expect(b.called("obs_connect")[1]).toEqual({ host: "127.0.0.1", port: 4455, password: "hunter2" });
    subs.close();
  });

  it.each([
    ["OBS refused the password.", "OBS refused the password."],
    ["", CONNECT_FAILED],
    [{ code: 1 }, CONNECT_FAILED],
  ])("a failed obs_connect (%j) shows %j", async (failure, shown) => {
    const b = new FakeBridge().fail("obs_connect", failure);
    installBridge(b);
    useObs.setState({ state: obsState({ status: "disconnected" }) });
    render(<ObsCard />);
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    await act(async () => settle());
    expect(screen.getByRole("alert").textContent).toBe(shown);
  });

  it("says where OBS keeps its server's settings once, as the core's sentences write it", () => {
    installBridge(new FakeBridge());
    useObs.setState({ state: obsState({ status: "disconnected" }) });
    const { container, unmount } = render(<ObsCard />);
    const count = () => container.textContent!.split("WebSocket Server Settings").length - 1;
    expect(count()).toBe(1);
    expect(container.textContent).toContain("Tools → WebSocket Server Settings");
    unmount();
    useObs.setState({
      state: obsState({
        status: "error",
        error: "OBS asks for a password. Type the one set in OBS under Tools → WebSocket Server Settings.",
      }),
    });
    const again = render(<ObsCard />);
    expect(again.container.textContent!.split("WebSocket Server Settings").length - 1).toBe(1);
    expect(again.container.textContent).not.toContain("›");
  });

  it("disconnect and forget call their commands; forget asks first", async () => {
    const b = new FakeBridge();
    installBridge(b);
    useObs.setState({ state: obsState() });
    render(<ObsCard />);
    fireEvent.click(screen.getByRole("button", { name: "Disconnect" }));
    await act(async () => settle());
    expect(b.called("obs_disconnect")).toEqual([{}]);
    fireEvent.click(screen.getByRole("button", { name: "Forget" }));
    expect(b.called("obs_forget")).toHaveLength(0);
    const dialog = screen.getByRole("alertdialog", { name: "Forget this OBS?" });
    fireEvent.click(dialog.querySelector("button.danger")!);
    await act(async () => settle());
    expect(b.called("obs_forget")).toEqual([{}]);
  });

  /** Types into a labelled field the way the browser does: the value changes, then "input" is heard. */
  function typeInto(label: string, text: string) {
    const field = screen.getByLabelText(label) as HTMLInputElement;
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field, text);
    field.dispatchEvent(new Event("input", { bubbles: true }));
  }

  /** Types the moment the card is drawn, before the card's own effects have run: a page too busy to run them at once. */
  function TypesOnDraw(props: { fields: Array<[string, string]> }) {
    useLayoutEffect(() => {
      for (const [label, text] of props.fields) typeInto(label, text);
    }, []);
    return null;
  }

  const saved = (port: number) => obsState({ status: "disconnected", port });
  const shown = () => [(screen.getByLabelText("Address") as HTMLInputElement).value, (screen.getByLabelText("Port") as HTMLInputElement).value];

  it.each<[string, ObsState | null, Array<[string, string]>, ObsState | null, [string, string]]>([
    ["nothing known yet: OBS's usual address", null, [], null, ["127.0.0.1", "4455"]],
    ["the saved address", saved(4460), [], null, ["127.0.0.1", "4460"]],
    ["a saved address that comes later", null, [], saved(4461), ["127.0.0.1", "4461"]],
    ["a saved address that changes while untouched", saved(4460), [], saved(4462), ["127.0.0.1", "4462"]],
    ["a typed port, the same address typed over itself", saved(4455), [["Address", "127.0.0.1"], ["Port", "4460"]], null, ["127.0.0.1", "4460"]],
    ["a typed port through a later saved address", saved(4455), [["Port", "4460"]], saved(4463), ["127.0.0.1", "4460"]],
    ["a typed password keeps the address as shown", saved(4455), [["Password", "pw"]], saved(4463), ["127.0.0.1", "4455"]],
  ])("the card shows %s", (_what, before, typed, after, want) => {
    installBridge(new FakeBridge());
    act(() => useObs.setState({ state: before }));
    render(
      <>
        <ObsCard />
        <TypesOnDraw fields={typed} />
      </>,
    );
    if (after) act(() => useObs.setState({ state: after }));
    expect(shown()).toEqual(want);
  });

  it("connects to the port typed the moment the card was drawn", async () => {
    const b = new FakeBridge();
    installBridge(b);
    act(() => useObs.setState({ state: saved(4455) }));
    render(
      <>
        <ObsCard />
        <TypesOnDraw fields={[["Address", "127.0.0.1"], ["Port", "4460"], ["Password", "pw"]]} />
      </>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    await act(async () => settle());
    expect(b.called("obs_connect")).toEqual([{ host: "127.0.0.1", port: 4460, password: "pw" }]);
  });

  it("forget puts the saved address back into a form typed in", async () => {
    const b = new FakeBridge();
    b.on("obs_forget", () => {
      b.emit("obs://state", saved(4455));
      return {};
    });
    installBridge(b);
    const subs = new Subscriptions();
    await startObs(subs);
    act(() => b.emit("obs://state", saved(4470)));
    render(<ObsCard />);
    fireEvent.change(screen.getByLabelText("Port"), { target: { value: "4480" } });
    expect(shown()).toEqual(["127.0.0.1", "4480"]);
    fireEvent.click(screen.getByRole("button", { name: "Forget" }));
    fireEvent.click(screen.getByRole("alertdialog", { name: "Forget this OBS?" }).querySelector("button.danger")!);
    await act(async () => settle());
    expect(shown()).toEqual(["127.0.0.1", "4455"]);
    subs.close();
  });
});

describe("scenes and mutes", () => {
  it("a scene press sends obs_set_scene with its listed name; the one on air sends nothing", async () => {
    const b = new FakeBridge();
    installBridge(b);
    useObs.setState({ state: obsState() });
    render(<ScenesPage />);
    await act(async () => settle());
    fireEvent.click(screen.getByRole("button", { name: "Main Scene" }));
    fireEvent.click(screen.getByRole("button", { name: "Be Right Back" }));
    await act(async () => settle());
    expect(b.called("obs_set_scene")).toEqual([{ name: "Be Right Back" }]);
    expect(screen.getByRole("button", { name: "Main Scene" }).getAttribute("aria-pressed")).toBe("true");
  });

  it.each([
    ["Microphone", false, "You're heard"],
    ["Desktop Audio", true, "Muted"],
  ])("the %s row's switch reads Mute, is on only when muted (%s), and the row says %s", async (label, muted, line) => {
    installBridge(new FakeBridge());
    useObs.setState({ state: obsState() });
    render(<ScenesPage />);
    await act(async () => settle());
    const sw = screen.getByRole("switch", { name: `Mute ${label}` }) as HTMLInputElement;
    expect(sw.checked).toBe(muted);
    expect(sw.closest("label")!.textContent).toBe("Mute");
    const row = sw.closest(".row")!;
    expect(row.textContent).toContain(line);
    expect(row.textContent).not.toMatch(/\bOn\b/);
  });

  it("a failed switch shows the core's sentence unchanged", async () => {
    const b = new FakeBridge().fail("obs_set_scene", 'OBS has no scene named "Ending".');
    installBridge(b);
    useObs.setState({ state: obsState() });
    render(<ScenesPage />);
    fireEvent.click(screen.getByRole("button", { name: "Ending" }));
    await act(async () => settle());
    expect(screen.getByRole("alert").textContent).toBe('OBS has no scene named "Ending".');
  });

  it.each([
    ["Microphone", { input: "Mic/Aux", muted: true }],
    ["Desktop Audio", { input: "Desktop Audio", muted: false }],
  ])("the %s switch sends obs_set_mute with the input's name and the new flag", async (label, args) => {
    const b = new FakeBridge();
    installBridge(b);
    useObs.setState({ state: obsState() });
    render(<ScenesPage />);
    fireEvent.click(screen.getByRole("switch", { name: `Mute ${label}` }));
    await act(async () => settle());
    expect(b.called("obs_set_mute")).toEqual([args]);
  });

  it("a failed mute shows the core's sentence; the switch follows the state, not the press", async () => {
    const b = new FakeBridge().fail("obs_set_mute", "OBS isn't connected.");
    installBridge(b);
    useObs.setState({ state: obsState() });
    render(<ScenesPage />);
    const sw = screen.getByRole("switch", { name: "Mute Microphone" }) as HTMLInputElement;
    fireEvent.click(sw);
    await act(async () => settle());
    expect(screen.getByRole("alert").textContent).toBe("OBS isn't connected.");
    expect(sw.checked).toBe(false);
    act(() => useObs.setState({ state: obsState({ audio: [{ name: "Mic/Aux", label: "Microphone", kind: "mic", muted: true }] }) }));
    expect((screen.getByRole("switch", { name: "Mute Microphone" }) as HTMLInputElement).checked).toBe(true);
  });

  it("without a connection shows the state's sentence and no scenes", async () => {
    installBridge(new FakeBridge());
    useObs.setState({ state: obsState({ status: "error", error: "OBS refused the password.", scenes: [], audio: [] }) });
    render(<ScenesPage />);
    expect(screen.getByText("OBS refused the password.")).toBeTruthy();
    expect(screen.queryByRole("group", { name: "Scenes" })).toBeNull();
  });
});

describe("scene packs", () => {
  const entries = [
    { file: "Stream set.tyxscenes.json", bytes: 2048, modifiedMs: Date.now() },
    { file: "Old.tyxscenes.json", bytes: 10, modifiedMs: 1 },
  ];

  it("lists, reads, removes after asking, and opens the folder", async () => {
    const b = new FakeBridge();
    let listed = entries;
    b.on("obs_packs_list", () => listed);
    b.on("obs_pack_read", () => JSON.stringify({ format: "tessoray-obs-scenes", scenes: [{ name: "Main" }, { name: "BRB" }] }));
    b.on("obs_pack_remove", () => {
      listed = entries.slice(0, 1);
      return null;
    });
    installBridge(b);
    render(<ToolsPage />);
    await act(async () => settle());
    expect(screen.getByText("Stream set")).toBeTruthy();
    fireEvent.click(screen.getAllByRole("button", { name: "View" })[0]);
    await act(async () => settle());
    expect(b.called("obs_pack_read")).toEqual([{ file: "Stream set.tyxscenes.json" }]);
    expect(screen.getByText("2 scenes: Main, BRB")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    fireEvent.click(screen.getAllByRole("button", { name: "Remove" })[1]);
    expect(b.called("obs_pack_remove")).toHaveLength(0);
    const dialog = screen.getByRole("alertdialog", { name: "Remove this scene pack?" });
    fireEvent.click(dialog.querySelector("button.danger")!);
    await act(async () => settle());
    expect(b.called("obs_pack_remove")).toEqual([{ file: "Old.tyxscenes.json" }]);
    expect(screen.queryByText("Old")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Open the folder" }));
    expect(b.called("obs_packs_open_folder")).toEqual([{}]);
  });

  it("adds a pack from a file and shows a refusal unchanged", async () => {
    const b = new FakeBridge();
    b.on("obs_packs_list", () => []);
    b.fail("obs_pack_write", "That isn't a scene pack, so it wasn't saved.");
    installBridge(b);
    render(<ToolsPage />);
    await act(async () => settle());
    const file = new File(['{"format":"other"}'], "mine.json", { type: "application/json" });
    fireEvent.change(screen.getByLabelText("Scene pack file"), { target: { files: [file] } });
    await waitFor(() => expect(b.called("obs_pack_write")).toHaveLength(1));
    await act(async () => settle());
    expect(b.called("obs_pack_write")).toEqual([{ name: "mine.json", text: '{"format":"other"}' }]);
    expect(screen.getByRole("alert").textContent).toBe("That isn't a scene pack, so it wasn't saved.");
  });
});

describe("OBS routes", () => {
  it.each([
    ["/scenes/", "OBS"],
    ["/obs/", "OBS Tools"],
    ["/integrations/", "Connections"],
  ])("%s shows its screen, not a placeholder", async (path, heading) => {
    const b = new FakeBridge();
    b.on("obs_packs_list", () => []);
    installBridge(b);
    useObs.setState({ state: obsState({ status: "disconnected" }) });
    act(() => useRouter.setState({ path, search: "" }, true));
    // The page's code first: on a loaded machine its module can take longer to arrive than a
    // find waits, and what is looked for here is the screen it shows.
    await loadPage(routeOf(path)!);
    render(<RouteContent />);
    expect((await screen.findByRole("heading", { level: 1 })).textContent).toBe(heading);
    expect(screen.queryByText("This screen isn't available in this version of Tessoray yet.")).toBeNull();
  });
});
