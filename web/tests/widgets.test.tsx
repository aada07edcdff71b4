import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { checkState } from "../src/overlay/payload";
import { RUNTIME_KEY, newToken, readRuntime, resetRuntimeForTests, startOverlay, stopOverlay } from "../src/overlay/runtime";
import { useRouter } from "../src/app/router";
import { WidgetsPage } from "../src/widgets/WidgetsPage";
import { DEFAULT_SETTINGS, WIDGETS, widgetState } from "../src/widgets/widgets";
import { FakeBridge, installBridge, settle } from "./fakeBridge";

const BASE = "http://127.0.0.1:4567";

beforeEach(() => {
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
