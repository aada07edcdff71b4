import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { resetAppForTests, useApp, type UpdateState } from "../app/appState";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";
import { UpdatesTab, channelMessage, downloadPercent } from "./UpdatesTab";

const INFO = { version: "0.1.7", currentVersion: "0.1.6", notes: "Chat works again.\nFaster overlays.", date: "2025-03-01 0:00:00.0 +00:00:00" };

async function flush() {
  await act(async () => {
    await settle(20);
  });
}

function setUpdate(u: UpdateState) {
  act(() => useApp.setState({ update: u }));
}

beforeEach(() => {
  resetAppForTests();
  useApp.setState({
    settings: { autoUpdate: true, channel: "stable", gpu: true },
    info: { version: "0.1.6", channel: "stable", siteOrigin: "", platform: "linux", debug: false, native: true },
  });
});
afterEach(() => {
  cleanup();
  installBridge(undefined);
});

describe("the update controls", () => {
  it("checks, and is not pressed again while a check, download or install runs", async () => {
    const b = new FakeBridge().on("update_check", () => ({ phase: "up_to_date", checkedAt: 1767225600000 }));
    installBridge(b);
    render(<UpdatesTab />);
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await flush();
    expect(b.called("update_check")).toHaveLength(1);
    expect(screen.getByText(/You're up to date/)).toBeTruthy();
    for (const phase of ["checking", "downloading", "installing"] as const) {
      setUpdate({ phase, info: INFO, downloaded: 0, total: null });
      expect((screen.getByRole("button", { name: "Check for updates" }) as HTMLButtonElement).disabled).toBe(true);
    }
    setUpdate({ phase: "error", message: "Couldn't check for updates. Check your connection." });
    expect(screen.getAllByRole("alert").map((a) => a.textContent)).toContain("Couldn't check for updates. Check your connection.");
    expect((screen.getByRole("button", { name: "Check for updates" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("shows an offered update's notes; the dialog installs it and follows the download", async () => {
    const b = new FakeBridge().on("update_install", () => new Promise(() => {}));  // the app restarts: no answer
    installBridge(b);
    setUpdate({ phase: "available", info: INFO });
    render(<UpdatesTab />);
    expect(screen.getByText("Version 0.1.7 is ready to install.")).toBeTruthy();
    expect(document.querySelector("[data-card=updates] .update-notes")?.textContent).toBe(INFO.notes);

    fireEvent.click(screen.getByRole("button", { name: "View update" }));
    const dialog = screen.getByRole("dialog");
    expect(dialog.textContent).toContain("Tessoray 0.1.7");
    expect(dialog.textContent).toContain("Released 2025-03-01");
    fireEvent.click(screen.getByRole("button", { name: "Install and restart" }));
    await flush();
    expect(b.called("update_install")).toHaveLength(1);

    // The core's progress reaches the dialog as the state changes.
    setUpdate({ phase: "downloading", info: INFO, downloaded: 424, total: 1000 });
    expect(screen.getAllByRole("progressbar")[0].getAttribute("aria-valuenow")).toBe("42");
    expect(screen.getAllByText("Downloading version 0.1.7… 42%").length).toBeGreaterThan(0);
    expect((screen.getByRole("button", { name: "Install and restart" }) as HTMLButtonElement).disabled).toBe(true);
    setUpdate({ phase: "downloading", info: INFO, downloaded: 2048, total: null });
    expect(screen.getAllByRole("progressbar")[0].hasAttribute("aria-valuenow")).toBe(false);
    setUpdate({ phase: "installing", info: INFO });
    expect(screen.getAllByText("Installing version 0.1.7…").length).toBeGreaterThan(0);
    // A failed install says why and may be tried again.
    setUpdate({ phase: "error", message: "The update didn't pass its safety check, so it was not installed." });
    expect(screen.getByRole("dialog").textContent).toContain("didn't pass its safety check");
    expect((screen.getByRole("button", { name: "Try again" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("switches automatic updates through the settings and puts them back when saving fails", async () => {
    const b = new FakeBridge().on("settings_set", (a) => ({ autoUpdate: (a.patch as { autoUpdate: boolean }).autoUpdate, channel: "stable" }));
    installBridge(b);
    render(<UpdatesTab />);
    const sw = screen.getByRole("switch", { name: "Install updates automatically" }) as HTMLInputElement;
    expect(sw.checked).toBe(true);
    fireEvent.click(sw);
    await flush();
    expect(b.called("settings_set")).toEqual([{ patch: { autoUpdate: false } }]);
    expect(sw.checked).toBe(false);
    b.fail("settings_set", "Couldn't read or write the app's files: disk full");
    fireEvent.click(sw);
    await flush();
    expect(sw.checked).toBe(false);
    expect(screen.getAllByRole("alert").some((a) => a.textContent === "Couldn't read or write the app's files: disk full")).toBe(true);
  });

  it("asks before switching the channel and says what came of it", async () => {
    const b = new FakeBridge()
      .on("update_switch_channel", () => ({ phase: "up_to_date", checkedAt: 1 }))
      .on("settings_get", () => ({ autoUpdate: true, channel: "beta" }));
    installBridge(b);
    render(<UpdatesTab />);
    fireEvent.click(screen.getByRole("radio", { name: "Beta" }));
    expect(screen.getByRole("alertdialog").textContent).toContain("Switch to beta?");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(b.called("update_switch_channel")).toHaveLength(0);
    fireEvent.click(screen.getByRole("radio", { name: "Beta" }));
    fireEvent.click(screen.getByRole("button", { name: "Switch and restart" }));
    await flush();
    expect(b.called("update_switch_channel")).toEqual([{ channel: "beta" }]);
    expect(screen.getByText("There's no beta build for you yet. Tessoray moves to it when there is one.")).toBeTruthy();
    expect(screen.getByRole("radio", { name: "Beta" }).getAttribute("aria-checked")).toBe("true");
    fireEvent.click(screen.getByRole("radio", { name: "Stable" }));
    expect(screen.getByRole("alertdialog").textContent).toContain("Back to stable?");
  });

  it.each([
    ["up to date on the channel the app came from", "stable", { phase: "up_to_date" }, { channel: "stable" }, "You're on the newest stable build."],
    ["up to date on another channel", "beta", { phase: "up_to_date" }, { channel: "stable" }, "There's no beta build for you yet. Tessoray moves to it when there is one."],
    ["a development copy", "beta", { phase: "available" }, { channel: "stable", debug: true },
      "Saved. This is a development copy, so it stays as it is; an installed Tessoray would now download the beta build."],
    ["an error says its own sentence elsewhere", "beta", { phase: "error", message: "x" }, { channel: "stable" }, null],
    ["an install under way says nothing", "stable", { phase: "available" }, { channel: "beta" }, null],
  ] as const)("the switch's message: %s", (_, channel, answer, info, text) => {
    expect(channelMessage(channel, answer as UpdateState, info)).toBe(text);
  });

  it.each([
    [{ phase: "downloading", downloaded: 424, total: 1000 }, 42],
    [{ phase: "downloading", downloaded: 3, total: 8 }, 38],
    [{ phase: "downloading", downloaded: 2000, total: 1000 }, 100],
    [{ phase: "downloading", downloaded: 10, total: null }, null],
    [{ phase: "downloading", downloaded: 10, total: 0 }, null],
    [{ phase: "available" }, null],
  ] as const)("%o is %s %% done", (u, pct) => {
    expect(downloadPercent(u as UpdateState)).toBe(pct);
  });
});
