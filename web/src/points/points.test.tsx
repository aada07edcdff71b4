import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { PointsPage } from "./PointsPage";
import { PAGE_SIZE, resetPointsForTests, usePoints } from "./store";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";

const RULES = { enabled: false, name: "Gems", chat: 5, chat_every_secs: 60, super_chat: 200, member: 500, gift: 100 };
const wallet = (id: string, name: string, points: number, rank: number) => ({ id, name, points, earned: points, spent: 0, updated: 0, rank });
const viewer = (id: string, name: string, messages: number) => ({
  id, name, avatar: null, first_seen: 1, last_seen: 2, messages, streams: 1, last_stream: "s", member: false, moderator: false, super_chats: 0,
});

/** A core with a book of wallets and viewers that answers as the real commands do. */
function core() {
  let wallets = [wallet("carl", "Carl", 30, 1), wallet("uc-bob", "Bob", 10, 2)];
  let viewers = [viewer("UCann", "Ann", 4), viewer("", "Bob", 2)];
  let rules = { ...RULES };
  const b = new FakeBridge()
    .on("points_list", () => ({ rules, accounts: wallets, count: 120, matched: wallets.length === 0 ? 0 : 120 }))
    .on("points_adjust", ({ id, delta }) => {
      wallets = wallets.map((w) => (w.id === id ? { ...w, points: w.points + (delta as number) } : w));
      return 0;
    })
    .on("points_remove", ({ id }) => {
      wallets = wallets.filter((w) => w.id !== id);
      return true;
    })
    .on("points_clear", () => {
      const n = wallets.length;
      wallets = [];
      return n;
    })
    .on("points_set_rules", ({ rules: r }) => {
      // The core clamps what it keeps.
      rules = { ...(r as typeof RULES), chat_every_secs: Math.max(10, (r as typeof RULES).chat_every_secs) };
      return null;
    })
    .on("viewers_list", () => ({ viewers, count: viewers.length, matched: viewers.length }))
    .on("viewer_get", ({ name }) => ({
      key: name === "Ann" ? "ucann" : "bob",
      viewer: viewers.find((v) => v.name === name) ?? null,
      account: name === "Bob" ? wallet("uc-bob", "Bob", 10, 2) : null,
    }))
    .on("viewers_forget", ({ name }) => {
      viewers = viewers.filter((v) => v.name !== name);
      return true;
    })
    .on("viewers_clear", () => {
      const n = viewers.length;
      viewers = [];
      return n;
    })
    .on("plugin_ui_snapshot", () => [
      { plugin: "hugs", target: "redeems", tree: { type: "redeems", items: [{ name: "hug", cost: 10, description: "a hug", cooldown: 30 }] }, meta: { pluginName: "Hugs" } },
      { plugin: "hugs", target: "panel:x", tree: { type: "text" }, meta: {} },
    ]);
  installBridge(b);
  return b;
}

async function show(tab?: string) {
  render(<PointsPage />);
  await act(() => settle(20));
  if (tab) {
    await act(async () => fireEvent.click(screen.getByRole("tab", { name: tab })));
    await act(() => settle(20));
  }
}

beforeEach(() => resetPointsForTests());
afterEach(() => {
  cleanup();
  installBridge(undefined);
});

describe("wallets", () => {
  it("lists the ranking with its counts, searches from the first page and pages on", async () => {
    const b = core();
    await show();
    const rows = document.querySelectorAll("[data-wallet]");
    expect([...rows].map((r) => r.getAttribute("data-wallet"))).toEqual(["carl", "uc-bob"]);
    expect(within(rows[0] as HTMLElement).getAllByRole("cell")[0].textContent).toBe("1");
    expect(screen.getAllByRole("columnheader", { name: "Gems" })).toHaveLength(1);
    expect(document.querySelector("[data-card=wallets] [data-pager]")!.textContent).toContain("1–2 of 120");
    expect(b.called("points_list")[0]).toEqual({ query: null, limit: PAGE_SIZE, offset: 0 });

    await act(async () => fireEvent.click(within(document.querySelector("[data-card=wallets] [data-pager]") as HTMLElement).getByText("Next")));
    await act(() => settle());
    expect(b.called("points_list").at(-1)).toEqual({ query: null, limit: PAGE_SIZE, offset: PAGE_SIZE });

    fireEvent.change(screen.getByLabelText("Search wallets"), { target: { value: "@bo" } });
    await act(async () => fireEvent.submit(screen.getByLabelText("Search wallets").closest("form")!));
    await act(() => settle());
    expect(b.called("points_list").at(-1)).toEqual({ query: "@bo", limit: PAGE_SIZE, offset: 0 });
    expect(document.querySelector("[data-card=wallets] [data-pager]")!.textContent).toContain("matching (120 in all)");
  });

  it("reads the list again when the core says wallets changed, keeping the search shown", async () => {
    const b = core();
    b.on("points_list", () => ({ rules: RULES, accounts: [], count: 0, matched: 0 }));
    await show();
    expect(screen.getByText("No wallets yet.")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Search wallets"), { target: { value: "ann" } });
    await act(async () => fireEvent.submit(screen.getByLabelText("Search wallets").closest("form")!));
    await act(() => settle());
    // Chat earned Ann her first points: the word comes, no button is pressed.
    b.on("points_list", () => ({ rules: RULES, accounts: [wallet("ucann", "Ann", 5, 1)], count: 1, matched: 1 }));
    const reads = b.called("points_list").length;
    await act(async () => b.emit("points://wallets", {}));
    await act(() => settle());
    expect(b.called("points_list")).toHaveLength(reads + 1);
    expect(b.called("points_list").at(-1)).toEqual({ query: "ann", limit: PAGE_SIZE, offset: 0 });
    expect([...document.querySelectorAll("[data-wallet]")].map((r) => r.getAttribute("data-wallet"))).toEqual(["ucann"]);
    expect(screen.queryByText("No wallets yet.")).toBeNull();
  });

  it("shows the newest read when two overlap", async () => {
    const b = core();
    await show();
    const answers: Array<(v: unknown) => void> = [];
    b.on("points_list", () => new Promise((r) => answers.push(r)));
    await act(async () => { b.emit("points://wallets", {}); b.emit("points://wallets", {}); });
    await act(() => settle());
    expect(answers).toHaveLength(2);
    await act(async () => answers[1]({ rules: RULES, accounts: [wallet("new", "New", 9, 1)], count: 1, matched: 1 }));
    await act(async () => answers[0]({ rules: RULES, accounts: [wallet("old", "Old", 1, 1)], count: 1, matched: 1 }));
    await act(() => settle());
    expect([...document.querySelectorAll("[data-wallet]")].map((r) => r.getAttribute("data-wallet"))).toEqual(["new"]);
  });

  it("adjusts by a signed whole amount, refuses anything else, and shows the core's refusal unchanged", async () => {
    const b = core();
    await show();
    const row = document.querySelector('[data-wallet="uc-bob"]') as HTMLElement;
    await act(async () => fireEvent.click(within(row).getByText("Adjust")));
    const input = screen.getByRole("dialog").querySelector("input")!;
    fireEvent.change(input, { target: { value: "2.5" } });
    await act(async () => fireEvent.click(screen.getByText("Apply")));
    expect(screen.getByText("Give a whole number, with a minus sign to take.")).toBeTruthy();
    expect(b.called("points_adjust")).toHaveLength(0);

    fireEvent.change(input, { target: { value: "-4" } });
    await act(async () => fireEvent.click(screen.getByText("Apply")));
    await act(() => settle());
    expect(b.called("points_adjust")).toEqual([{ id: "uc-bob", name: "Bob", delta: -4 }]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(within(document.querySelector('[data-wallet="uc-bob"]') as HTMLElement).getAllByRole("cell")[2].textContent).toBe("6");

    b.fail("points_adjust", "not enough points (Bob has 6)");
    await act(async () => fireEvent.click(within(document.querySelector('[data-wallet="uc-bob"]') as HTMLElement).getByText("Adjust")));
    fireEvent.change(screen.getByRole("dialog").querySelector("input")!, { target: { value: "-100" } });
    await act(async () => fireEvent.click(screen.getByText("Apply")));
    await act(() => settle());
    expect(screen.getByText("not enough points (Bob has 6)")).toBeTruthy();
  });

  it("removes a wallet after asking, and clears all after saying a copy is kept", async () => {
    const b = core();
    await show();
    await act(async () => fireEvent.click(within(document.querySelector('[data-wallet="carl"]') as HTMLElement).getByText("Remove")));
    expect(b.called("points_remove")).toHaveLength(0);
    await act(async () => fireEvent.click(within(screen.getByRole("alertdialog")).getByText("Remove")));
    await act(() => settle());
    expect(b.called("points_remove")).toEqual([{ id: "carl" }]);
    expect(document.querySelector('[data-wallet="carl"]')).toBeNull();

    await act(async () => fireEvent.click(screen.getByText("Clear all")));
    const ask = screen.getByRole("alertdialog");
    expect(ask.textContent).toContain("A copy of them is kept beside points.json.");
    await act(async () => fireEvent.click(within(ask).getByText("Clear all")));
    await act(() => settle());
    expect(b.called("points_clear")).toHaveLength(1);
    expect(within(screen.getByRole("alertdialog")).getByRole("status").textContent).toBe("Removed 1 wallet. A copy was kept beside points.json.");
    expect(screen.getByText("No wallets yet.")).toBeTruthy();
  });

  it("shows a failed clear's sentence and keeps the list", async () => {
    const b = core();
    b.fail("points_clear", "Couldn't read or write the app's files: Permission denied");
    await show();
    await act(async () => fireEvent.click(screen.getByText("Clear all")));
    await act(async () => fireEvent.click(within(screen.getByRole("alertdialog")).getByText("Clear all")));
    await act(() => settle());
    expect(within(screen.getByRole("alertdialog")).getByRole("status").textContent).toBe(
      "Couldn't read or write the app's files: Permission denied",
    );
    expect(document.querySelectorAll("[data-wallet]")).toHaveLength(2);
  });
});

describe("earning rules", () => {
  it("saves the form and then shows the rules as the core kept them", async () => {
    const b = core();
    await show("Earning rules");
    await act(async () => fireEvent.click(screen.getByRole("switch", { name: "Earning" })));
    fireEvent.change(document.querySelector('[data-rule="chat_every_secs"]')!, { target: { value: "3" } });
    fireEvent.change(document.querySelector('[data-rule="gift"]')!, { target: { value: "250" } });
    await act(async () => fireEvent.click(screen.getByText("Save")));
    await act(() => settle(20));
    expect(b.called("points_set_rules")).toEqual([{ rules: { ...RULES, enabled: true, chat_every_secs: 3, gift: 250 } }]);
    expect((document.querySelector('[data-rule="chat_every_secs"]') as HTMLInputElement).value).toBe("10");
    expect(screen.getByRole("status").textContent).toBe("Saved.");
    expect(usePoints.getState().rules?.enabled).toBe(true);
  });

  it("the points' name takes no more than its 20 characters, typed or pasted, and says how many", async () => {
    const b = core();
    await show("Earning rules");
    const name = screen.getByLabelText("Name of the points") as HTMLInputElement;
    for (const [typed, kept] of [
      ["a very long points name that goes on", "a very long points n"],
      ["Gems", "Gems"],
      // Characters, not UTF-16 units: twenty emoji are twenty characters.
      ["💎".repeat(25), "💎".repeat(20)],
    ]) {
      fireEvent.change(name, { target: { value: typed } });
      expect(name.value).toBe(kept);
      expect(name.parentElement!.textContent).toBe(`${Array.from(kept).length}/20`);
    }
    await act(async () => fireEvent.click(screen.getByText("Save")));
    await act(() => settle(20));
    expect((b.called("points_set_rules")[0] as { rules: { name: string } }).rules.name).toBe("💎".repeat(20));
  });

  it("won't send what isn't a whole number of 0 or more", async () => {
    const b = core();
    await show("Earning rules");
    fireEvent.change(document.querySelector('[data-rule="chat"]')!, { target: { value: "-5" } });
    expect(screen.getByText("Give a whole number of 0 or more.")).toBeTruthy();
    expect((screen.getByText("Save") as HTMLButtonElement).disabled).toBe(true);
    expect(b.called("points_set_rules")).toHaveLength(0);
  });
});

describe("regular viewers", () => {
  it("orders by last seen first, reorders, opens a card with the wallet and rank, and forgets", async () => {
    const b = core();
    await show("Regular viewers");
    expect(b.called("viewers_list")[0]).toEqual({ by: "last_seen", limit: PAGE_SIZE, query: null, offset: 0 });
    fireEvent.change(screen.getByLabelText("Order"), { target: { value: "super_chats" } });
    await act(() => settle());
    expect(b.called("viewers_list").at(-1)).toEqual({ by: "super_chats", limit: PAGE_SIZE, query: null, offset: 0 });

    await act(async () => fireEvent.click(within(document.querySelector('[data-viewer="Bob"]') as HTMLElement).getByText("Open")));
    await act(() => settle());
    expect(b.called("viewer_get")).toEqual([{ id: "", name: "Bob" }]);
    expect(document.querySelector("[data-wallet-card]")!.textContent).toBe("10 Gems, rank 2");
    await act(async () => fireEvent.click(within(screen.getByRole("dialog")).getByText("Forget")));
    await act(() => settle());
    expect(b.called("viewers_forget")).toEqual([{ id: "", name: "Bob" }]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.querySelector('[data-viewer="Bob"]')).toBeNull();
  });

  it("clears every viewer after asking", async () => {
    const b = core();
    await show("Regular viewers");
    await act(async () => fireEvent.click(within(document.querySelector("[data-card=viewers]") as HTMLElement).getByText("Clear all")));
    const ask = screen.getByRole("alertdialog");
    expect(ask.textContent).toContain("kept beside viewers.json");
    await act(async () => fireEvent.click(within(ask).getByText("Clear all")));
    await act(() => settle());
    expect(b.called("viewers_clear")).toHaveLength(1);
    expect(screen.getByText("No regular viewers yet.")).toBeTruthy();
  });
});

describe("redeems", () => {
  it("listens before asking for what is drawn, shows each plugin's redeems and drops them when they go", async () => {
    const b = core();
    await show("Redeems");
    expect(b.log.indexOf("listen:plugin://ui")).toBeLessThan(b.log.indexOf("invoke:plugin_ui_snapshot"));
    const card = document.querySelector('[data-card="redeems-hugs"]') as HTMLElement;
    expect(within(card).getByText("Hugs")).toBeTruthy();
    expect(within(card).getAllByRole("cell").map((c) => c.textContent)).toEqual(["hug", "10", "a hug", "30 s"]);

    await act(async () => {
      b.emit("plugin://ui", { plugin: "games", target: "redeems", tree: { type: "redeems", items: [{ name: "dice", cost: 5 }] }, meta: { pluginName: "Games" } });
      b.emit("plugin://ui", { plugin: "hugs", target: "redeems", tree: null });
      b.emit("plugin://ui", { plugin: "other", target: "panel:y", tree: { type: "redeems", items: [{ name: "no" }] }, meta: {} });
    });
    expect(document.querySelector('[data-card="redeems-hugs"]')).toBeNull();
    expect(document.querySelector('[data-redeem="dice"]')).toBeTruthy();
    expect(document.querySelector('[data-redeem="no"]')).toBeNull();
  });
});
