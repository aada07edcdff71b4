// What the window tests look at on every screen besides its picture, run inside the page (the
// app's web views and headless Chromium alike): text boxes that overlap a sibling or don't fit
// their own box, and, with a Tab run driven from outside, controls the keyboard can't reach or
// that show no ring when it does. Each check answers a list of findings, empty when all is well.
(() => {
  const shown = (e) => {
    const s = getComputedStyle(e);
    if (s.display === "none" || s.visibility !== "visible" || Number(s.opacity) === 0) return false;
    const r = e.getBoundingClientRect();
    return r.width > 2 && r.height > 2;
  };
  // Laid out with the others: not taken out of the flow on purpose (a badge over a corner, a
  // footer that stays over the list scrolling under it).
  const inFlow = (e) => !["absolute", "fixed", "sticky"].includes(getComputedStyle(e).position);
  const hasText = (e) => (e.innerText || "").trim().length > 0 || (e.getAttribute("placeholder") || "").length > 0;
  const describe = (e) => {
    let d = e.tagName.toLowerCase();
    if (e.id) d += "#" + e.id;
    const c = typeof e.className === "string" ? e.className.trim().split(/\s+/).filter(Boolean).slice(0, 2) : [];
    if (c.length) d += "." + c.join(".");
    const t = (e.innerText || e.getAttribute("aria-label") || e.getAttribute("placeholder") || "").trim().replace(/\s+/g, " ");
    return t ? `${d} "${t.slice(0, 40)}"` : d;
  };
  // Drawings and the node editor's canvas place their parts themselves.
  const skipped = (e) => !!e.closest("svg, .react-flow, [data-checks-skip]");

  function overlaps(root = document.body) {
    const out = [];
    for (const parent of [root, ...root.querySelectorAll("*")]) {
      if (skipped(parent)) continue;
      const kids = [...parent.children].filter((k) => !skipped(k) && shown(k) && inFlow(k));
      for (let i = 0; i < kids.length; i++)
        for (let j = i + 1; j < kids.length; j++) {
          const a = kids[i], b = kids[j];
          if (!hasText(a) && !hasText(b)) continue;
          const hit = [...a.getClientRects()].some((ra) =>
            [...b.getClientRects()].some((rb) => {
              const x = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left);
              const y = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
              return x > 1 && y > 1;
            }));
          if (hit) out.push(`${describe(a)} overlaps ${describe(b)}`);
        }
    }
    return out;
  }

  const canvas = document.createElement("canvas").getContext("2d");
  const textWidth = (text, s) => {
    canvas.font = `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
    return canvas.measureText(text).width;
  };

  function overflows(root = document.body) {
    const out = [];
    for (const e of root.querySelectorAll("*")) {
      if (skipped(e) || !shown(e)) continue;
      const s = getComputedStyle(e);
      if (e instanceof HTMLInputElement || e instanceof HTMLSelectElement) {
        // A field's own words: its placeholder, or the choice a select shows.
        const words = e instanceof HTMLSelectElement ? e.selectedOptions[0]?.textContent || "" : e.value ? "" : e.placeholder;
        if (!words || ["checkbox", "radio", "range", "color", "file"].includes(e.type)) continue;
        const room = e.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
        if (textWidth(words, s) > room + 1) out.push(`${describe(e)} cuts "${words}"`);
        continue;
      }
      if (s.display === "inline" || !hasText(e) || e instanceof HTMLTextAreaElement) continue;
      // A scrolling box shows what doesn't fit by scrolling.
      if (["auto", "scroll"].includes(s.overflowX) || ["auto", "scroll"].includes(s.overflowY)) continue;
      const wide = e.scrollWidth > e.clientWidth + 1;
      const tall = s.overflowY !== "visible" && e.scrollHeight > e.clientHeight + 1;
      if (!wide && !tall) continue;
      // Cut on purpose with an ellipsis, the whole text a hover away.
      if (s.textOverflow === "ellipsis" && (e.title || e.closest("[title]"))) continue;
      // Only where the box's own text is what sticks out, not a child that says so itself.
      if (![...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim()) &&
          [...e.children].some((c) => c.scrollWidth > c.clientWidth + 1)) continue;
      out.push(`${describe(e)} doesn't fit its box (${e.scrollWidth}×${e.scrollHeight} in ${e.clientWidth}×${e.clientHeight})`);
    }
    return out;
  }

  // ---- the keyboard ----
  const FOCUSABLE = 'a[href], button, input:not([type="hidden"]), select, textarea, [tabindex], [contenteditable="true"]';
  const ringOf = (e) => {
    if (!e) return "";
    const s = getComputedStyle(e);
    return [s.outlineStyle === "none" ? "" : `${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor}`, s.boxShadow, s.borderColor].join("|");
  };
  // The ring may be drawn on the control, its parent (a field's frame) or the next sibling (a
  // switch's track beside its hidden box).
  const around = (e) => [e, e.parentElement, e.nextElementSibling];
  const tabbable = () =>
    [...document.querySelectorAll(FOCUSABLE)].filter((e) => {
      if (e.matches(":disabled") || e.closest("[inert], [aria-hidden='true']") || e.tabIndex < 0) return false;
      const s = getComputedStyle(e);
      return s.display !== "none" && s.visibility === "visible" && e.getClientRects().length > 0;
    });

  // Before the Tab run: each control's look unfocused, and a log of where the focus goes.
  function startTabRun() {
    const active = document.activeElement;
    if (active && active !== document.body) active.blur();
    const before = new Map(tabbable().map((e) => [e, around(e).map(ringOf)]));
    const log = [];
    const onFocus = (ev) => {
      const e = ev.target;
      const was = before.get(e);
      const ring = !!was && around(e).some((x, i) => x && ringOf(x) !== was[i]);
      log.push({ e, ring });
    };
    document.addEventListener("focusin", onFocus, true);
    window.__tabRun = { before, log, stop: () => document.removeEventListener("focusin", onFocus, true) };
    return before.size;
  }

  // Between rounds of Tab presses: how many controls are still to reach, and whether the focus
  // has gone all the way round (it came back to the first control it reached).
  function tabProgress() {
    const { before, log } = window.__tabRun;
    const reached = new Set(log.map((l) => l.e));
    const groupsReached = new Set(log.map((l) => groupOf(l.e)).filter(Boolean));
    let left = 0;
    for (const e of before.keys()) if (!reached.has(e) && !(groupOf(e) && groupsReached.has(groupOf(e)))) left++;
    const round = log.length > 1 && log.slice(1).some((l) => l.e === log[0].e);
    return { left, round };
  }

  // The members of a group the arrow keys move within are one stop for Tab: the tabs of a tab
  // list, a menu's items, the radio buttons of one name.
  const groupOf = (e) => {
    if (e instanceof HTMLInputElement && e.type === "radio" && e.name) return "radio:" + e.name;
    return e.closest("[role=tablist], [role=radiogroup], [role=menu], [role=menubar], [role=toolbar], [role=listbox]");
  };

  // After it: the controls it never reached and those that showed no ring. A box that hands the
  // focus straight on to one of its own (a tab list to its tab) needs no ring of its own.
  function endTabRun() {
    const { before, log, stop } = window.__tabRun;
    stop();
    // The screenshots after the run show no control left with the focus.
    if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
    const reached = new Set(log.map((l) => l.e));
    const groupsReached = new Set(log.map((l) => groupOf(l.e)).filter(Boolean));
    const out = [];
    for (const e of before.keys()) {
      if (reached.has(e) || !e.isConnected) continue;
      const g = groupOf(e);
      if (g && groupsReached.has(g)) continue;
      out.push(`Tab never reaches ${describe(e)}`);
    }
    const ringless = new Set();
    log.forEach((l, i) => {
      const next = log[i + 1]?.e;
      if (next && next !== l.e && l.e.contains(next)) return;
      if (!l.ring && before.has(l.e)) ringless.add(l.e);
    });
    for (const e of ringless) out.push(`${describe(e)} shows no focus ring`);
    return out;
  }

  window.__pageChecks = { overlaps, overflows, startTabRun, tabProgress, endTabRun };
})();
