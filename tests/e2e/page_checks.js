// What the window tests look at on every screen besides its picture, run inside the page (the
// app's web views and headless Chromium alike): text boxes that overlap a sibling or don't fit
// their own box, neighbours with no room between them, headings nearer the box above than their
// own content, empty bands, fields side by side that don't start together, words off the middle of
// their pill or button, panes side by side that don't end together, controls in the toolkit's look
// rather than the app's, and, with a Tab run driven from outside, controls the keyboard can't reach or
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

  // Where a box's own content ends: its last in-flow child's bottom and its own padding and
  // border under it (a box stretched taller than that has empty room at its foot).
  const contentEnd = (e) => {
    const kids = [...e.children].filter((k) => shown(k) && inFlow(k));
    if (!kids.length) return e.getBoundingClientRect().bottom;
    const s = getComputedStyle(e);
    const last = Math.max(...kids.map((k) => k.getBoundingClientRect().bottom + parseFloat(getComputedStyle(k).marginBottom)));
    return last + parseFloat(s.paddingBottom) + parseFloat(s.borderBottomWidth);
  };

  // Panes side by side in one row (data-panes) end together: a pane whose content stops short
  // of the row's foot sits beside one that is taller than the column it shares the row with.
  function panes(root = document.body) {
    const out = [];
    for (const row of root.querySelectorAll("[data-panes]")) {
      if (!shown(row)) continue;
      const foot = row.getBoundingClientRect().bottom;
      const kids = [...row.children].filter((k) => shown(k) && inFlow(k));
      for (const pane of kids) {
        const short = foot - contentEnd(pane);
        if (short > 2) {
          const taller = kids.filter((k) => k !== pane).map(describe).join(", ");
          out.push(`${describe(pane)} ends ${Math.round(short)} px above its row: ${taller} is taller than the column beside it`);
        }
      }
    }
    return out;
  }

  // ---- controls in the toolkit's look ----
  // A colour as [r, g, b, a]; how light it is, 0 to 1.
  const probe = document.createElement("canvas").getContext("2d");
  const rgba = (c) => {
    probe.clearRect(0, 0, 1, 1);
    probe.fillStyle = "#000";
    probe.fillStyle = c;
    probe.fillRect(0, 0, 1, 1);
    const [r, g, b, a] = probe.getImageData(0, 0, 1, 1).data;
    return [r, g, b, a / 255];
  };
  const lightness = ([r, g, b]) => (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
  // A light box in the dark theme is the toolkit's grey or white showing through.
  const lightInDark = (s) => {
    const c = rgba(s.backgroundColor);
    return c[3] > 0.5 && lightness(c) > 0.6;
  };
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const CONTROLS = 'select, button, input[type="checkbox"], input[type="radio"], input[type="range"], input[type="file"], input[type="number"]';

  // Every control drawn by the page in the app's look: no toolkit appearance, the app's font
  // where it writes, nothing light in the dark theme, and a select's list opened by the page (the
  // toolkit's own is a window of its own, white in the dark theme) in the theme's colours.
  async function nativeControls(root = document.body) {
    const out = [];
    const dark = document.documentElement.getAttribute("data-theme") === "dark";
    const font = getComputedStyle(document.body).fontFamily;
    const controls = [...root.querySelectorAll(CONTROLS)].filter((e) => !skipped(e) && shown(e));
    for (const e of controls) {
      const s = getComputedStyle(e);
      const look = s.webkitAppearance || s.appearance;
      if (look && look !== "none") out.push(`${describe(e)} is drawn by the toolkit (appearance ${look})`);
      if (e.type !== "checkbox" && e.type !== "radio" && e.type !== "range" && s.fontFamily !== font)
        out.push(`${describe(e)} writes in the toolkit's font (${s.fontFamily})`);
      if (dark && lightInDark(s)) out.push(`${describe(e)} is light in the dark theme (${s.backgroundColor})`);
      if (e.type === "file") out.push(`${describe(e)} is the toolkit's file button`);
      if (e.type === "number") {
        const spin = getComputedStyle(e, "::-webkit-inner-spin-button");
        const spinLook = spin.webkitAppearance || spin.appearance;
        if (spinLook && spinLook !== "none") out.push(`${describe(e)} has the toolkit's steppers (appearance ${spinLook})`);
      }
    }
    for (const e of controls) {
      if (!(e instanceof HTMLSelectElement) || e.disabled || e.multiple || e.size > 1) continue;
      // Opened as a press would: a press the page doesn't take opens the toolkit's list.
      const press = new MouseEvent("mousedown", { bubbles: true, cancelable: true, button: 0, view: window });
      e.dispatchEvent(press);
      if (!press.defaultPrevented) {
        out.push(`${describe(e)} opens the toolkit's list`);
        continue;
      }
      await frames();
      const list = document.querySelector(".select-list[role=listbox]");
      if (!list) {
        out.push(`${describe(e)} opens no list`);
        continue;
      }
      const rows = [...list.querySelectorAll("[role=option]")];
      if (rows.length !== e.options.length) out.push(`${describe(e)}'s list shows ${rows.length} of ${e.options.length} choices`);
      for (const box of [list, ...rows.slice(0, 3)]) {
        const s = getComputedStyle(box);
        if (dark && lightInDark(s)) out.push(`${describe(e)}'s list is light in the dark theme (${s.backgroundColor})`);
        if (s.fontFamily !== font) out.push(`${describe(e)}'s list writes in the toolkit's font`);
      }
      list.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
      await frames();
      if (document.querySelector(".select-list")) out.push(`${describe(e)}'s list stays open after Escape`);
    }
    return out;
  }

  // Neighbours with no room between them: words that run together on one line ("chime.wav2.8 KB",
  // a name and its line), a control jammed against its label, or boxes stacked edge to edge (a
  // button right under a field, cards without a gap). Two controls side by side may touch (a
  // group of buttons drawn as one); the frame's own parts are joined on purpose.
  const isControl = (e) => e.matches("button, input, select, textarea, [role=button], [role=switch]");
  // A box of words: no child of its own that holds words.
  const leaf = (e) => isControl(e) || ![...e.children].some((k) => shown(k) && hasText(k));
  const joined = (e) => e.matches(".frame, .window-page, table, thead, tbody, tr");
  // The box drawn at one edge of an element: itself when it draws one there (a control or a
  // border; a fill alone, as the entries of a list, may run on into the next), else the child
  // whose edge is that one.
  const boxAt = (e, side) => {
    const s = getComputedStyle(e);
    const border = parseFloat(side === "bottom" ? s.borderBottomWidth : s.borderTopWidth);
    if (isControl(e) || border > 0) return e;
    const edge = e.getBoundingClientRect()[side];
    const kids = [...e.children].filter((k) => shown(k) && inFlow(k));
    const k = side === "bottom" ? kids[kids.length - 1] : kids[0];
    return k && Math.abs(k.getBoundingClientRect()[side] - edge) < 1 ? boxAt(k, side) : null;
  };
  function crowded(root = document.body) {
    const out = [];
    for (const parent of [root, ...root.querySelectorAll("*")]) {
      if (skipped(parent) || joined(parent)) continue;
      const kids = [...parent.children].filter((k) => !skipped(k) && shown(k) && inFlow(k));
      for (let i = 0; i + 1 < kids.length; i++) {
        const a = kids[i], b = kids[i + 1];
        // Where a ends and b begins: the last line of a and the first of b.
        const ra = [...a.getClientRects()].pop(), rb = b.getClientRects()[0];
        if (!ra || !rb) continue;
        const across = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left);
        const shared = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
        if (shared >= Math.min(ra.height, rb.height) / 2) {
          if (!(hasText(a) || isControl(a)) || !(hasText(b) || isControl(b))) continue;
          if (isControl(a) && isControl(b)) continue;
          // Two panels side by side (a palette against its canvas) are laid out, not written.
          if (!leaf(a) && !leaf(b)) continue;
          const gap = rb.left - ra.right;
          if (gap > -1 && gap < 2) out.push(`${describe(a)} runs into ${describe(b)}`);
        } else if (across > 1) {
          const gap = rb.top - ra.bottom;
          if (gap > -1 && gap < 2 && boxAt(a, "bottom") && boxAt(b, "top")) out.push(`${describe(a)} sits on ${describe(b)} with no room between`);
        }
      }
    }
    return out;
  }

  // Empty boxes that take room: no words, nothing drawn (no fill, border or shadow) and nothing
  // inside, yet some height of the screen (a status line kept open for a message not there, a
  // band under a card's heading).
  const DRAWN = "img, svg, canvas, video, iframe, object, input, select, textarea, button, hr, progress, meter";
  const drawsBox = (s) =>
    rgba(s.backgroundColor)[3] > 0.1 || s.backgroundImage !== "none" || s.boxShadow !== "none" ||
    ["Top", "Right", "Bottom", "Left"].some((side) => parseFloat(s[`border${side}Width`]) > 0);
  function bands(root = document.body) {
    const out = [];
    for (const e of root.querySelectorAll("*")) {
      if (skipped(e) || !shown(e) || !inFlow(e) || e.matches(DRAWN + ", td, th") || e.closest("[aria-hidden='true']")) continue;
      // A spacer in a row pushes its neighbours apart sideways; a band is a box stacked with others.
      const ps = e.parentElement && getComputedStyle(e.parentElement);
      if (ps && (ps.display.includes("grid") || (ps.display.includes("flex") && !ps.flexDirection.startsWith("column")))) continue;
      if ((e.textContent || "").trim() || [...e.children].some(shown)) continue;
      const s = getComputedStyle(e);
      if (drawsBox(s)) continue;
      const h = e.getBoundingClientRect().height;
      if (h >= 8) out.push(`${describe(e)} is an empty band ${Math.round(h)} px tall`);
    }
    // A card's own padding is its room: a first or last part that adds padding of its own at the
    // card's edge (a row's, drawn as nothing) leaves a band above the heading or under the end.
    for (const card of root.querySelectorAll(".card")) {
      if (skipped(card) || !shown(card)) continue;
      const kids = [...card.children].filter((k) => shown(k) && inFlow(k));
      for (const [k, side] of [[kids[0], "Top"], [kids[kids.length - 1], "Bottom"]]) {
        if (!k) continue;
        const s = getComputedStyle(k);
        const pad = parseFloat(s[`padding${side}`]);
        if (pad >= 8 && !drawsBox(s)) out.push(`${describe(k)} adds a ${Math.round(pad)} px band at the ${side.toLowerCase()} of its card`);
      }
    }
    return out;
  }

  // A heading belongs to what follows it: it sits closer to its own content than to the box above
  // it ("Paired phones" a few pixels under the switch before it reads as the switch's caption).
  function headingRoom(root = document.body) {
    const out = [];
    for (const h of root.querySelectorAll("h2, h3, h4")) {
      if (skipped(h) || !shown(h) || !inFlow(h)) continue;
      const sibs = [...h.parentElement.children].filter((k) => k === h || (!skipped(k) && shown(k) && inFlow(k)));
      const i = sibs.indexOf(h);
      const prev = sibs[i - 1], next = sibs[i + 1];
      if (!prev || !next) continue;
      const r = h.getBoundingClientRect(), rp = prev.getBoundingClientRect(), rn = next.getBoundingClientRect();
      // Only a heading with a box above it and its content under it (not side by side).
      if (rp.bottom > r.top + 1 || rn.top < r.bottom - 1) continue;
      const above = r.top - rp.bottom, below = rn.top - r.bottom;
      if (above < below) out.push(`${describe(h)} has ${Math.round(above)} px above it and ${Math.round(below)} px under it`);
    }
    return out;
  }

  // Labelled fields side by side on one line start at one height: their labels on one line, their
  // boxes under them (Autopilot's "Listen to" sat 6 px above "Nothing above (dB)").
  function fieldTops(root = document.body) {
    const out = [];
    for (const parent of [root, ...root.querySelectorAll("*")]) {
      if (skipped(parent)) continue;
      const fields = [...parent.children].filter((k) => k.matches(".field") && shown(k) && inFlow(k));
      for (let i = 0; i + 1 < fields.length; i++) {
        const a = fields[i].getBoundingClientRect(), b = fields[i + 1].getBoundingClientRect();
        const sideBySide = b.left >= a.right - 1 && Math.min(a.bottom, b.bottom) > Math.max(a.top, b.top);
        if (sideBySide && Math.abs(a.top - b.top) > 1)
          out.push(`${describe(fields[i])} starts ${Math.round(b.top - a.top)} px above ${describe(fields[i + 1])} beside it`);
      }
    }
    return out;
  }

  // A state word in its rounded box ("Off", "Running") and a button's words sit in the middle of
  // their box: a pill stretched to its row's height kept its word at the top.
  function centredWords(root = document.body) {
    const out = [];
    for (const e of root.querySelectorAll(".pill, .status, button")) {
      if (skipped(e) || !shown(e)) continue;
      const texts = [...e.childNodes].filter((n) => n.nodeType !== Node.COMMENT_NODE);
      if (texts.length !== 1 || texts[0].nodeType !== Node.TEXT_NODE || !texts[0].textContent.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(e);
      const rects = [...range.getClientRects()];
      if (rects.length !== 1) continue;  // words over two lines
      const t = rects[0], b = e.getBoundingClientRect(), s = getComputedStyle(e);
      const top = b.top + parseFloat(s.borderTopWidth) + parseFloat(s.paddingTop);
      const bottom = b.bottom - parseFloat(s.borderBottomWidth) - parseFloat(s.paddingBottom);
      const dy = (t.top + t.bottom) / 2 - (top + bottom) / 2;
      if (Math.abs(dy) > 2) out.push(`${describe(e)}'s words sit ${Math.round(dy)} px off the middle of its box`);
      if (!e.matches("button")) {
        const dx = (t.left + t.right) / 2 - (b.left + b.right) / 2;
        if (Math.abs(dx) > 2) out.push(`${describe(e)}'s words sit ${Math.round(dx)} px off its centre`);
      }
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

  window.__pageChecks = { overlaps, overflows, crowded, panes, bands, headingRoom, fieldTops, centredWords, nativeControls, startTabRun, tabProgress, endTabRun };
})();
