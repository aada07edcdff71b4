import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";
import { PluginTree, MAX_DEPTH, readTree } from "./Renderer";
import { safeColor, safeImage, safeLink, type Json } from "./safe";

let b: FakeBridge;
beforeEach(() => {
  b = new FakeBridge();
  installBridge(b);
});
afterEach(() => {
  cleanup();
  installBridge(undefined);
});

const h = (id: string) => ({ $h: id });
const draw = (tree: Json, openLink?: (u: string) => void) =>
  render(<PluginTree plugin="demo" target="panel:main" tree={tree} openLink={openLink} />);
const events = () => b.called("plugin_ui_event");

describe("every element kind draws", () => {
  it.each<[string, Json, (c: HTMLElement) => void]>([
    ["column", { type: "column", children: [{ type: "text", text: "a" }, { type: "text", text: "b" }] }, (c) => expect(c.querySelector(".pu-column")!.textContent).toBe("ab")],
    ["row", { type: "row", gap: 12, children: [{ type: "text", text: "x" }] }, (c) => expect((c.querySelector(".pu-row") as HTMLElement).style.gap).toBe("12px")],
    ["card", { type: "card", title: "Box", children: [{ type: "text", text: "in" }] }, (c) => expect(c.querySelector(".pu-card")!.textContent).toBe("Boxin")],
    ["scroll", { type: "scroll", max_height: 200 }, (c) => expect((c.querySelector(".pu-scroll") as HTMLElement).style.maxHeight).toBe("200px")],
    ["divider", { type: "divider" }, (c) => expect(c.querySelector("hr")).not.toBeNull()],
    ["spacer", { type: "spacer" }, (c) => expect(c.querySelector(".pu-spacer")).not.toBeNull()],
    ["text", { type: "text", text: "hello", muted: true }, (c) => expect(c.querySelector(".pu-text.muted")!.textContent).toBe("hello")],
    ["heading", { type: "heading", text: "Title" }, (c) => expect(c.querySelector("h3")!.textContent).toBe("Title")],
    ["badge", { type: "badge", text: "LIVE", color: "#FF0000" }, (c) => expect((c.querySelector(".pu-badge") as HTMLElement).style.color).toBe("rgb(255, 0, 0)")],
    ["code", { type: "code", text: "x = 1" }, (c) => expect(c.querySelector("pre code")!.textContent).toBe("x = 1")],
    ["image", { type: "image", src: "https://img.example/a.png", width: 5000 }, (c) => {
      const img = c.querySelector("img")!;
      expect(img.getAttribute("src")).toBe("https://img.example/a.png");
      expect(img.style.width).toBe("2000px");
    }],
    ["progress", { type: "progress", value: 150, max: 100 }, (c) => expect((c.querySelector("progress") as HTMLProgressElement).value).toBe(100)],
    ["checkbox", { type: "checkbox", label: "Members", checked: true }, (c) => expect((c.querySelector("input[type=checkbox]") as HTMLInputElement).checked).toBe(true)],
    ["switch", { type: "switch", label: "On" }, (c) => expect(c.querySelector("input[role=switch]")).not.toBeNull()],
    ["select", { type: "select", options: ["a", { value: "b", label: "Bee" }], value: "b" }, (c) => {
      expect((c.querySelector("select") as HTMLSelectElement).value).toBe("b");
      expect([...c.querySelectorAll("option")].map((o) => o.textContent)).toEqual(["a", "Bee"]);
    }],
    ["slider", { type: "slider", min: 0, max: 10, value: 30 }, (c) => expect((c.querySelector("input[type=range]") as HTMLInputElement).value).toBe("10")],
    ["textarea", { type: "textarea", value: "long" }, (c) => expect((c.querySelector("textarea") as HTMLTextAreaElement).value).toBe("long")],
    ["table", { type: "table", columns: ["Name", { key: "n", label: "Count" }], rows: [["ada", 3], { Name: "bob", n: 4 }] }, (c) => {
      expect([...c.querySelectorAll("th")].map((t) => t.textContent)).toEqual(["Name", "Count"]);
      expect([...c.querySelectorAll("tbody tr")].map((r) => r.textContent)).toEqual(["ada3", "bob4"]);
    }],
    ["list", { type: "list", items: ["one", { text: "two" }], children: [{ type: "text", text: "zero" }] }, (c) =>
      expect([...c.querySelectorAll(".pu-list > li")].map((l) => l.textContent)).toEqual(["zero", "one", "two"])],
    ["chat", { type: "chat", messages: [{ author: { name: "Ada" }, text: "hi" }] }, (c) => expect(c.querySelector(".pu-chat li")!.textContent).toBe("Ada hi")],
    ["input", { type: "input", label: "Name", value: "v" }, (c) => expect((screen.getByLabelText("Name") as HTMLInputElement).value).toBe("v")],
    ["button", { type: "button", label: "Go", icon: "plus", variant: "primary" }, (c) => {
      const btn = screen.getByRole("button", { name: "Go" });
      expect(btn.className).toContain("primary");
      expect(btn.querySelector("svg")).not.toBeNull();
    }],
    ["link", { type: "link", label: "Docs", url: "https://docs.example/x" }, () => expect(screen.getByRole("button", { name: "Docs" })).toBeTruthy()],
  ])("%s", (_kind, tree, check) => {
    const { container } = draw(tree);
    check(container);
  });

  it("an unknown kind draws its children and nothing of its properties", () => {
    const { container } = draw({ type: "marquee", text: "PROP", title: "T", children: [{ type: "text", text: "child" }] });
    expect(container.textContent).toBe("child");
  });

  it("text children (strings, numbers) draw as text; other values are left out", () => {
    const { container } = draw({ type: "row", children: ["a", 1, true, null, { no: "type" }] } as Json);
    expect(container.textContent).toBe("a1");
  });
});

describe("hostile trees render inert", () => {
  const hostile: Json = {
    type: "column",
    onclick: "alert(1)",
    style: "position:fixed;inset:0",
    className: "dialog-backdrop",
    dangerouslySetInnerHTML: { __html: "<img src=x onerror=alert(2)>" },
    children: [
      { type: "text", text: "<script>window.pwned = 1</script><b>bold</b>" },
      { type: "script", text: "window.pwned = 2", src: "https://evil.example/x.js" },
      { type: "link", label: "js", url: "javascript:alert(3)" },
      { type: "link", label: "html", url: "data:text/html,<script>alert(4)</script>" },
      { type: "link", label: "file", url: "file:///etc/passwd" },
      { type: "link", label: "plain http", url: "http://evil.example/" },
      { type: "image", src: "javascript:alert(5)" },
      { type: "image", src: "data:text/html;base64,PHNjcmlwdD4=" },
      { type: "image", src: "file:///home/me/secret.png" },
      { type: "button", label: "b", on_click: "alert(6)", onMouseOver: "alert(7)", style: { color: "red" } },
      { type: "badge", text: "c", color: "red;background:url(https://evil.example/)" },
    ],
  } as Json;

  it("draws markup as text, runs nothing and passes no property to the page", () => {
    const { container } = draw(hostile);
    expect(container.querySelector("script")).toBeNull();
    expect(container.querySelector("b")).toBeNull();
    expect((window as unknown as { pwned?: number }).pwned).toBeUndefined();
    expect(container.textContent).toContain("<script>window.pwned = 1</script><b>bold</b>");
    // no attribute of the tree's reached any element
    for (const el of container.querySelectorAll("*")) {
      for (const a of el.getAttributeNames()) expect(["onclick", "onerror", "onmouseover"]).not.toContain(a);
      expect(el.getAttribute("style") ?? "").not.toMatch(/fixed|url\(|red/);
      expect(el.className).not.toContain("dialog-backdrop");
    }
    expect(container.querySelector("img")).toBeNull();
    expect(container.querySelectorAll(".pu-image-missing")).toHaveLength(3);
    expect(container.querySelector("a[href]")).toBeNull();
  });

  it("refused links are plain text; a press on them opens nothing and a string handler sends nothing", async () => {
    const open = vi.fn();
    draw(hostile, open);
    for (const label of ["js", "html", "file", "plain http"]) {
      expect(screen.queryByRole("button", { name: label })).toBeNull();
      fireEvent.click(screen.getByText(label));
    }
    fireEvent.click(screen.getByRole("button", { name: "b" }));
    await act(() => settle());
    expect(open).not.toHaveBeenCalled();
    expect(events()).toEqual([]);
  });

  it.each([
    ["javascript:alert(1)", null],
    ["JavaScript:alert(1)", null],
    [" javascript:alert(1)", null],
    ["data:text/html,<b>", null],
    ["file:///etc/passwd", null],
    ["http://evil.example/", null],
    ["https://user:pw@example.com/", null],
    ["https://example.com/a?b=1", "https://example.com/a?b=1"],
    ["http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x"],
    ["http://localhost:3000/", "http://localhost:3000/"],
    ["http://127.0.0.1/", null],
    [42, null],
  ])("link %j opens as %j", (url, expected) => expect(safeLink(url)).toBe(expected));

  it.each([
    ["https://cdn.example/p.png", "https://cdn.example/p.png"],
    ["data:image/png;base64,iVBORw0KGgo=", "data:image/png;base64,iVBORw0KGgo="],
    ["data:image/svg+xml;utf8,<svg/>", "data:image/svg+xml;utf8,<svg/>"],
    ["data:text/html;base64,PHNjcmlwdD4=", null],
    ["http://127.0.0.1:7878/p/demo/logo.png", "http://127.0.0.1:7878/p/demo/logo.png"],
    ["http://127.0.0.1:7878/m/pic.png", "http://127.0.0.1:7878/m/pic.png"],
    ["http://127.0.0.1:7878/api/secret", null],
    ["http://192.168.1.2:80/p/x.png", null],
    ["blob:https://x/1", null],
    ["javascript:alert(1)", null],
  ])("picture %j shows as %j", (src, expected) => expect(safeImage(src)).toBe(expected));

  it.each([
    ["#00ff00", "#00ff00"],
    ["#ABCDEF", "#abcdef"],
    ["green", "#30a46c"],
    ["#fff", null],
    ["rgb(1,2,3)", null],
    ["red;display:none", null],
    ["constructor", null],
  ])("colour %j is %j", (c, expected) => expect(safeColor(c)).toBe(expected));

  it("a tree nested far beyond the limits draws its first levels and stops", () => {
    let tree: Json = { type: "text", text: "bottom" };
    for (let i = 0; i < 10_000; i++) tree = { type: "column", children: [tree] };
    const { container } = draw(tree);
    expect(container.querySelectorAll(".pu-column").length).toBe(MAX_DEPTH + 1);
    expect(container.textContent).toBe("");
  });

  it("a tree with more elements than the bound draws only the bound", () => {
    const children = Array.from({ length: 20_000 }, (_, i) => ({ type: "text", text: String(i) }));
    const root = readTree({ type: "column", children })!;
    expect(root.children.length).toBe(4999);
  });

  it("a handler reference is exactly {$h: 'h<digits>'}", () => {
    draw({
      type: "row",
      children: [
        { type: "button", label: "extra key", on_click: { $h: "h1", x: 1 } },
        { type: "button", label: "not h", on_click: { $h: "__result" } },
        { type: "button", label: "ok", on_click: h("h3") },
      ],
    } as Json);
    for (const name of ["extra key", "not h", "ok"]) fireEvent.click(screen.getByRole("button", { name }));
    expect(events().map((e) => e.handler)).toEqual(["h3"]);
  });
});

describe("widget boxes' spreading, button looks and tones", () => {
  const el = (c: HTMLElement, sel: string) => c.querySelector(sel) as HTMLElement;
  it.each<[string, Json, string, (e: HTMLElement) => string, string]>([
    ["a row spread apart", { type: "row", align: "center", justify: "between" }, ".pu-row", (e) => e.style.justifyContent, "space-between"],
    ["a column centred", { type: "column", justify: "center" }, ".pu-column", (e) => e.style.justifyContent, "center"],
    ["a row at the end", { type: "row", justify: "end" }, ".pu-row", (e) => e.style.justifyContent, "flex-end"],
    ["a spread evenly", { type: "row", justify: "evenly" }, ".pu-row", (e) => e.style.justifyContent, "space-evenly"],
    ["a spread of CSS text", { type: "row", justify: "space-between;position:fixed" }, ".pu-row", (e) => e.getAttribute("style") ?? "", ""],
    ["a spread named after an object member", { type: "row", justify: "constructor" }, ".pu-row", (e) => e.getAttribute("style") ?? "", ""],
    ["an outline button", { type: "button", label: "-1", variant: "outline" }, "button", (e) => e.className, "pu-button pu-outline"],
    ["a ghost button", { type: "button", label: "Reset", variant: "ghost", icon: "refresh" }, "button", (e) => e.className, "pu-button pu-ghost"],
    ["a primary button", { type: "button", label: "Go", variant: "primary" }, "button", (e) => e.className, "pu-button primary"],
    ["a danger button", { type: "button", label: "Del", variant: "danger" }, "button", (e) => e.className, "pu-button danger"],
    ["a secondary button", { type: "button", label: "Later", variant: "secondary" }, "button", (e) => e.className, "pu-button"],
    ["a variant of class names", { type: "button", label: "x", variant: "primary dialog-backdrop" }, "button", (e) => e.className, "pu-button"],
    ["a variant named after an object member", { type: "button", label: "x", variant: "__proto__" }, "button", (e) => e.className, "pu-button"],
    ["an accent badge", { type: "badge", text: "Running", tone: "accent" }, ".pu-badge", (e) => e.className, "pu-badge pu-tone-accent"],
    ["a warning text", { type: "text", text: "Volume must be a number", tone: "warning" }, ".pu-text", (e) => e.className, "pu-text pu-tone-warning"],
    ["a success text", { type: "text", text: "ok", tone: "success" }, ".pu-text", (e) => e.className, "pu-text pu-tone-success"],
    ["a danger heading", { type: "heading", text: "!", tone: "danger" }, "h3", (e) => e.className, "pu-heading pu-tone-danger"],
    ["a muted warning text", { type: "text", text: "w", tone: "warning", muted: true }, ".pu-text", (e) => e.className, "pu-text muted pu-tone-warning"],
    ["a tone that is a colour", { type: "text", text: "t", tone: "red" }, ".pu-text", (e) => e.className, "pu-text"],
    ["a tone of class names", { type: "badge", text: "t", tone: "accent dialog-backdrop" }, ".pu-badge", (e) => e.className, "pu-badge"],
    ["a tone that is not text", { type: "badge", text: "t", tone: { accent: true } } as Json, ".pu-badge", (e) => e.className, "pu-badge"],
    ["a badge's own colour over its tone", { type: "badge", text: "t", tone: "accent", color: "#00ff00" }, ".pu-badge", (e) => `${e.className} ${e.style.color}`, "pu-badge pu-tone-accent rgb(0, 255, 0)"],
  ])("%s", (_name, tree, selector, read, expected) => {
    const { container } = draw(tree);
    expect(read(el(container, selector))).toBe(expected);
  });

  it("a counter's box draws its number, its spread row and its three looks of button", () => {
    const { container } = draw({
      type: "row", align: "center", justify: "between",
      children: [
        { type: "heading", text: "3" },
        { type: "row", gap: 6, children: [
          { type: "button", label: "-1", variant: "outline", on_click: h("h1") },
          { type: "button", label: "+1", icon: "plus", on_click: h("h2") },
          { type: "button", label: "Reset", variant: "ghost", icon: "refresh", on_click: h("h3") },
        ] },
      ],
    });
    const row = el(container, ".pu-row");
    expect([row.style.alignItems, row.style.justifyContent]).toEqual(["center", "space-between"]);
    expect(el(container, "h3").textContent).toBe("3");
    expect([...container.querySelectorAll("button")].map((x) => [x.textContent, x.className, x.querySelector("svg") !== null]))
      .toEqual([["-1", "pu-button pu-outline", false], ["+1", "pu-button", true], ["Reset", "pu-button pu-ghost", true]]);
    fireEvent.click(screen.getByRole("button", { name: "Reset" }));
    expect(events().map((e) => e.handler)).toEqual(["h3"]);
  });
});

describe("actions go back to the plugin", () => {
  it("a button sends the drawing's named input values; without any it sends null", () => {
    draw({
      type: "column",
      children: [
        { type: "input", name: "minutes", label: "Minutes", value: "10" },
        { type: "checkbox", name: "members", label: "Members only" },
        { type: "select", name: "pick", options: ["a", "b"] },
        { type: "button", label: "Pick", on_click: h("h1") },
      ],
    });
    fireEvent.change(screen.getByLabelText("Minutes"), { target: { value: "25" } });
    fireEvent.click(screen.getByLabelText("Members only"));
    fireEvent.click(screen.getByRole("button", { name: "Pick" }));
    expect(events()).toEqual([{ plugin: "demo", target: "panel:main", handler: "h1", value: { minutes: "25", members: true, pick: "a" } }]);
    cleanup();
    b.calls.length = 0;
    draw({ type: "button", label: "Alone", on_click: h("h2") });
    fireEvent.click(screen.getByRole("button", { name: "Alone" }));
    expect(events()).toEqual([{ plugin: "demo", target: "panel:main", handler: "h2", value: null }]);
  });

  it.each<[string, Json, (c: HTMLElement) => void, unknown]>([
    ["checkbox change", { type: "checkbox", label: "c", on_change: h("h1") }, () => fireEvent.click(screen.getByLabelText("c")), true],
    ["select change", { type: "select", label: "s", options: ["a", "b"], on_change: h("h1") }, () => fireEvent.change(screen.getByLabelText("s"), { target: { value: "b" } }), "b"],
    ["input change", { type: "input", label: "i", on_change: h("h1") }, () => fireEvent.change(screen.getByLabelText("i"), { target: { value: "typed" } }), "typed"],
    ["input submit on Enter", { type: "input", label: "i", value: "hello", on_submit: h("h1") }, () => fireEvent.keyDown(screen.getByLabelText("i"), { key: "Enter" }), "hello"],
    ["slider let go", { type: "slider", label: "v", min: 0, max: 10, on_change: h("h1") }, (c) => {
      const r = c.querySelector("input[type=range]") as HTMLInputElement;
      fireEvent.input(r, { target: { value: "7" } });
      r.dispatchEvent(new Event("change", { bubbles: true }));
    }, 7],
  ])("%s sends its value", (_n, tree, act_, value) => {
    const { container } = draw(tree);
    act(() => act_(container));
    const sent = events();
    expect(sent.at(-1)).toEqual({ plugin: "demo", target: "panel:main", handler: "h1", value });
  });

  it("a link opens the checked address through the opener it is given, and nothing without one", () => {
    const open = vi.fn();
    draw({ type: "link", label: "Docs", url: "https://docs.example/x" }, open);
    fireEvent.click(screen.getByRole("button", { name: "Docs" }));
    expect(open).toHaveBeenCalledWith("https://docs.example/x");
    cleanup();
    draw({ type: "link", label: "Docs", url: "https://docs.example/x" });
    fireEvent.click(screen.getByRole("button", { name: "Docs" }));
    expect(b.calls).toEqual([]);
  });

  it("a redraw keeps what the user typed, a new value from the plugin replaces it, a new key starts empty", () => {
    const tree = (value: string, key = "k1"): Json => ({ type: "input", label: "n", name: "n", key, value });
    const { rerender } = draw({ type: "column", children: [tree("")] });
    const redraw = (t: Json) => rerender(<PluginTree plugin="demo" target="panel:main" tree={{ type: "column", children: [t] }} />);
    fireEvent.change(screen.getByLabelText("n"), { target: { value: "typed" } });
    redraw(tree(""));
    expect((screen.getByLabelText("n") as HTMLInputElement).value).toBe("typed");
    redraw(tree("from plugin"));
    expect((screen.getByLabelText("n") as HTMLInputElement).value).toBe("from plugin");
    redraw(tree("from plugin", "k2"));
    expect((screen.getByLabelText("n") as HTMLInputElement).value).toBe("from plugin");
    fireEvent.change(screen.getByLabelText("n"), { target: { value: "x" } });
    redraw(tree("", "k3"));
    expect((screen.getByLabelText("n") as HTMLInputElement).value).toBe("");
  });
});
