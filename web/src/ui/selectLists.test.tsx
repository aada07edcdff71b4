import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { SelectLists } from "./SelectLists";

afterEach(cleanup);

// A screen's select box as the screens write them: controlled, with one choice it can't take.
function Screen(props: { start?: string; disabled?: boolean; seen: string[] }) {
  const [v, setV] = useState(props.start ?? "720");
  return (
    <>
      <label htmlFor="res">Resolution</label>
      <select
        id="res"
        value={v}
        disabled={props.disabled}
        onChange={(e) => {
          props.seen.push(e.target.value);
          setV(e.target.value);
        }}
      >
        <option value="480">854x480</option>
        <option value="720">1280x720</option>
        <option value="900" disabled>
          1600x900
        </option>
        <option value="1080">1920x1080</option>
      </select>
      <button>Elsewhere</button>
      <SelectLists />
    </>
  );
}

const box = () => document.getElementById("res") as HTMLSelectElement;
const list = () => screen.queryByRole("listbox");
const choice = (q: { name: string }) => within(list()!).getByRole("option", q);
const rows = () => within(list()!).getAllByRole("option").map((o) => [o.textContent, o.getAttribute("aria-selected"), o.getAttribute("aria-disabled")]);

describe("a select box's list, drawn by the page", () => {
  it("opens on a press instead of the toolkit's, shows every choice with the chosen one marked, and a pick reaches the screen", () => {
    const seen: string[] = [];
    render(<Screen seen={seen} />);
    const press = fireEvent.mouseDown(box(), { button: 0 });
    // false: the press's default (the toolkit's list) was taken away.
    expect(press).toBe(false);
    expect(list()?.getAttribute("aria-label")).toBe("Resolution");
    expect(rows()).toEqual([
      ["854x480", "false", null],
      ["1280x720", "true", null],
      ["1600x900", "false", "true"],
      ["1920x1080", "false", null],
    ]);
    expect(document.activeElement).toBe(list());
    fireEvent.click(choice({ name: "1920x1080" }));
    expect(seen).toEqual(["1080"]);
    expect(box().value).toBe("1080");
    expect(list()).toBeNull();
    expect(document.activeElement).toBe(box());
  });

  it.each([
    ["Enter", ["ArrowDown", "Enter"], ["1080"], "1080"],
    [" ", ["ArrowUp", " "], ["480"], "480"],
    ["F4", ["End", "Enter"], ["1080"], "1080"],
    ["Enter", ["Home", "Enter"], ["480"], "480"],
    // Escape leaves the box as it was.
    ["Enter", ["ArrowDown", "Escape"], [], "720"],
    // Typing jumps to the choice that starts with it.
    ["Enter", ["8", "Enter"], ["480"], "480"],
  ])("opened with %j, the keys %j choose %j", (opener, keys, picks, value) => {
    const seen: string[] = [];
    render(<Screen seen={seen} />);
    box().focus();
    fireEvent.keyDown(box(), { key: opener });
    expect(list()).not.toBeNull();
    for (const key of keys) fireEvent.keyDown(list()!, { key });
    expect(seen).toEqual(picks);
    expect(box().value).toBe(value);
    expect(list()).toBeNull();
    expect(document.activeElement).toBe(box());
  });

  it("steps over a choice that can't be taken, and a click on it does nothing", () => {
    const seen: string[] = [];
    render(<Screen seen={seen} start="720" />);
    fireEvent.mouseDown(box(), { button: 0 });
    fireEvent.click(choice({ name: "1600x900" }));
    expect(seen).toEqual([]);
    expect(list()).not.toBeNull();
    // From 1280x720 one step down is 1920x1080: 1600x900 is passed over.
    fireEvent.keyDown(list()!, { key: "ArrowDown" });
    expect(list()!.getAttribute("aria-activedescendant")).toBe(choice({ name: "1920x1080" }).id);
  });

  it.each([
    ["a box that can't be changed", true, { button: 0 }],
    ["a right-button press", false, { button: 2 }],
  ])("%s opens nothing", (_what, disabled, press) => {
    render(<Screen seen={[]} disabled={disabled} />);
    fireEvent.mouseDown(box(), press);
    expect(list()).toBeNull();
  });

  it.each([
    ["a press elsewhere", () => fireEvent.mouseDown(screen.getByRole("button", { name: "Elsewhere" }), { button: 0 })],
    ["the page scrolled", () => fireEvent.scroll(document)],
    ["the window resized", () => fireEvent(window, new Event("resize"))],
    ["a second press on the box", () => fireEvent.mouseDown(box(), { button: 0 })],
  ])("%s closes the list without a choice", (_what, act2) => {
    const seen: string[] = [];
    render(<Screen seen={seen} />);
    fireEvent.mouseDown(box(), { button: 0 });
    expect(list()).not.toBeNull();
    act(() => {
      act2();
    });
    expect(list()).toBeNull();
    expect(seen).toEqual([]);
  });
});
