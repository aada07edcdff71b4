import { existsSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { ROUTES, isActive, loadPage, routeOf, sidebarEntries } from "./routes";
import { useRouter } from "../app/router";
import { RouteContent } from "./RouteContent";
import { notFoundLine } from "./NotFound";

const pages = resolve(__dirname, "../../pages");

describe("page set", () => {
  it("every route has its own document, and the not-found document has its three keys", () => {
    for (const { route: r } of ROUTES) {
      const file = resolve(pages, r === "/" ? "index.html" : `${r.slice(1)}index.html`);
      expect(existsSync(file), file).toBe(true);
      expect(readFileSync(file, "utf8")).toContain(`data-route="${r}"`);
    }
    for (const f of ["404.html", "404/index.html", "_not-found/index.html", "splash.html"]) expect(existsSync(resolve(pages, f))).toBe(true);
  });

  it("every document loads /theme-init.js before anything else and carries no inline script", () => {
    for (const f of ["index.html", "settings/index.html", "splash.html", "404.html", "chat-popout/index.html"]) {
      const html = readFileSync(resolve(pages, f), "utf8");
      const scripts = [...html.matchAll(/<script([^>]*)>([\s\S]*?)<\/script>/g)];
      expect(scripts[0][1]).toContain('src="/theme-init.js"');
      for (const s of scripts) expect(s[2].trim()).toBe("");
    }
  });
});

describe("sidebar", () => {
  it("lists its entries in its groups' order", () => {
    expect(sidebarEntries().map((e) => e.label)).toEqual([
      "Home", "Dashboard", "Marketplace", "Widgets", "Chat Actions", "Autopilot", "Sounds", "Plugins", "Points",
      "Devices", "OBS", "OBS Tools", "Beta Lab", "Connections", "Settings",
    ]);
  });

  it.each([
    ["/", "/", true],
    ["/", "/dashboard/", false],
    ["/dashboard/", "/dashboard/", true],
    ["/dashboard/", "/dashboard", true],
    ["/dashboard/", "/dashboard/x", true],
    ["/dashboard/", "/dashboards", false],
    ["/plugins/", "/plugin-page/", false],
    ["/obs/", "/obs", true],
    ["/scenes/", "/obs/", false],
  ])("entry %s is active on %s: %s", (route, path, active) => expect(isActive(route, path)).toBe(active));
});

describe("not-found and replaced routes", () => {
  afterEach(() => cleanup());

  it.each([
    ["/404", "It may have moved in an update (we looked for /404). Everything else is where you left it."],
    ["/", "It may have moved in an update. Everything else is where you left it."],
  ])("the line for %s", (path, line) => expect(notFoundLine(path)).toBe(line));

  it("routeOf knows the documents and nothing else", () => {
    expect(routeOf("/settings")?.route).toBe("/settings/");
    expect(routeOf("/settings/index.html")?.route).toBe("/settings/");
    expect(routeOf("/index.html")?.route).toBe("/");
    expect(routeOf("/nope/")).toBeNull();
  });

  it("an unknown route inside the app shows the not-found screen naming the path, with links but not Home", () => {
    act(() => useRouter.setState({ path: "/gone/", search: "" }, true));
    render(<RouteContent />);
    expect(screen.getByText("This screen isn't here")).toBeTruthy();
    expect(screen.getByText(/we looked for \/gone\//)).toBeTruthy();
    expect(screen.queryByRole("link", { name: "Home" })).toBeNull();
    expect(screen.getByRole("link", { name: "Connections" }).getAttribute("href")).toBe("/integrations/");
  });

  it("/alerts/ replaces itself in the history with /widgets/?w=alert", async () => {
    window.history.replaceState(null, "", "/settings/");
    window.history.pushState(null, "", "/alerts/");
    const before = window.history.length;
    // The page's code first: on a loaded machine its module can take longer to arrive than a
    // find waits, and what is waited for here is what the page does.
    await loadPage(routeOf("/alerts/")!);
    act(() => useRouter.setState({ path: "/alerts/", search: "" }, true));
    render(<RouteContent />);
    await waitFor(() => expect(window.location.pathname + window.location.search).toBe("/widgets/?w=alert"));
    expect(window.history.length).toBe(before);
    expect(useRouter.getState()).toEqual({ path: "/widgets/", search: "?w=alert" });
  });
});

describe("/theme-init.js", () => {
  const script = readFileSync(resolve(__dirname, "../../public/theme-init.js"), "utf8");
  const run = (theme: string | null, systemDark: boolean | "throws", platform: string | null = null) => {
    localStorage.clear();
    if (theme !== null) localStorage.setItem("tyx.theme", theme);
    if (platform !== null) localStorage.setItem("tyx.platform", platform);
    const root = document.documentElement;
    root.className = "";
    root.removeAttribute("data-theme");
    root.removeAttribute("data-platform");
    const mm = window.matchMedia;
    window.matchMedia = ((q: string) => {
      if (systemDark === "throws") throw new Error("no media queries");
      return { matches: systemDark, media: q } as MediaQueryList;
    }) as typeof window.matchMedia;
    try {
      new Function(script)();
    } finally {
      window.matchMedia = mm;
    }
    return { dark: root.classList.contains("dark"), theme: root.getAttribute("data-theme"), scheme: root.style.colorScheme, platform: root.getAttribute("data-platform") };
  };

  it.each([
    ["light", false, "light"],
    ["dark", false, "dark"],
    [null, false, "dark"],
    ["sepia", false, "dark"],
    ["system", true, "dark"],
    ["system", false, "light"],
    ["system", "throws", "light"],
  ] as const)("tyx.theme %s with system dark %s gives %s", (theme, sys, look) => {
    const r = run(theme, sys);
    expect(r).toMatchObject({ dark: look === "dark", theme: look, scheme: look });
  });

  it("tyx.platform mac previews the macOS look", () => {
    expect(run(null, false, "mac").platform).toBe("mac");
    expect(run(null, false, "win").platform).toBeNull();
  });
});
