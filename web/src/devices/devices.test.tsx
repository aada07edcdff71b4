import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { DevicesPage } from "./DevicesPage";
import { resetDevicesForTests } from "./store";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";

const PRESS_HUE = "Press the round button on your Hue Bridge, then press Add again within 30 seconds.";

/** A core with saved lights and a Home Assistant link that answers as the real commands do. */
function core() {
  let lights = [
    { id: "hue-0a1b2c3d", kind: "hue", name: "Bridge", address: "192.168.1.2", color: true, online: null },
    { id: "elgato-11111111", kind: "elgato", name: "Key", address: "192.168.1.3", color: false, online: false },
  ];
  let pressed = false;
  let ha = { url: null as string | null, connected: false, version: null as string | null, error: null as string | null };
  const b = new FakeBridge()
    .on("lights_list", () => lights)
    .on("lights_rename", ({ id, name }) => {
      lights = lights.map((l) => (l.id === id && String(name).trim() ? { ...l, name: String(name).trim() } : l));
      return lights.find((l) => l.id === id);
    })
    .on("lights_remove", ({ id }) => {
      lights = lights.filter((l) => l.id !== id);
      return null;
    })
    .on("lights_test", ({ id }) => (id === "hue-0a1b2c3d" ? 1 : Promise.reject("None of the lights answered.")))
    .on("lights_add", ({ kind, address, name }) => {
      if (kind === "hue" && !pressed) return Promise.reject(PRESS_HUE);
      const l = { id: `${kind}-99999999`, kind: String(kind), name: (name as string | null) ?? "Found", address: String(address), color: true, online: true };
      lights = [...lights, l];
      return l;
    })
    .on("lights_discover", () => [
      { kind: "elgato", name: "Strip", address: "192.168.1.9", known: false, needsPairing: false },
      { kind: "hue", name: "Hue Bridge", address: "192.168.1.2", known: true, needsPairing: true },
      { kind: "hue", name: "Other Bridge", address: "192.168.1.7", known: false, needsPairing: true },
    ])
    .on("ha_info", () => ha)
    .on("ha_connect", ({ url, token }) => {
      if (String(url).startsWith("http://203.")) {
        return Promise.reject("Use Home Assistant's https address: the token goes over plain http only to a server on your own network.");
      }
      ha = { url: String(url), connected: String(token).length > 0, version: "2024.6.1", error: null };
      return ha;
    })
    .on("ha_forget", () => {
      ha = { url: null, connected: false, version: null, error: null };
      return ha;
    });
  return { b, press: () => (pressed = true), setHa: (h: typeof ha) => (ha = h) };
}

async function show() {
  render(<DevicesPage />);
  await act(() => settle(20));
}
const row = (id: string) => document.querySelector(`[data-light="${id}"]`) as HTMLElement;
const card = (name: string) => document.querySelector(`[data-card=${name}]`) as HTMLElement;

beforeEach(() => resetDevicesForTests());
afterEach(() => {
  cleanup();
  installBridge(undefined);
});

describe("lights", () => {
  it("lists the saved lights with kind, address, colour and whether they answered", async () => {
    const { b } = core();
    installBridge(b);
    await show();
    const cells = within(row("hue-0a1b2c3d")).getAllByRole("cell").map((c) => c.textContent);
    expect(cells.slice(0, 5)).toEqual(["Bridge", "Philips Hue", "192.168.1.2", "Colour", "Not known yet"]);
    expect(within(row("elgato-11111111")).getAllByRole("cell")[3].textContent).toBe("White");
    expect(within(row("elgato-11111111")).getAllByRole("cell")[4].textContent).toBe("Didn't answer");
  });

  it("renames in place, tests with the count or the sentence, and removes after asking", async () => {
    const { b } = core();
    installBridge(b);
    await show();
    await act(async () => fireEvent.click(within(row("hue-0a1b2c3d")).getByText("Rename")));
    fireEvent.change(screen.getByLabelText("New name for Bridge"), { target: { value: "Living room" } });
    await act(async () => fireEvent.submit(screen.getByLabelText("New name for Bridge").closest("form")!));
    await act(() => settle());
    expect(b.called("lights_rename")).toEqual([{ id: "hue-0a1b2c3d", name: "Living room" }]);
    expect(within(row("hue-0a1b2c3d")).getAllByRole("cell")[0].textContent).toBe("Living room");

    await act(async () => fireEvent.click(within(row("hue-0a1b2c3d")).getByText("Test")));
    await act(() => settle());
    expect(screen.getByRole("status").textContent).toContain("The light flashed.");
    await act(async () => fireEvent.click(within(row("elgato-11111111")).getByText("Test")));
    await act(() => settle());
    expect(screen.getByRole("alert").textContent).toContain("None of the lights answered.");

    await act(async () => fireEvent.click(within(row("elgato-11111111")).getByText("Remove")));
    expect(b.called("lights_remove")).toHaveLength(0);
    await act(async () => fireEvent.click(within(screen.getByRole("alertdialog")).getByText("Remove")));
    await act(() => settle());
    expect(b.called("lights_remove")).toEqual([{ id: "elgato-11111111" }]);
    expect(row("elgato-11111111")).toBeNull();
  });

  it("adds by address with an optional name and shows the core's refusal as it is", async () => {
    const { b, press } = core();
    installBridge(b);
    await show();
    const add = card("add");
    fireEvent.change(within(add).getByLabelText("Kind"), { target: { value: "hue" } });
    fireEvent.change(within(add).getByLabelText("Address"), { target: { value: " 192.168.1.7 " } });
    await act(async () => fireEvent.submit(within(add).getByLabelText("Address").closest("form")!));
    await act(() => settle());
    expect(within(add).getByRole("alert").textContent).toBe(PRESS_HUE);
    expect(b.called("lights_add")).toEqual([{ kind: "hue", address: "192.168.1.7", name: null }]);

    press();
    fireEvent.change(within(add).getByLabelText("Name (optional)"), { target: { value: "Bridge 2" } });
    await act(async () => fireEvent.submit(within(add).getByLabelText("Address").closest("form")!));
    await act(() => settle());
    expect(b.called("lights_add").at(-1)).toEqual({ kind: "hue", address: "192.168.1.7", name: "Bridge 2" });
    expect(within(row("hue-99999999")).getAllByRole("cell")[0].textContent).toBe("Bridge 2");
    expect(within(add).queryByRole("alert")).toBeNull();
  });

  it("finds lights, marks those already added and adds one with a click", async () => {
    const { b } = core();
    installBridge(b);
    await show();
    await act(async () => fireEvent.click(within(card("find")).getByRole("button", { name: "Find lights" })));
    await act(() => settle());
    const found = (k: string) => document.querySelector(`[data-found="${k}"]`) as HTMLElement;
    expect(found("hue 192.168.1.2").textContent).toContain("Already added");
    expect(found("hue 192.168.1.7").textContent).toContain("Press the round button on the bridge first.");
    await act(async () => fireEvent.click(within(found("hue 192.168.1.7")).getByText("Add")));
    await act(() => settle());
    expect(within(found("hue 192.168.1.7")).getByRole("alert").textContent).toBe(PRESS_HUE);
    await act(async () => fireEvent.click(within(found("elgato 192.168.1.9")).getByText("Add")));
    await act(() => settle());
    expect(b.called("lights_add").at(-1)).toEqual({ kind: "elgato", address: "192.168.1.9", name: null });
    expect(found("elgato 192.168.1.9").textContent).toContain("Already added");
    expect(row("elgato-99999999")).not.toBeNull();
  });
});

describe("home assistant", () => {
  it("connects, shows the version and the last error, and forgets", async () => {
    const c = core();
    installBridge(c.b);
    await show();
    const ha = card("homeassistant");
    expect(within(ha).getByText("Not connected.")).toBeTruthy();
    fireEvent.change(within(ha).getByLabelText("Address"), { target: { value: "http://203.0.113.5:8123" } });
    fireEvent.change(within(ha).getByLabelText("Long-lived access token"), { target: { value: "t".repeat(30) } });
    await act(async () => fireEvent.submit(within(ha).getByLabelText("Address").closest("form")!));
    await act(() => settle());
    expect(within(ha).getByRole("alert").textContent).toContain("https address");

    fireEvent.change(within(ha).getByLabelText("Address"), { target: { value: "http://192.168.1.5:8123" } });
    await act(async () => fireEvent.submit(within(ha).getByLabelText("Address").closest("form")!));
    await act(() => settle());
    expect(ha.querySelector("[data-ha-status]")!.textContent).toBe("Connected to http://192.168.1.5:8123 · Home Assistant 2024.6.1");
    expect((within(ha).getByLabelText("Long-lived access token") as HTMLInputElement).value).toBe("");

    await act(async () => fireEvent.click(within(ha).getByText("Forget")));
    await act(() => settle());
    expect(c.b.called("ha_forget")).toHaveLength(1);
    expect(within(ha).getByText("Not connected.")).toBeTruthy();
  });

  it("shows a plugin request's failure as the last error", async () => {
    const c = core();
    c.setHa({ url: "http://192.168.1.5:8123", connected: true, version: null, error: "Home Assistant doesn't know that." });
    installBridge(c.b);
    await show();
    expect(card("homeassistant").querySelector("[data-ha-error]")!.textContent).toBe("Last error: Home Assistant doesn't know that.");
  });
});
