import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { STEPS, SidebarTour, TOUR_KEY, useTourHighlight } from "./Tour";
import { RING_OFFSET, mergeRuns, ringBox } from "./Spotlight";

/** A sidebar with its entries where a window would draw them, 30 px apart. */
function sidebarAt(routes: string[]): HTMLElement {
  const nav = document.createElement("nav");
  nav.className = "sidebar";
  routes.forEach((r, i) => {
    const a = document.createElement("a");
    a.setAttribute("href", r);
    a.getBoundingClientRect = () => ({ top: 50 + i * 30, left: 10, width: 200, height: 28, right: 210, bottom: 78 + i * 30, x: 10, y: 50 + i * 30, toJSON: () => ({}) });
    nav.append(a);
  });
  nav.getBoundingClientRect = () => ({ top: 40, left: 0, width: 220, height: 800, right: 220, bottom: 840, x: 0, y: 40, toJSON: () => ({}) });
  document.body.append(nav);
  return nav;
}
const spots = () =>
  [...document.querySelectorAll<HTMLElement>(".tour-spotlight .tour-spot")].map((e) => [e.style.top, e.style.left, e.style.width, e.style.height].map((v) => parseFloat(v)));

describe("the first-run tour", () => {
  // The window's usual size, which the sidebar below fills from the title bar down.
  beforeEach(() => {
    localStorage.clear();
    Object.assign(window, { innerWidth: 1360, innerHeight: 840 });
  });
  afterEach(() => cleanup());

  it.each([
    ["finished through every step", () => {
      for (let i = 1; i < STEPS.length; i++) fireEvent.click(screen.getByRole("button", { name: "Next" }));
      fireEvent.click(screen.getByRole("button", { name: "Done" }));
    }],
    ["skipped", () => fireEvent.click(screen.getByRole("button", { name: "Skip the tour" }))],
  ])("shows on the first run and, %s, never again", (_, finish) => {
    render(<SidebarTour />);
    expect(screen.getByRole("region", { name: "Tour" }).textContent).toContain(STEPS[0].title);
    finish();
    expect(screen.queryByRole("region", { name: "Tour" })).toBeNull();
    expect(JSON.parse(localStorage.getItem(TOUR_KEY)!).state.finished).toEqual(["sidebar"]);
    cleanup();
    render(<SidebarTour />);
    expect(screen.queryByRole("region", { name: "Tour" })).toBeNull();
  });

  it("keeps Back and Next in their places on every step and rings the step's sidebar entries", () => {
    render(<SidebarTour />);
    const names = () =>
      within(screen.getByRole("group", { name: "Steps" })).getAllByRole("button").map((b) => [b.textContent, (b as HTMLButtonElement).disabled]);
    for (let i = 0; i < STEPS.length; i++) {
      expect(names()).toEqual([["Back", i === 0], [i === STEPS.length - 1 ? "Done" : "Next", false]]);
      expect(useTourHighlight.getState().routes).toEqual(STEPS[i].routes);
      if (i < STEPS.length - 1) fireEvent.click(screen.getByRole("button", { name: "Next" }));
    }
    fireEvent.click(screen.getByRole("button", { name: "Done" }));
    expect(useTourHighlight.getState().routes).toEqual([]);
  });

  it("rings the real elements of each step: the whole sidebar first, then each run of the step's entries", () => {
    // Home and the Dashboard are neighbours; Marketplace and Widgets have Points between them.
    const nav = sidebarAt(["/", "/dashboard/", "/overlays/", "/points/", "/widgets/"]);
    render(<SidebarTour />);
    const o = RING_OFFSET;
    // The whole sidebar reaches the window's left and bottom edges: its ring stays inside them.
    expect(spots()).toEqual([[40 - o, 0, 220 + o, 800 + o]]);
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    expect(spots()).toEqual([[50 - o, 10 - o, 200 + 2 * o, 58 + 2 * o]]);
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    expect(spots()).toEqual([[110 - o, 10 - o, 200 + 2 * o, 28 + 2 * o], [170 - o, 10 - o, 200 + 2 * o, 28 + 2 * o]]);
    fireEvent.click(screen.getByRole("button", { name: "Skip the tour" }));
    expect(document.querySelector(".tour-spotlight")).toBeNull();
    nav.remove();
  });

  it("draws no ring while the tour's card is scrolled out of the content pane, and rings again when it is back", () => {
    const nav = sidebarAt(["/", "/dashboard/"]);
    const pane = document.createElement("main");
    pane.className = "content";
    pane.getBoundingClientRect = () => ({ top: 40, left: 220, width: 1140, height: 800, right: 1360, bottom: 840, x: 220, y: 40, toJSON: () => ({}) });
    document.body.append(pane);
    render(<SidebarTour />, { container: pane });
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    const card = screen.getByRole("region", { name: "Tour" });
    const cardAt = (top: number) => {
      card.getBoundingClientRect = () => ({ top, left: 250, width: 1000, height: 180, right: 1250, bottom: top + 180, x: 250, y: top, toJSON: () => ({}) });
      fireEvent.scroll(pane);
    };
    cardAt(-300);
    expect(spots()).toEqual([]);
    cardAt(-100);
    expect(spots()).toHaveLength(1);
    cardAt(900);
    expect(spots()).toEqual([]);
    cardAt(60);
    expect(spots()).toEqual([[50 - RING_OFFSET, 10 - RING_OFFSET, 200 + 2 * RING_OFFSET, 58 + 2 * RING_OFFSET]]);
    cleanup();
    pane.remove();
    nav.remove();
  });

  it.each([
    ["inside the window: RING_OFFSET all round", { top: 50, left: 10, width: 200, height: 58 }, { top: 47, left: 7, width: 206, height: 64 }],
    ["at the left and bottom edges", { top: 40, left: 0, width: 220, height: 800 }, { top: 37, left: 0, width: 223, height: 803 }],
    ["at the top and right edges", { top: 0, left: 1300, width: 60, height: 30 }, { top: 0, left: 1297, width: 63, height: 33 }],
  ])("a ring's box, %s", (_, box, ring) => {
    expect(ringBox(box, { width: 1360, height: 840 })).toEqual(ring);
  });

  it.each([
    ["neighbours become one", [{ top: 0, left: 0, width: 10, height: 10 }, { top: 14, left: 0, width: 10, height: 10 }], [{ top: 0, left: 0, width: 10, height: 24 }]],
    ["a gap keeps two", [{ top: 0, left: 0, width: 10, height: 10 }, { top: 30, left: 0, width: 10, height: 10 }], [{ top: 0, left: 0, width: 10, height: 10 }, { top: 30, left: 0, width: 10, height: 10 }]],
    ["side by side keeps two", [{ top: 0, left: 0, width: 10, height: 10 }, { top: 0, left: 20, width: 10, height: 10 }], [{ top: 0, left: 0, width: 10, height: 10 }, { top: 0, left: 20, width: 10, height: 10 }]],
    ["hidden ones are left out", [{ top: 0, left: 0, width: 0, height: 0 }, { top: 5, left: 0, width: 10, height: 10 }], [{ top: 5, left: 0, width: 10, height: 10 }]],
  ])("runs of rectangles: %s", (_, given, boxes) => {
    expect(mergeRuns(given)).toEqual(boxes);
  });

  it("goes back a step", () => {
    render(<SidebarTour />);
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    expect(screen.getByRole("region", { name: "Tour" }).textContent).toContain(STEPS[0].title);
  });

  it("an unreadable record is kept aside and the tour shows again", () => {
    localStorage.setItem(TOUR_KEY, "{nope");
    render(<SidebarTour />);
    expect(localStorage.getItem(TOUR_KEY + " (damaged)")).toBe("{nope");
    expect(screen.getByRole("region", { name: "Tour" })).toBeTruthy();
  });
});
