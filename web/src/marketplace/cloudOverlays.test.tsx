import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useApp } from "../app/appState";
import { useToasts } from "../app/toasts";
import { useObs } from "../obs/store";
import { OVERLAY_REFRESH_MS, resetOverlayFrameForTests, startOverlayFrame } from "../overlays/frame";
import { resetRuntimeForTests, readRuntime } from "../overlays/runtime";
import { resetTierForTests } from "../overlays/tier";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";
import { MarketplacePage } from "./MarketplacePage";
import { cloudOverlays, forkOverlay, readCopies, resetCloudOverlaysForTests, searchCatalog, startCopy, type CatalogItem } from "./cloudOverlays";
import { useMarket } from "./store";

const BASE = "http://127.0.0.1:4567";
const aurora: CatalogItem = { id: "aurora", kind: "theme", name: "Aurora theme", category: "themes", description: "Greens.", picture: "" };
const soon = { id: "starting-soon", kind: "overlay", name: "Starting soon", category: "scenes", description: "Calm.", picture: "" };
const doc = (label: string) => ({ canvas: { width: 1920, height: 1080 }, layers: [{ id: "main", type: "counter", label }], settings: [{ key: "title", type: "text", default: "Hi" }, { key: "bg", type: "picture", default: "x.png" }] });

/** A cloud that answers the catalogue, fork and content routes; `assets` is what each asset answers. */
function cloud() {
  const assets = new Map<string, { status: number; body: unknown }>();
  const reply = (status: number, body: unknown) => ({ status, body });
  const b = new FakeBridge()
    .on("api_request", ({ req }) => {
      const { method, path } = req as { method: string; path: string };
      if (path.startsWith("/api/v1/catalog/overlays")) return reply(200, { items: [aurora, soon, { ...soon, id: "odd", kind: "hologram" }], total: 3 });
      if (path.startsWith("/api/v1/market/aurora/preview")) return reply(200, { item: aurora, pieces: [{ name: "Aurora live", width: 1920, height: 1080 }] });
      if (path.startsWith("/api/v1/market")) return reply(200, { items: [{ id: "neon", kind: "widget", name: "Neon goal", widget: { kind: "goal", settings: {} } }], total: 1 });
      if (method === "POST" && path === "/api/v1/overlays/fork")
        return reply(201, { overlay: { id: "copy1", from: "aurora", kind: "theme", name: "Aurora theme", pieces: [{ name: "Aurora starting", asset: "copy1-0" }, { name: "Aurora live", asset: "copy1-1" }] } });
      const m = /^\/api\/v1\/assets\/([^/]+)\/content$/.exec(path);
      if (m) return assets.get(m[1]) ?? reply(404, { error: { code: "not_found", message: "gone" } });
      if (path.startsWith("/api/v1/inventory")) return reply(200, { items: [], cursor: null });
      return reply(404, { error: { code: "not_found", message: "No." } });
    })
    .on("overlay_server", () => ({ port: 4567, base: BASE }));
  assets.set("copy1-0", reply(200, { doc: doc("Starting") }));
  assets.set("copy1-1", reply(200, { doc: doc("Live") }));
  return { b, assets };
}

const signedIn = () => useApp.setState((s) => ({ auth: { ...s.auth, status: "signed_in" } }));
const obsConnected = (currentScene: string | null) =>
  useObs.setState({ state: { status: "connected", currentScene } as never });

beforeEach(() => {
  localStorage.clear();
  resetRuntimeForTests();
  resetOverlayFrameForTests();
  resetCloudOverlaysForTests();
  resetTierForTests();
  useObs.setState({ state: null });
  useToasts.setState({ toasts: [] });
  useMarket.setState({ items: [], inventory: [], ownedIds: [], error: null, loading: false, note: null });
});
afterEach(() => {
  cleanup();
  installBridge(undefined);
  vi.useRealTimers();
});

describe("the cloud catalogue", () => {
  it.each([
    [{ q: "", category: undefined, offset: 0, limit: 24 }, "/api/v1/catalog/overlays?offset=0&limit=24"],
    [{ q: "night sky", category: "themes", limit: 10 }, "/api/v1/catalog/overlays?category=themes&q=night%20sky&limit=10"],
    [{}, "/api/v1/catalog/overlays"],
  ])("asks %j as %s, leaving out absent and empty values", async (q, path) => {
    const { b } = cloud();
    installBridge(b);
    const r = await searchCatalog(q);
    expect((b.called("api_request")[0].req as { path: string }).path).toBe(path);
    // A kind this app can't show is dropped.
    expect(r.items.map((i) => i.id)).toEqual(["aurora", "starting-soon"]);
  });

  it("the Themes filter shows the catalogue's themes, not a widget's look; a preview and a copy come from the service", async () => {
    const { b } = cloud();
    installBridge(b);
    render(<MarketplacePage />);
    await act(() => settle());
    await act(async () => {
      fireEvent.change(screen.getByRole("combobox", { name: "Kind" }), { target: { value: "theme" } });
      await settle();
    });
    const list = screen.getByRole("list", { name: "Marketplace items" });
    expect(within(list).getAllByRole("listitem").map((li) => li.getAttribute("data-cloud-item"))).toEqual(["aurora"]);
    await act(async () => {
      fireEvent.click(within(list).getByRole("button", { name: "Preview" }));
      await settle();
    });
    expect(screen.getByText("Aurora live (1920×1080)")).toBeTruthy();
    await act(async () => {
      fireEvent.click(within(list).getByRole("button", { name: "Add to my overlays" }));
      await settle();
    });
    expect(b.called("api_request").find((c) => (c.req as { path: string }).path === "/api/v1/overlays/fork")!.req).toEqual({ method: "POST", path: "/api/v1/overlays/fork", body: { id: "aurora" } });
    expect(screen.getByRole("status").textContent).toBe("Aurora theme is in your overlays.");
    expect(Object.keys(readCopies())).toEqual(["copy1"]);
  });
});

describe("cloud overlays in use", () => {
  const pieces = (b: FakeBridge) => b.called("overlay_publish").map((c) => (c.payload as { name: string; doc: { layers: { label: string }[] } }));

  it("publishes every piece with the tier's performance level and the settings' defaults, and reports each piece OBS didn't add", async () => {
    const { b } = cloud();
    b.on("obs_request", ({ kind, data }) => {
      if (kind === "GetSceneItemId") return Promise.reject("not there");
      if (kind === "CreateInput" && (data as { inputName: string }).inputName.includes("Aurora live")) return Promise.reject("");
      return {};
    });
    installBridge(b);
    localStorage.setItem("tyx.pcTier", JSON.stringify({ tier: "low", checkedAt: Date.now() }));
    obsConnected("Main");
    await forkOverlay(aurora);
    expect(await startCopy("copy1")).toBe("Aurora live: OBS didn't add it.");
    const sent = b.called("overlay_publish").map((c) => c.payload as Record<string, unknown>);
    expect(sent.map((p) => p.name)).toEqual(["Aurora starting", "Aurora live"]);
    for (const p of sent) {
      expect(p.perf).toEqual({ level: "saver", fps: 15, quality: { effects: "minimal", particles: 0.2, still: true } });
      expect(p.values).toEqual({ title: "Hi" });
    }
    // A theme's members each go into a scene of their own, at the tier's frame rate.
    const created = b.called("obs_request").filter((c) => c.kind === "CreateInput").map((c) => c.data as { sceneName: string; inputSettings: { fps: number; shutdown: boolean } });
    expect(created[0]).toMatchObject({ sceneName: "Aurora theme: Aurora starting", inputSettings: { fps: 15, shutdown: true } });
    expect(b.called("obs_request").filter((c) => c.kind === "CreateScene").map((c) => (c.data as { sceneName: string }).sceneName))
      .toEqual(["Aurora theme: Aurora starting", "Aurora theme: Aurora live"]);
  });

  it("every 300,000 ms fetches the running copies again: republishes a change only, and stops one the service answers 404 or 403", async () => {
    vi.useFakeTimers();
    const { b, assets } = cloud();
    installBridge(b);
    signedIn();
    await forkOverlay(aurora);
    expect(await startCopy("copy1")).toBeNull();
    const stop = startOverlayFrame([cloudOverlays]);
    await vi.advanceTimersByTimeAsync(0);
    const afterStart = pieces(b).length; // the frame's mount starts the running copy again
    const contents = () => b.called("api_request").filter((c) => (c.req as { path: string }).path.endsWith("/content")).length;
    const asked = contents();
    await vi.advanceTimersByTimeAsync(OVERLAY_REFRESH_MS - 1);
    expect(contents()).toBe(asked);
    await vi.advanceTimersByTimeAsync(1);
    expect(contents()).toBe(asked + 2);
    expect(pieces(b)).toHaveLength(afterStart); // unchanged: nothing republished

    assets.set("copy1-1", { status: 200, body: { doc: doc("Live (2)") } });
    await vi.advanceTimersByTimeAsync(OVERLAY_REFRESH_MS);
    expect(pieces(b).slice(afterStart).map((p) => p.doc.layers[0].label)).toEqual(["Starting", "Live (2)"]);
    const since = readRuntime().overlays["cloud:copy1/0"].since;

    for (const [status, asset] of [[404, "copy1-0"], [403, "copy1-1"]] as const) {
      if (status === 403) {
        // Started again after the 404, then refused with 403.
        assets.set("copy1-0", { status: 200, body: { doc: doc("Starting") } });
        expect(await startCopy("copy1")).toBeNull();
      }
      assets.set(asset, { status, body: { error: { code: "gone", message: "No." } } });
      const unpublished = b.called("overlay_unpublish").length;
      await vi.advanceTimersByTimeAsync(OVERLAY_REFRESH_MS);
      expect(b.called("overlay_unpublish").length - unpublished).toBe(2);
      expect(readRuntime().overlays["cloud:copy1/0"].running).toBe(false);
      expect(useToasts.getState().toasts.at(-1)!.text).toBe("Aurora theme isn't available any more, so it was stopped.");
    }
    expect(since).toBeGreaterThan(0);
    // A stopped copy isn't fetched any more.
    const n = contents();
    await vi.advanceTimersByTimeAsync(OVERLAY_REFRESH_MS);
    expect(contents()).toBe(n);
    stop();
  });

  it("a copy the service no longer gives when the frame mounts is stopped and named", async () => {
    const { b, assets } = cloud();
    installBridge(b);
    signedIn();
    await forkOverlay(aurora);
    await startCopy("copy1");
    resetCloudOverlaysForTests(); // the app starts again
    assets.delete("copy1-0");
    const stop = startOverlayFrame([cloudOverlays]);
    await settle(40);
    expect(readRuntime().overlays["cloud:copy1/1"].running).toBe(false);
    expect(useToasts.getState().toasts.map((t) => t.text)).toEqual(["Aurora theme isn't available any more, so it was stopped."]);
    stop();
  });

  it("an offline refresh leaves the copy running", async () => {
    vi.useFakeTimers();
    const { b, assets } = cloud();
    installBridge(b);
    signedIn();
    await forkOverlay(aurora);
    await startCopy("copy1");
    const stop = startOverlayFrame([cloudOverlays]);
    assets.set("copy1-0", { status: 503, body: {} });
    await vi.advanceTimersByTimeAsync(OVERLAY_REFRESH_MS);
    expect(readRuntime().overlays["cloud:copy1/0"].running).toBe(true);
    expect(b.called("overlay_unpublish")).toHaveLength(0);
    stop();
  });
});
