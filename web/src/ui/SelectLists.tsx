import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { createPortal } from "react-dom";
import { Check } from "lucide-react";

// A select box's open list, drawn by the page in the app's look. Left to the web view, the list
// is the toolkit's own window, white in the dark theme whatever the page's colours say. The
// select element itself stays the control: its label, its value and its change event are what
// the screens and the screen readers use; only the list it opens is ours.

interface Choice {
  value: string;
  label: string;
  disabled: boolean;
}

interface Open {
  select: HTMLSelectElement;
  choices: Choice[];
  active: number;
  left: number;
  top: number;
  width: number;
  /** Room for the list: below the box, or above it when the room below is short. */
  maxHeight: number;
  above: boolean;
}

const GAP = 4;
const EDGE = 8;

/** A box whose list the page draws: one choice at a time, shown as a closed box. */
function takesOurList(e: EventTarget | null): e is HTMLSelectElement {
  return e instanceof HTMLSelectElement && !e.multiple && e.size <= 1 && !e.disabled;
}

function openFor(select: HTMLSelectElement): Open {
  const choices = [...select.options].map((o) => ({
    value: o.value,
    label: o.label || o.textContent || "",
    disabled: o.disabled || (o.parentElement instanceof HTMLOptGroupElement && o.parentElement.disabled),
  }));
  const r = select.getBoundingClientRect();
  const below = window.innerHeight - r.bottom - GAP - EDGE;
  const aboveRoom = r.top - GAP - EDGE;
  const above = below < 160 && aboveRoom > below;
  const room = Math.max(80, above ? aboveRoom : below);
  return {
    select,
    choices,
    active: Math.max(0, select.selectedIndex),
    left: Math.max(EDGE, Math.min(r.left, window.innerWidth - r.width - EDGE)),
    top: above ? r.top - GAP : r.bottom + GAP,
    width: r.width,
    maxHeight: room,
    above,
  };
}

/** The next choice that can be taken from `from`, moving by `step` (wrapping never). */
function nextEnabled(choices: Choice[], from: number, step: 1 | -1): number {
  for (let i = from + step; i >= 0 && i < choices.length; i += step) if (!choices[i].disabled) return i;
  return from;
}

/** Sets the box to a choice the way the user's pick would: the screen hears its change event. */
function choose(select: HTMLSelectElement, value: string) {
  if (select.value === value) return;
  select.value = value;
  select.dispatchEvent(new Event("input", { bubbles: true }));
  select.dispatchEvent(new Event("change", { bubbles: true }));
}

/** Mounted once per window: opens the page's list for every select box the user opens. */
export function SelectLists() {
  const [open, setOpen] = useState<Open | null>(null);
  const list = useRef<HTMLDivElement>(null);
  const typed = useRef({ text: "", at: 0 });

  const shown = useRef<Open | null>(null);
  shown.current = open;
  const close = useCallback((refocus: boolean) => {
    const o = shown.current;
    setOpen(null);
    if (o && refocus) o.select.focus({ preventScroll: true });
  }, []);

  useEffect(() => {
    const onPointer = (ev: MouseEvent) => {
      if (list.current?.contains(ev.target as Node)) return;
      if (ev.button !== 0 || !takesOurList(ev.target)) {
        setOpen(null);
        return;
      }
      // The toolkit's list opens as the default of this press: the page's opens instead.
      ev.preventDefault();
      const select = ev.target;
      select.focus({ preventScroll: true });
      setOpen((o) => (o?.select === select ? null : openFor(select)));
    };
    const onKey = (ev: KeyboardEvent) => {
      if (!takesOurList(ev.target)) return;
      const opens = ev.key === " " || ev.key === "Enter" || ev.key === "F4" || (ev.altKey && (ev.key === "ArrowDown" || ev.key === "ArrowUp"));
      if (!opens) return;
      ev.preventDefault();
      setOpen(openFor(ev.target));
    };
    // What moves under a list (the pane scrolled, the window resized) leaves it beside nothing.
    const onMove = (ev: Event) => {
      if (ev.target instanceof Node && list.current?.contains(ev.target)) return;
      setOpen(null);
    };
    const onBlur = () => setOpen(null);
    document.addEventListener("mousedown", onPointer, true);
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("scroll", onMove, true);
    window.addEventListener("resize", onMove);
    window.addEventListener("blur", onBlur);
    return () => {
      document.removeEventListener("mousedown", onPointer, true);
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("scroll", onMove, true);
      window.removeEventListener("resize", onMove);
      window.removeEventListener("blur", onBlur);
    };
  }, []);

  // The list takes the keys while it is open, with the chosen row in view.
  useLayoutEffect(() => {
    if (!open) return;
    list.current?.focus({ preventScroll: true });
  }, [open?.select]); // eslint-disable-line react-hooks/exhaustive-deps
  useLayoutEffect(() => {
    if (!open) return;
    list.current?.querySelector<HTMLElement>(`[data-index="${open.active}"]`)?.scrollIntoView?.({ block: "nearest" });
  }, [open]);

  if (!open) return null;
  const { select, choices, active } = open;
  const take = (i: number) => {
    const c = choices[i];
    if (!c || c.disabled) return;
    choose(select, c.value);
    close(true);
  };
  const onKeyDown = (ev: ReactKeyboardEvent) => {
    const move = (i: number) => {
      ev.preventDefault();
      setOpen({ ...open, active: i });
    };
    switch (ev.key) {
      case "ArrowDown":
        return move(nextEnabled(choices, active, 1));
      case "ArrowUp":
        return move(nextEnabled(choices, active, -1));
      case "Home":
        return move(nextEnabled(choices, -1, 1));
      case "End":
        return move(nextEnabled(choices, choices.length, -1));
      case "Enter":
      case " ":
        ev.preventDefault();
        return take(active);
      case "Escape":
        ev.preventDefault();
        ev.stopPropagation();
        return close(true);
      case "Tab":
        // Back on the box, Tab goes on from it as if the list had never opened.
        return close(true);
      default:
        if (ev.key.length === 1 && !ev.ctrlKey && !ev.metaKey && !ev.altKey) {
          // Typing jumps to the next choice that starts with what was typed (a pause starts anew).
          const now = ev.timeStamp;
          const t = typed.current;
          t.text = now - t.at > 700 ? ev.key.toLowerCase() : t.text + ev.key.toLowerCase();
          t.at = now;
          const order = [...choices.keys()].map((k) => (active + (t.text.length > 1 ? 0 : 1) + k) % choices.length);
          const hit = order.find((k) => !choices[k].disabled && choices[k].label.toLowerCase().startsWith(t.text));
          if (hit !== undefined) move(hit);
        }
    }
  };
  const name = select.getAttribute("aria-label") || select.labels?.[0]?.textContent || undefined;
  return createPortal(
    <div
      ref={list}
      className={"select-list" + (open.above ? " above" : "")}
      role="listbox"
      aria-label={name}
      tabIndex={-1}
      aria-activedescendant={`select-choice-${active}`}
      style={{ left: open.left, top: open.top, minWidth: open.width, maxHeight: open.maxHeight }}
      onKeyDown={onKeyDown}
      onBlur={(ev) => {
        if (!list.current?.contains(ev.relatedTarget as Node | null) && ev.relatedTarget !== select) close(false);
      }}
    >
      {choices.map((c, i) => {
        const chosen = c.value === select.value;
        return (
          <div
            key={i}
            id={`select-choice-${i}`}
            data-index={i}
            role="option"
            aria-selected={chosen}
            aria-disabled={c.disabled || undefined}
            className={"select-choice" + (i === active ? " active" : "")}
            onMouseEnter={() => !c.disabled && i !== active && setOpen({ ...open, active: i })}
            onMouseDown={(ev) => ev.preventDefault()}
            onClick={() => take(i)}
          >
            <span className="select-choice-mark" aria-hidden="true">
              {chosen ? <Check size={14} /> : null}
            </span>
            <span className="select-choice-label">{c.label}</span>
          </div>
        );
      })}
    </div>,
    document.body,
  );
}
