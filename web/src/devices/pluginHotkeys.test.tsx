// The plugins' hotkeys on Devices: each plugin's keys with whether they work, read again on Refresh.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";
import { PluginHotkeysCard } from "./PluginHotkeysCard";

afterEach(() => {
  cleanup();
  installBridge(undefined);
});

it("lists the plugins' hotkeys with their outcome", async () => {
  let list: unknown[] = [];
  const b = new FakeBridge().on("hotkeys_plugins", () => list);
  installBridge(b);
  render(<PluginHotkeysCard />);
  await act(() => settle(10));
  expect(screen.getByText("No plugin uses a hotkey.")).toBeTruthy();
  list = [
    { plugin: "Clock", keys: "ctrl+shift+b", ok: true, error: null },
    { plugin: "Clock", keys: "ctrl+q", ok: false, error: "Another program uses that key. Try another one." },
  ];
  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await settle(10);
  });
  const rows = [...document.querySelectorAll("[data-plugin-hotkey]")].map((r) => r.textContent);
  expect(rows).toEqual(["ctrl+shift+b · Clock Works anywhere.", "ctrl+q · Clock Another program uses that key. Try another one."]);
  expect(b.called("hotkeys_plugins")).toHaveLength(2);
});
