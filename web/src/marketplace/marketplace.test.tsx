import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { resetRuntimeForTests } from "../overlays/runtime";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";
import { SETTINGS_KEY } from "../widgets/publish";
import { MarketplacePage } from "./MarketplacePage";
import { checkItem, useMarket } from "./store";

const goal = { id: "neon-goal", kind: "widget", name: "Neon goal bar", category: "goals", description: "Glows.", picture: "http://127.0.0.1:5000/market-pictures/neon-goal.svg", widget: { kind: "goal", settings: { title: "Subs", target: 100, color: "#22D3EE" } } };

describe("items from the service", () => {
  it.each([
    ["a whole item", goal, true],
    ["a widget kind this app lacks", { ...goal, widget: { kind: "hologram", settings: {} } }, false],
    ["no id", { ...goal, id: 3 }, false],
  ])("%s is taken: %s", (_, v, ok) => {
    expect(checkItem(v) !== null).toBe(ok);
  });

  it("keeps only the settings the widgets know, with their types, and only loopback or https pictures", () => {
    const it = checkItem({ ...goal, picture: "file:///etc/passwd", widget: { kind: "goal", settings: { target: "100", title: "Subs", script: "x" } } })!;
    expect(it.widget.settings).toEqual({ title: "Subs" });
    expect(it.picture).toBe("");
  });
});

/** A cloud that answers the marketplace routes as the stand-in does. */
function cloud() {
  const owned = new Set<string>();
  const reply = (status: number, body: unknown) => ({ status, body });
  return new FakeBridge()
    .on("api_request", ({ req }) => {
      const { method, path, body } = req as { method: string; path: string; body: { itemId?: string } | null };
      if (path.startsWith("/api/v1/market")) return reply(200, { items: [goal, { ...goal, id: "odd", widget: { kind: "nope" } }], total: 2 });
      if (method === "POST" && path === "/api/v1/inventory") {
        owned.add(body!.itemId!);
        return reply(201, { item: goal });
      }
      if (path.startsWith("/api/v1/inventory")) return reply(200, { items: owned.has("neon-goal") ? [goal] : [], cursor: null });
      return reply(404, { error: { code: "not_found", message: "No." } });
    })
    .on("overlay_server", () => ({ port: 4567, base: "http://127.0.0.1:4567" }));
}

describe("the marketplace page", () => {
  beforeEach(() => {
    localStorage.clear();
    resetRuntimeForTests();
    useMarket.setState({ items: [], inventory: [], error: null, loading: false, note: null });
  });
  afterEach(() => {
    cleanup();
    installBridge(undefined);
  });

  it("adds an item to the inventory, then uses it: the widget takes its look and is published", async () => {
    const b = cloud();
    installBridge(b);
    render(<MarketplacePage />);
    await act(() => settle());
    const list = screen.getByRole("list", { name: "Marketplace items" });
    expect(within(list).getAllByRole("listitem")).toHaveLength(1);
    await act(async () => {
      fireEvent.click(within(list).getByRole("button", { name: "Add" }));
      await settle();
    });
    expect(screen.getByRole("status").textContent).toBe("Neon goal bar is in your inventory.");
    await act(async () => {
      fireEvent.click(within(list).getByRole("button", { name: "Use" }));
      await settle(30);
    });
    expect(b.called("overlay_publish")).toHaveLength(1);
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!).settings.goal).toMatchObject({ title: "Subs", target: 100, color: "#22D3EE" });
    expect(screen.getByRole("status").textContent).toContain("is on as your Goal widget");
  });

  it("shows the service's sentence when the marketplace can't be read", async () => {
    installBridge(new FakeBridge().on("api_request", () => ({ status: 503, body: { error: { code: "down", message: "The marketplace is resting." } } })));
    render(<MarketplacePage />);
    await act(() => settle());
    expect(screen.getByRole("alert").textContent).toContain("The marketplace is resting.");
  });
});
