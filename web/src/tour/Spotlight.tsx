// The tour's highlight over the real elements of its step: one ring per run of neighbouring
// sidebar entries (or the whole sidebar), drawn above the frame where the entries are now, and
// moved with them when the window is resized or the sidebar scrolls.
import { useLayoutEffect, useState } from "react";
import { createPortal } from "react-dom";

export interface Box {
  top: number;
  left: number;
  width: number;
  height: number;
}

/** Entries this close above one another are one run: a ring goes round them together. */
const RUN_GAP = 8;
/** How far the ring stands off the element, so that it never covers its text. */
export const RING_OFFSET = 3;

/** Rectangles that touch or nearly touch vertically and overlap horizontally become one box. */
export function mergeRuns(rects: readonly Box[]): Box[] {
  const sorted = rects.filter((r) => r.width > 0 && r.height > 0).slice().sort((a, b) => a.top - b.top || a.left - b.left);
  const out: Box[] = [];
  for (const r of sorted) {
    const last = out.at(-1);
    const overlaps = last && r.left < last.left + last.width && last.left < r.left + r.width;
    if (last && overlaps && r.top - (last.top + last.height) <= RUN_GAP) {
      const right = Math.max(last.left + last.width, r.left + r.width);
      const bottom = Math.max(last.top + last.height, r.top + r.height);
      last.left = Math.min(last.left, r.left);
      last.width = right - last.left;
      last.height = bottom - last.top;
    } else {
      out.push({ top: r.top, left: r.left, width: r.width, height: r.height });
    }
  }
  return out;
}

/** The elements a step is about: its sidebar entries, or the sidebar itself when it names none. */
export function stepElements(routes: readonly string[], root: ParentNode = document): Element[] {
  if (routes.length === 0) {
    const nav = root.querySelector("nav.sidebar");
    return nav ? [nav] : [];
  }
  const links = [...root.querySelectorAll("nav.sidebar a[href]")];
  return routes.flatMap((r) => links.filter((a) => a.getAttribute("href") === r));
}

export function TourSpotlight(props: { routes: readonly string[] }) {
  const [boxes, setBoxes] = useState<Box[]>([]);
  useLayoutEffect(() => {
    const measure = () => setBoxes(mergeRuns(stepElements(props.routes).map((e) => e.getBoundingClientRect())));
    measure();
    window.addEventListener("resize", measure);
    // The sidebar scrolls on its own: a scroll anywhere may move the entries.
    window.addEventListener("scroll", measure, true);
    return () => {
      window.removeEventListener("resize", measure);
      window.removeEventListener("scroll", measure, true);
    };
  }, [props.routes]);
  return createPortal(
    <div className="tour-spotlight" aria-hidden="true">
      {boxes.map((b) => (
        <div
          key={`${b.top},${b.left}`}
          className="tour-spot"
          style={{
            top: b.top - RING_OFFSET, left: b.left - RING_OFFSET,
            width: b.width + 2 * RING_OFFSET, height: b.height + 2 * RING_OFFSET,
          }}
        />
      ))}
    </div>,
    document.body,
  );
}
