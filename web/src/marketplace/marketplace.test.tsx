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
    useMarket.setState({ items: [], inventory: [], ownedIds: [], error: null, loading: false, note: null });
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

describe("the inventory", () => {
  // What the user owns, newest first; the cloud pages it by the id of the last item given.
  const owned = Array.from({ length: 30 }, (_, i) => ({ ...goal, id: `look-${i + 1}`, name: `Look ${i + 1}`, addedAt: 1_767_225_600_000 + i }));
  owned[3] = { ...owned[3], kind: "theme" };
  let asked: string[];
  function pagingCloud(opts: { failMore?: boolean; gone?: string } = {}) {
    asked = [];
    return new FakeBridge()
      .on("api_request", ({ req }) => {
        const { path } = req as { path: string };
        asked.push(path);
        const url = new URL(path, "http://cloud");
        if (url.pathname.startsWith("/api/v1/inventory/")) {
          const id = decodeURIComponent(url.pathname.slice("/api/v1/inventory/".length));
          const it = owned.find((o) => o.id === id);
          return it && id !== opts.gone
            ? { status: 200, body: { item: it } }
            : { status: 404, body: { error: { code: "not_found", message: "That isn't in your inventory." } } };
        }
        if (url.pathname === "/api/v1/inventory") {
          const kind = url.searchParams.get("kind"), cursor = url.searchParams.get("cursor");
          if (cursor && opts.failMore) return { status: 503, body: { error: { code: "down", message: "The inventory is resting." } } };
          const mine = owned.filter((o) => !kind || o.kind === kind);
          const from = cursor ? mine.findIndex((o) => o.id === cursor) + 1 : 0;
          const page = mine.slice(from, from + Number(url.searchParams.get("limit")));
          return { status: 200, body: { items: page, cursor: from + page.length < mine.length ? page.at(-1)!.id : null } };
        }
        // Browse lists the last look, which the inventory's first page doesn't reach.
        return { status: 200, body: { items: [owned[29]], total: 1 } };
      })
      .on("overlay_server", () => ({ port: 4567, base: "http://127.0.0.1:4567" }));
  }
  const openInventory = async () => {
    render(<MarketplacePage />);
    await act(() => settle());
    await act(async () => {
      fireEvent.mouseDown(screen.getByRole("tab", { name: "Your inventory" }));
      fireEvent.click(screen.getByRole("tab", { name: "Your inventory" }));
      await settle(30);
    });
  };
  const shown = () => within(screen.getByRole("list", { name: "Your inventory" })).getAllByRole("listitem").map((li) => li.getAttribute("data-owned"));

  beforeEach(() => {
    localStorage.clear();
    resetRuntimeForTests();
    useMarket.setState({ items: [], inventory: [], inventoryCursor: null, inventoryKind: "", inventoryError: null, ownedIds: [], error: null, loading: false, note: null });
  });
  afterEach(() => {
    cleanup();
    installBridge(undefined);
  });

  it("comes a page at a time by the cloud's cursor until the last, without repeats", async () => {
    installBridge(pagingCloud());
    await openInventory();
    expect(shown()).toHaveLength(24);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Show more" }));
      await settle(30);
    });
    expect(shown()).toEqual(owned.map((o) => o.id));
    expect(screen.queryByRole("button", { name: "Show more" })).toBeNull();
    expect(asked.filter((p) => p.startsWith("/api/v1/inventory"))).toContain("/api/v1/inventory?cursor=look-24&limit=24");
  });

  it("lets Browse offer Use for what any page or kind of the inventory showed as owned", async () => {
    installBridge(pagingCloud());
    await openInventory();
    const tab = async (name: string) =>
      act(async () => {
        fireEvent.mouseDown(screen.getByRole("tab", { name }));
        fireEvent.click(screen.getByRole("tab", { name }));
        await settle(30);
      });
    await tab("Browse");
    const browse = () => within(screen.getByRole("list", { name: "Marketplace items" }));
    expect(browse().getByRole("button", { name: "Add" })).toBeTruthy();
    await tab("Your inventory");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Show more" }));
      await settle(30);
    });
    await act(async () => {
      fireEvent.change(screen.getByLabelText("Kind of item you own"), { target: { value: "theme" } });
      await settle(30);
    });
    await tab("Browse");
    expect(browse().getByRole("button", { name: "Use" })).toBeTruthy();
    expect(browse().queryByRole("button", { name: "Add" })).toBeNull();
  });

  it("shows one kind when asked, from its first page", async () => {
    installBridge(pagingCloud());
    await openInventory();
    await act(async () => {
      fireEvent.change(screen.getByLabelText("Kind of item you own"), { target: { value: "theme" } });
      await settle(30);
    });
    expect(shown()).toEqual(["look-4"]);
    expect(asked.at(-1)).toBe("/api/v1/inventory?kind=theme&limit=24");
  });

  it("keeps what is shown when the next page is refused, with the cloud's sentence", async () => {
    installBridge(pagingCloud({ failMore: true }));
    await openInventory();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Show more" }));
      await settle(30);
    });
    expect(shown()).toHaveLength(24);
    expect(screen.getByRole("alert").textContent).toBe("The inventory is resting.");
    expect(screen.getByRole("button", { name: "Show more" })).toBeTruthy();
  });

  it("opens one item as the cloud has it, and says so when it's gone", async () => {
    installBridge(pagingCloud({ gone: "look-2" }));
    await openInventory();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Open Look 7" }));
      await settle(30);
    });
    const card = screen.getByRole("dialog");
    expect(card.textContent).toContain("Look 7");
    expect(card.textContent).toContain("In your inventory since");
    expect(asked).toContain("/api/v1/inventory/look-7");
    await act(async () => {
      fireEvent.click(within(card).getByRole("button", { name: "Close" }));
      await settle(30);
    });
    expect(screen.queryByRole("dialog")).toBeNull();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Open Look 2" }));
      await settle(30);
    });
    expect(screen.queryByRole("dialog")).toBeNull();
    const tile = document.querySelector('[data-owned="look-2"]') as HTMLElement;
    expect(within(tile).getByRole("alert").textContent).toBe("That isn't in your inventory.");
  });
});
