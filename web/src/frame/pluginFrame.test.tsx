// The frame carries the plugin side on every route of the signed-in main window: its events in
// order, the calls after them, the surfaces seeded last, and plugin dialogs over any screen.
import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { resetAppForTests } from "../app/appState";
import { pageEffects } from "../app/page";
import { setPageMirror } from "../storage/page";
import { DEVICE_KEY } from "../storage/keys";
import { BootGate, resetReadyForTests } from "./BootGate";
import { loadPage, routeOf } from "./routes";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";
import { resetSurfaces } from "../plugin-ui/store";

beforeEach(() => {
  resetAppForTests();
  resetReadyForTests();
  resetSurfaces();
  setPageMirror(null);
  localStorage.clear();
  localStorage.setItem(DEVICE_KEY, JSON.stringify({ since: 1, restored: 0 }));
  vi.spyOn(pageEffects, "afterPaint").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  installBridge(undefined);
});

it("subscribes in order, answers calls, seeds the surfaces and shows a plugin's dialog on any route", async () => {
  const b = new FakeBridge()
    .on("app_info", () => ({ version: "0.1.6", channel: "stable", siteOrigin: "https://tessoray.test", platform: "linux", debug: false, native: true }))
    .on("settings_get", () => ({ autoUpdate: true, channel: "stable", gpu: true, captureHidden: false }))
    .on("auth_restore", () => ({ status: "signed_in", user: { name: "Ada" } }))
    .on("data_read_all", () => ({}))
    .on("api_request", () => ({ status: 200, body: { name: "Ada" } }))
    .on("plugin_ui_snapshot", () => [{ plugin: "rc", target: "modal:m2", tree: { type: "text", text: "Pick again?" }, meta: { title: "Seeded" } }]);
  installBridge(b);
  // The route's page code first: on a loaded machine its module can take longer to arrive than
  // the wait below, which is for the frame's plugin side.
  await loadPage(routeOf("/settings/")!);
  render(<BootGate path="/settings/" />);
  await waitFor(() => expect(b.called("plugin_ui_snapshot")).toHaveLength(1));
  await act(async () => {
    await settle(20);
  });
  const plugin = b.log.filter((l) => l.includes("plugin://") || l.endsWith("plugin_ui_snapshot"));
  expect(plugin).toEqual([
    "listen:plugin://ui",
    "listen:plugin://log",
    "listen:plugin://notify",
    "listen:plugin://action",
    "listen:plugin://overlay",
    "listen:plugin://ai",
    "listen:plugin://call",
    "invoke:plugin_ui_snapshot",
  ]);
  expect(screen.getByRole("dialog").textContent).toContain("Pick again?");
  await act(async () => {
    b.emit("plugin://call", { plugin: "rc", name: "RC", id: 4, kind: "no.such.kind", args: {}, run: 9 });
    await settle();
  });
  expect(b.called("plugin_call_done")).toEqual([{ plugin: "rc", request: 4, result: null, error: 'This version of Tessoray can\'t do "no.such.kind".', run: 9 }]);
});
