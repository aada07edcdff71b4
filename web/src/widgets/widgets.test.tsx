import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { checkState } from "../overlay-host/payload";
import {
  OBS_NO_SCENE, OBS_REFUSED, RUNTIME_KEY, SOURCE_CSS, newToken, placeInObs, readRuntime, resetRuntimeForTests, startOverlay, stopOverlay,
} from "../overlays/runtime";
import { useObs, type ObsState } from "../obs/store";
import { useRouter } from "../app/router";
import { REPUBLISH_DELAY_MS, WidgetsPage } from "./WidgetsPage";
import { DEFAULT_SETTINGS, WIDGETS, widgetState } from "./widgets";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";

const BASE = "http://127.0.0.1:4567";

beforeEach(() => {
  useObs.setState({ state: null });
  localStorage.clear();
  resetRuntimeForTests();
});
afterEach(() => {
  cleanup();
  installBridge(undefined);
});

function server() {
  const b = new FakeBridge().on("overlay_server", () => ({ port: 4567, base: BASE })).on("overlay_media_list", () => [{ file: "cat.png", bytes: 3, modifiedMs: 1 }]);
  installBridge(b);
  return b;
}

describe("widget documents", () => {
  it.each(WIDGETS.map((w) => w.kind))("the %s widget publishes a state the host page accepts", (kind) => {
    const token = newToken();
    const payload = widgetState(kind, { ...DEFAULT_SETTINGS, picture: "cat.png", target: Number.NaN }, BASE, token, 1000);
    const s = checkState(JSON.parse(JSON.stringify(payload)), BASE);
    expect(s).not.toBeNull();
    expect(s!.doc.layers![0].type).toBe(kind);
    if (kind === "picture") expect(s!.images.picture).toBe(`${BASE}/m/${token}/cat.png`);
  });

  it("makes tokens of 24 random bytes in URL-safe base64", () => {
    const a = newToken(), b = newToken();
    expect(a).toMatch(/^[A-Za-z0-9_-]{32}$/);
    expect(a).not.toBe(b);
  });
});

describe("publishing", () => {
  it("keeps one token per overlay across starts and marks it running until stopped", async () => {
    const b = server();
    expect(await startOverlay("w1", "Goal", (o) => ({ v: 1, origin: o }))).toBeNull();
    const token = readRuntime().overlays.w1.token;
    expect(b.called("overlay_publish")).toEqual([{ token, payload: { v: 1, origin: BASE } }]);
    expect(readRuntime().overlays.w1.running).toBe(true);
    resetRuntimeForTests();
    await startOverlay("w1", "Goal", () => ({ v: 1 }));
    expect(b.called("overlay_publish")[1].token).toBe(token);
    expect(JSON.parse(localStorage.getItem(RUNTIME_KEY)!).overlays.w1.token).toBe(token);
    await stopOverlay("w1");
    expect(b.called("overlay_unpublish")).toEqual([{ token }]);
    expect(readRuntime().overlays.w1.running).toBe(false);
  });

  it("unpublishes a start that failed and reports the core's sentence or the fallback", async () => {
    const b = server().fail("overlay_publish", "You can run 64 overlays at once. Stop one to run another.");
    expect(await startOverlay("w1", "Goal", () => ({}))).toBe("You can run 64 overlays at once. Stop one to run another.");
    expect(b.called("overlay_unpublish")).toHaveLength(1);
    expect(readRuntime().overlays.w1.running).toBe(false);
    b.fail("overlay_publish", null);
    expect(await startOverlay("w1", "Goal", () => ({}))).toBe("That couldn't be started.");
  });

  it("ignores a stored record with broken tokens", () => {
    localStorage.setItem(RUNTIME_KEY, JSON.stringify({ overlays: { a: { token: "short" }, b: { token: "A".repeat(32), running: true } } }));
    expect(Object.keys(readRuntime().overlays)).toEqual(["b"]);
    localStorage.setItem(RUNTIME_KEY, "{nope");
    expect(readRuntime().overlays).toEqual({});
  });
});

describe("widgets screen", () => {
  it("opens the alert box from ?w=alert, publishes it with Use and shows its address", async () => {
    const b = server();
    useRouter.setState({ path: "/widgets/", search: "?w=alert" });
    render(<WidgetsPage />);
    await act(() => settle(20));
    expect(screen.getByRole("button", { name: "Alert box" }).getAttribute("aria-pressed")).toBe("true");
    await act(async () => fireEvent.click(screen.getByText("Use")));
    await act(() => settle(20));
    const [call] = b.called("overlay_publish");
    const payload = call.payload as { name: string; doc: { layers: { type: string; queue: string }[] } };
    expect(payload.name).toBe("Alert box");
    expect(payload.doc.layers[0]).toMatchObject({ type: "alert", queue: "sequential" });
    expect(screen.getByTestId("widget-address").textContent).toBe(`${BASE}/overlay-host/?t=${call.token}`);
    expect(screen.getByText("Stop")).toBeTruthy();
  });
});

describe("placing into OBS", () => {
  const P = { name: "Goal", address: BASE + "/overlay-host/?t=x&bg=none", width: 800.4, height: 119.6, fps: 120, shutdownWhenHidden: true };

  it("updates an existing source, else adds one to the current scene with the source settings", async () => {
    const b = server();
    expect(await placeInObs(P, "Main")).toBeNull();
    expect(b.called("obs_request")).toHaveLength(1);
    b.on("obs_request", ({ kind }) =>
      kind === "CreateInput" ? null : Promise.reject("OBS refused that."));
    expect(await placeInObs(P, "Main")).toBeNull();
    const create = b.called("obs_request").at(-1)!;
    expect(create).toEqual({
      kind: "CreateInput",
      data: {
        sceneName: "Main", inputName: "Tessoray: Goal", inputKind: "browser_source", sceneItemEnabled: true,
        inputSettings: { url: P.address, width: 800, height: 120, css: SOURCE_CSS, fps_custom: true, fps: 60, shutdown: true,
          restart_when_active: false, reroute_audio: false },
      },
    });
  });

  it.each([
    ["no scene selected", null, null, OBS_NO_SCENE],
    ["a refusal with its own text", "Main", "An overlay source may only show a page served on this computer.", "An overlay source may only show a page served on this computer."],
    ["a refusal without text", "Main", "", OBS_REFUSED],
  ])("%s", async (_, scene, failure, expected) => {
    server().fail("obs_request", failure);
    expect(await placeInObs(P, scene)).toBe(expected);
  });

  it("a widget that OBS doesn't take is unpublished again", async () => {
    const b = server().fail("obs_request", "");
    useObs.setState({ state: { status: "connected", currentScene: "Main", scenes: ["Main"] } as unknown as ObsState });
    useRouter.setState({ path: "/widgets/", search: "" });
    render(<WidgetsPage />);
    await act(() => settle(20));
    await act(async () => fireEvent.click(screen.getByText("Use")));
    await act(() => settle(30));
    const token = b.called("overlay_publish")[0].token;
    expect(b.called("overlay_unpublish")).toEqual([{ token }]);
    expect(screen.getByRole("alert").textContent).toBe(OBS_REFUSED);
    expect(screen.getByText("Use")).toBeTruthy();
  });
});

describe("widget changes", () => {
  it("the alert box plays its library sound: the state names it for the alert moment from the server's /a/ route", () => {
    const token = newToken();
    const payload = widgetState("alert", { ...DEFAULT_SETTINGS, alertSound: "Big Horn.mp3", alertVolume: 150 }, BASE, token, 1);
    const s = checkState(JSON.parse(JSON.stringify(payload)), BASE)!;
    expect(s.sounds).toEqual({ alertSound: { url: `${BASE}/a/${token}/Big%20Horn.mp3`, volume: 1, start: 0, end: 0 } });
    expect(s.doc.settings).toEqual([{ key: "alertSound", type: "sound", moment: "alert" }]);
    expect(widgetState("alert", DEFAULT_SETTINGS, BASE, token, 1)).not.toHaveProperty("sounds");
  });

  it("a running widget is republished 400 ms after its settings change, keeping its start time", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    vi.setSystemTime(5_000_000);
    const b = server();
    useRouter.setState({ path: "/widgets/", search: "?w=goal" });
    render(<WidgetsPage />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    // Not running: a change publishes nothing.
    fireEvent.change(screen.getByLabelText("Title"), { target: { value: "Draft" } });
    await act(() => vi.advanceTimersByTimeAsync(REPUBLISH_DELAY_MS));
    expect(b.called("overlay_publish")).toHaveLength(0);
    await act(async () => fireEvent.click(screen.getByText("Use")));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(b.called("overlay_publish")).toHaveLength(1);
    vi.setSystemTime(5_060_000);
    fireEvent.change(screen.getByLabelText("Current"), { target: { value: "7" } });
    fireEvent.change(screen.getByLabelText("Target"), { target: { value: "20" } });
    await act(() => vi.advanceTimersByTimeAsync(REPUBLISH_DELAY_MS - 1));
    expect(b.called("overlay_publish")).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(1));
    const calls = b.called("overlay_publish") as { payload: { since: number; values: unknown } }[];
    expect(calls).toHaveLength(2);
    expect(calls[1].payload.values).toEqual({ title: "Draft", current: 7, target: 20 });
    expect(calls[1].payload.since).toBe(calls[0].payload.since);
    expect(calls[0].payload.since).toBe(5_000_000 + REPUBLISH_DELAY_MS);
    vi.useRealTimers();
  });
});
