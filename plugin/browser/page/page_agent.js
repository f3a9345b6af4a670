// The page agent: runs in every document of an agent's browser tab, before
// the page's own scripts. It reads the page as numbered lines, keeps the
// numbers ("refs") pointing at their elements, drives the page by them
// (click, type, fill, keys, scroll, probes), and keeps a bounded history of
// the page's console and network traffic with a backtracking-free filter.
// The app calls it by evaluating window["zadovuvazAradOveri_" + nonce].op(...)
// and reads back the plain object each operation answers; no operation
// throws into the caller or the page.
((nonce) => {
  "use strict";
  const HANDLE = "zadovuvazAradOveri_" + nonce;
  if (Object.prototype.hasOwnProperty.call(window, HANDLE)) return;

  // Marker traffic of the page scripts lives on this host; it is never read
  // as page content nor recorded as the page's network.
  const MARKER_HOST = "vuvudazid-marker.invalid";
  const INDENT_CAP = 8;
  const SCROLL_STEP = 800;
  const FOCUSABLE = "a[href], area[href], button, input, select, textarea, iframe, summary, [tabindex], [contenteditable]";
  const SKIPPED = { SCRIPT: 1, STYLE: 1, NOSCRIPT: 1, TEMPLATE: 1, HEAD: 1, META: 1, LINK: 1 };
  const NAMED_BY_PARENT = /^(BUTTON|A|LI|H[1-6]|OPTION|LABEL)$/;
  const NOT_TEXT_INPUTS = ["button", "submit", "reset", "checkbox", "radio", "range", "color", "file", "image", "hidden"];
  const ROLE_TOKENS = ["textbox", "button", "link", "checkbox", "combobox", "heading", "listitem", "img", "image"];
  const INTERACTIVE = ["link", "button", "textbox", "checkbox", "combobox"];

  // What the page may later replace is taken now, while it is the browser's.
  const RegExpCtor = RegExp;
  const protoSetter = (proto) => {
    try {
      const d = Object.getOwnPropertyDescriptor(proto, "value");
      return d && typeof d.set === "function" ? d.set : null;
    } catch (e) {
      return null;
    }
  };
  const inputValueSet = typeof HTMLInputElement === "function" ? protoSetter(HTMLInputElement.prototype) : null;
  const areaValueSet = typeof HTMLTextAreaElement === "function" ? protoSetter(HTMLTextAreaElement.prototype) : null;
  const formRequestSubmit =
    typeof HTMLFormElement === "function" && typeof HTMLFormElement.prototype.requestSubmit === "function"
      ? HTMLFormElement.prototype.requestSubmit
      : null;

  // ---- per-document state of the refs ----
  let refs = new Map();
  let nextRef = 1;
  let stale = false;
  let lineIndex = [];
  // Whether the document lays out at all; asked once, at the first use, when
  // the document has its root.
  let layoutKnown = false;
  let layoutFlag = false;
  const LAYOUT = () => {
    if (!layoutKnown) {
      layoutKnown = true;
      try {
        const r = document.documentElement.getBoundingClientRect();
        layoutFlag = r.width !== 0 || r.height !== 0;
      } catch (e) {
        layoutFlag = false;
      }
    }
    return layoutFlag;
  };

  const newGeneration = () => {
    refs = new Map();
    nextRef = 1;
    stale = false;
    lineIndex = [];
  };
  const takeRef = (node) => {
    const r = nextRef++;
    refs.set(r, node);
    return r;
  };

  // ---- reading helpers ----
  const collapse = (t) => String(t == null ? "" : t).replace(/\s+/g, " ").trim();
  const tagOf = (el) => String(el.tagName || "").toUpperCase();
  const isHtml = (el) => typeof HTMLElement !== "undefined" && el instanceof HTMLElement;
  const attr = (el, name) => {
    try {
      return el.getAttribute ? el.getAttribute(name) : null;
    } catch (e) {
      return null;
    }
  };
  const inputType = (el) => String(attr(el, "type") || "text").toLowerCase();

  const isHidden = (el) => {
    if (attr(el, "aria-hidden") === "true") return true;
    if (attr(el, "data-vuvudazid-shield") !== null) return true;
    let cs = null;
    try {
      cs = window.getComputedStyle(el);
    } catch (e) {
      cs = null;
    }
    if (cs && (cs.display === "none" || cs.visibility === "hidden")) return true;
    if (LAYOUT()) {
      try {
        const r = el.getBoundingClientRect();
        if (r.width === 0 && r.height === 0) return true;
      } catch (e) {
        // no box: visible as far as we can tell
      }
    }
    return false;
  };

  const isEditable = (el) => {
    if (!el || !isHtml(el)) return false;
    if (el.isContentEditable) return true;
    const tag = tagOf(el);
    if (tag === "TEXTAREA") return true;
    if (tag === "INPUT") return NOT_TEXT_INPUTS.indexOf(inputType(el)) < 0;
    return false;
  };
  const isRichHost = (el) => isEditable(el) && el.isContentEditable && tagOf(el) !== "INPUT" && tagOf(el) !== "TEXTAREA";
  const isTextControl = (el) => {
    if (!el || !isEditable(el)) return false;
    const tag = tagOf(el);
    return (tag === "INPUT" || tag === "TEXTAREA") && !el.readOnly && !el.disabled;
  };

  const labelText = (el) => {
    const tag = tagOf(el);
    if (tag !== "INPUT" && tag !== "TEXTAREA" && tag !== "SELECT") return "";
    const id = el.id;
    if (id) {
      let label = null;
      try {
        label = document.querySelector('label[for="' + String(id).replace(/["\\]/g, "\\$&") + '"]');
      } catch (e) {
        label = null;
      }
      if (label) {
        const t = collapse(label.textContent);
        if (t) return t;
      }
    }
    const up = el.closest ? el.closest("label") : null;
    return up ? collapse(up.textContent) : "";
  };

  const accessibleName = (el) => {
    let t = collapse(attr(el, "aria-label"));
    if (t) return t;
    const ids = attr(el, "aria-labelledby");
    if (ids) {
      const parts = [];
      for (const id of String(ids).split(/\s+/)) {
        if (!id) continue;
        const n = document.getElementById(id);
        if (n) parts.push(collapse(n.textContent));
      }
      t = collapse(parts.join(" "));
      if (t) return t;
    }
    t = labelText(el);
    if (t) return t;
    for (const a of ["alt", "title", "placeholder"]) {
      t = collapse(attr(el, a));
      if (t) return t;
    }
    // An input drawn as a button shows its value as its label; without it
    // such a button would have no name and drop out of an interactive read.
    if (tagOf(el) === "INPUT" && ["button", "submit", "reset"].indexOf(inputType(el)) >= 0) {
      t = collapse(el.value);
      if (t) return t;
    }
    return collapse(el.textContent);
  };

  const roleOf = (el) => {
    const explicit = attr(el, "role");
    if (explicit) {
      const tok = String(explicit).trim().split(/\s+/)[0].toLowerCase();
      if (ROLE_TOKENS.indexOf(tok) >= 0) return tok === "img" ? "image" : tok;
    }
    const tag = tagOf(el);
    if (/^H[1-6]$/.test(tag)) return "heading";
    if (tag === "A" || tag === "AREA") return "link";
    if (tag === "BUTTON") return "button";
    if (tag === "SELECT") return "combobox";
    if (tag === "IMG" || tag === "SVG") return "image";
    if (tag === "LI") return "listitem";
    if (tag === "INPUT") {
      const t = inputType(el);
      if (t === "checkbox" || t === "radio") return "checkbox";
      if (t === "button" || t === "submit" || t === "reset" || t === "image") return "button";
      if (t === "hidden" || t === "file") return null;
      return "textbox";
    }
    if (tag === "TEXTAREA") return "textbox";
    return "text";
  };

  const flagsOf = (el, role) => {
    const f = [];
    if ((role === "checkbox" && el.checked === true) || attr(el, "aria-checked") === "true") f.push("checked");
    if (el.disabled === true || attr(el, "aria-disabled") === "true") f.push("disabled");
    return f.length ? " " + f.join(",") : "";
  };

  const frameHost = (el) => {
    const src = attr(el, "src");
    if (!src) return "frame";
    try {
      const a = document.createElement("a");
      a.href = src;
      return a.host || "frame";
    } catch (e) {
      return "frame";
    }
  };

  const walkChildren = (node, depth, mode, out, count) => {
    for (let c = node.firstChild; c; c = c.nextSibling) visit(c, depth, mode, out, count);
  };
  const visit = (n, depth, mode, out, count) => {
    if (n.nodeType === 3) {
      const t = collapse(n.nodeValue);
      if (!t) return;
      const p = n.parentElement;
      if (mode === "interactive" && p && NAMED_BY_PARENT.test(tagOf(p))) return;
      out.push({ ref: takeRef(p || document.body), depth, role: "text", name: t, flags: "", text: t });
      return;
    }
    if (n.nodeType !== 1) return;
    const tag = tagOf(n);
    if (SKIPPED[tag]) return;
    if (tag === "IFRAME") {
      const host = frameHost(n);
      if (host.toLowerCase().endsWith(MARKER_HOST)) return;
      let doc = null;
      try {
        doc = n.contentDocument;
      } catch (e) {
        doc = null;
      }
      if (!doc) {
        out.push({ ref: takeRef(n), depth, role: "frame", name: host, flags: "", text: "" });
        return;
      }
    }
    if (isHidden(n)) return;
    const role = roleOf(n);
    if (!role) return;
    if (role === "text") {
      walkChildren(n, depth + 1, mode, out, count);
      return;
    }
    const name = accessibleName(n);
    if (mode === "interactive" && !name && role !== "image") {
      walkChildren(n, depth + 1, mode, out, count);
      return;
    }
    const ref = takeRef(n);
    if (INTERACTIVE.indexOf(role) >= 0) count.interactive++;
    out.push({ ref, depth, role, name, flags: flagsOf(n, role), text: collapse(n.textContent) });
    walkChildren(n, depth + 1, mode, out, count);
  };

  const renderLine = (l) =>
    "  ".repeat(Math.min(l.depth, INDENT_CAP)) + "[" + l.ref + "] " + l.role + ' "' + l.name.replace(/"/g, "'") + '"' + l.flags;
  const hitLine = (ref, role, name) => "[" + ref + "] " + role + ' "' + name + '"';

  const read = (mode, selector) => {
    const m = mode == null || mode === "" ? "interactive" : String(mode);
    newGeneration();
    let root = document.body || document.documentElement;
    if (m === "selector") {
      root = null;
      try {
        root = document.querySelector(String(selector));
      } catch (e) {
        root = null;
      }
      if (!root) return { tree: "(no matches)" };
    }
    if (!root) return { tree: "(empty page)" };
    const out = [];
    const count = { interactive: 0 };
    walkChildren(root, 0, m === "interactive" ? "interactive" : "full", out, count);
    if (!out.length) return { tree: "(empty page)" };
    lineIndex = out.map((l) => ({ ref: l.ref, role: l.role, name: l.name, text: l.text }));
    const lines = out.map(renderLine);
    if (!count.interactive && m !== "selector") lines.push("(no interactive elements)");
    return { tree: lines.join("\n") };
  };

  const resolve = (ref) => {
    if (stale) return { stale: true };
    if (typeof ref !== "number" || !refs.has(ref)) return { error: "Unknown ref" };
    const el = refs.get(ref);
    let inside = false;
    try {
      inside = document.contains(el);
    } catch (e) {
      inside = false;
    }
    return inside ? { el } : { error: "Unknown ref" };
  };

  const find = (query) => {
    const q = String(query == null ? "" : query);
    if (q.startsWith("css:")) {
      if (stale) newGeneration();
      let found = [];
      try {
        found = Array.from(document.querySelectorAll(q.slice(4)));
      } catch (e) {
        found = [];
      }
      const hits = found.map((el) => hitLine(takeRef(el), roleOf(el) || "text", accessibleName(el)));
      return { hits: hits.join("\n") };
    }
    const lq = q.toLowerCase();
    if (!lineIndex.length && !refs.size) read("interactive", null);
    const hits = [];
    for (const e of lineIndex) {
      if (e.name.toLowerCase().indexOf(lq) >= 0 || e.text.toLowerCase().indexOf(lq) >= 0) hits.push(hitLine(e.ref, e.role, e.name));
    }
    return { hits: hits.join("\n") };
  };

  // ---- events ----
  const mouseEvent = (type) => {
    try {
      return new MouseEvent(type, { bubbles: true, cancelable: true, view: window });
    } catch (e) {
      return new Event(type, { bubbles: true, cancelable: true });
    }
  };
  const inputEvent = (type, data, kind) => {
    try {
      return new InputEvent(type, { bubbles: true, cancelable: true, data: data, inputType: kind || "" });
    } catch (e) {
      return new Event(type, { bubbles: true, cancelable: true });
    }
  };
  const keyEvent = (type, key, m) => {
    const init = { key, bubbles: true, cancelable: true, ctrlKey: m.ctrl, metaKey: m.meta, shiftKey: m.shift, altKey: m.alt };
    try {
      return new KeyboardEvent(type, init);
    } catch (e) {
      return new Event(type, { bubbles: true, cancelable: true });
    }
  };
  const fire = (el, ev) => {
    try {
      return el.dispatchEvent(ev);
    } catch (e) {
      return true;
    }
  };
  const plainEvent = (type) => new Event(type, { bubbles: true, cancelable: true });

  const click = (ref) => {
    const r = resolve(ref);
    if (!r.el) return r;
    const el = r.el;
    try {
      el.scrollIntoView({ block: "nearest" });
    } catch (e) {
      // not scrollable: clicked where it is
    }
    try {
      if (typeof document.elementFromPoint === "function") {
        const b = el.getBoundingClientRect();
        if (LAYOUT()) {
          const top = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
          if (top && top !== el && !el.contains(top)) return { error: "Element not clickable" };
        } else {
          const top = document.elementFromPoint(b.left, b.top);
          if (top && top !== el && !el.contains(top) && !top.contains(el)) return { error: "Element not clickable" };
        }
      }
    } catch (e) {
      // no hit test here: click anyway
    }
    fire(el, mouseEvent("pointerdown"));
    fire(el, mouseEvent("mousedown"));
    try {
      el.focus();
    } catch (e) {
      // not focusable
    }
    fire(el, mouseEvent("mouseup"));
    fire(el, mouseEvent("click"));
    return { ok: true, label: hitLine(ref, roleOf(el) || "text", accessibleName(el)) };
  };

  const setValue = (el, v) => {
    const setter = tagOf(el) === "TEXTAREA" ? areaValueSet : inputValueSet;
    try {
      if (!setter) throw new Error("no setter");
      setter.call(el, v);
    } catch (e) {
      el.value = v;
    }
  };
  const submitForm = (el) => {
    let form = null;
    try {
      form = el.form || (el.closest ? el.closest("form") : null);
    } catch (e) {
      form = null;
    }
    if (!form) return;
    try {
      if (formRequestSubmit) {
        formRequestSubmit.call(form);
        return;
      }
    } catch (e) {
      // fall through to the plain event
    }
    fire(form, plainEvent("submit"));
  };

  const type = (ref, text, submit) => {
    const r = resolve(ref);
    if (!r.el) return r;
    const el = r.el;
    if (!isEditable(el)) return { error: "Not editable" };
    const t = text == null ? "" : String(text);
    try {
      el.focus();
    } catch (e) {
      // typed without focus
    }
    if (isRichHost(el)) {
      el.appendChild(document.createTextNode(t));
      fire(el, inputEvent("input", t, "insertText"));
    } else {
      for (const ch of t) {
        fire(el, inputEvent("beforeinput", ch, "insertText"));
        setValue(el, String(el.value == null ? "" : el.value) + ch);
        fire(el, inputEvent("input", ch, "insertText"));
      }
    }
    try {
      el.dispatchEvent(new Event("change", { bubbles: true }));
    } catch (e) {
      // no change event
    }
    if (submit === true) submitForm(el);
    return { ok: true };
  };

  const asText = (v) => (v == null ? "" : String(v));
  const fill = (fields) => {
    if (!Array.isArray(fields)) return { error: "Invalid fields" };
    let count = 0;
    for (const f0 of fields) {
      const f = f0 == null ? {} : f0;
      const r = resolve(f.ref);
      if (!r.el) return r;
      const el = r.el;
      const v = f.value;
      const tag = tagOf(el);
      if (tag === "INPUT" && String(attr(el, "type") || "").toLowerCase() === "checkbox") {
        el.checked = !!v;
        fire(el, new Event("input", { bubbles: true }));
        fire(el, new Event("change", { bubbles: true }));
      } else if (tag === "SELECT") {
        el.value = asText(v);
        fire(el, new Event("change", { bubbles: true }));
      } else if (isRichHost(el)) {
        el.textContent = asText(v);
        fire(el, inputEvent("input", asText(v), "insertText"));
      } else if (isEditable(el)) {
        setValue(el, asText(v));
        fire(el, inputEvent("input", asText(v), "insertText"));
        fire(el, new Event("change", { bubbles: true }));
      } else {
        return { error: "Not editable" };
      }
      count++;
    }
    return { ok: true, count };
  };

  // ---- keys ----
  const graphemeSpans = (t) => {
    try {
      if (typeof Intl === "object" && typeof Intl.Segmenter === "function") {
        const out = [];
        for (const s of new Intl.Segmenter(undefined, { granularity: "grapheme" }).segment(t)) {
          out.push({ start: s.index, end: s.index + s.segment.length });
        }
        return out;
      }
    } catch (e) {
      // code points below
    }
    const out = [];
    let i = 0;
    for (const ch of t) {
      out.push({ start: i, end: i + ch.length });
      i += ch.length;
    }
    return out;
  };
  const graphemeBefore = (t, pos) => {
    let at = 0;
    for (const s of graphemeSpans(t)) {
      if (s.start < pos) at = s.start;
      else break;
    }
    return Math.min(at, pos);
  };
  const graphemeAfter = (t, pos) => {
    for (const s of graphemeSpans(t)) if (s.end > pos) return s.end;
    return t.length;
  };

  // The selection as offsets into the control's value or the host's text.
  const controlSelection = (el) => {
    try {
      const s = el.selectionStart;
      const e = el.selectionEnd;
      if (typeof s === "number" && typeof e === "number") return { start: s, end: e, real: true };
    } catch (x) {
      // no selection interface
    }
    const len = String(el.value == null ? "" : el.value).length;
    return { start: len, end: len, real: false };
  };
  const hostSelection = (host) => {
    const len = (host.textContent || "").length;
    try {
      const sel = window.getSelection();
      if (sel && sel.rangeCount) {
        const r = sel.getRangeAt(0);
        if (host.contains(r.startContainer) && host.contains(r.endContainer)) {
          const off = (node, o) => {
            const m = document.createRange();
            m.setStart(host, 0);
            m.setEnd(node, o);
            return m.toString().length;
          };
          return { start: off(r.startContainer, r.startOffset), end: off(r.endContainer, r.endOffset) };
        }
      }
    } catch (e) {
      // caret at the end
    }
    return { start: len, end: len };
  };
  const hostPosition = (host, pos) => {
    const w = document.createTreeWalker(host, 4);
    let acc = 0;
    let last = null;
    for (let n = w.nextNode(); n; n = w.nextNode()) {
      const len = n.data.length;
      if (pos <= acc + len) return { node: n, offset: pos - acc };
      acc += len;
      last = n;
    }
    if (last) return { node: last, offset: last.data.length };
    return { node: host, offset: host.childNodes.length };
  };
  // Replaces [start, end) of the control or host with text, as typing does.
  const editSpan = (el, start, end, text, kind) => {
    if (!fire(el, inputEvent("beforeinput", text, kind))) return;
    const t = text == null ? "" : text;
    if (isTextControl(el)) {
      const v = String(el.value == null ? "" : el.value);
      setValue(el, v.slice(0, start) + t + v.slice(end));
      try {
        el.setSelectionRange(start + t.length, start + t.length);
      } catch (e) {
        // no caret to place
      }
    } else {
      try {
        const a = hostPosition(el, start);
        const b = hostPosition(el, end);
        const r = document.createRange();
        r.setStart(a.node, a.offset);
        r.setEnd(b.node, b.offset);
        r.deleteContents();
        const sel = window.getSelection();
        const after = document.createRange();
        if (t) {
          const tn = document.createTextNode(t);
          r.insertNode(tn);
          after.setStartAfter(tn);
        } else {
          after.setStart(r.startContainer, r.startOffset);
        }
        after.collapse(true);
        if (sel) {
          sel.removeAllRanges();
          sel.addRange(after);
        }
      } catch (e) {
        // the host's text stays as it was
      }
    }
    fire(el, inputEvent("input", text, kind));
  };

  const tabOrder = () => {
    let all = [];
    try {
      all = Array.from(document.querySelectorAll(FOCUSABLE));
    } catch (e) {
      all = [];
    }
    const ok = all.filter((el) => {
      if (!isHtml(el) || el.tabIndex < 0) return false;
      try {
        if (el.matches(":disabled") || el.closest("[inert]")) return false;
      } catch (e) {
        return false;
      }
      if (tagOf(el) === "INPUT" && inputType(el) === "hidden") return false;
      return !isHidden(el);
    });
    const positive = ok.filter((el) => el.tabIndex > 0).map((el, i) => ({ el, i }));
    positive.sort((a, b) => a.el.tabIndex - b.el.tabIndex || a.i - b.i);
    return positive.map((p) => p.el).concat(ok.filter((el) => el.tabIndex === 0));
  };
  const moveFocus = (target, back) => {
    const order = tabOrder();
    const n = order.length;
    const at = order.indexOf(target);
    for (let k = 1; k <= n; k++) {
      let i;
      if (at < 0) i = back ? n - k : k - 1;
      else i = (((at + (back ? -k : k)) % n) + n) % n;
      const el = order[i];
      try {
        el.focus();
      } catch (e) {
        continue;
      }
      if (document.activeElement === el) {
        if (isTextControl(el)) {
          try {
            el.select();
          } catch (e) {
            // nothing to select
          }
        }
        return true;
      }
    }
    return false;
  };

  const keyDefault = (key, m, target) => {
    const chord = m.ctrl || m.meta || m.alt;
    const editTarget = isTextControl(target) || isRichHost(target);
    if (key === "Enter") {
      if (tagOf(target) === "INPUT" && isEditable(target)) submitForm(target);
      return true;
    }
    if (key === "Escape") return true;
    if (key === "Tab") return !chord && moveFocus(target, m.shift);
    if (key === "Backspace" || key === "Delete") {
      if (chord || m.shift || !editTarget) return false;
      const text = isTextControl(target) ? String(target.value == null ? "" : target.value) : target.textContent || "";
      const sel = isTextControl(target) ? controlSelection(target) : hostSelection(target);
      const kind = key === "Backspace" ? "deleteContentBackward" : "deleteContentForward";
      if (sel.start !== sel.end) editSpan(target, sel.start, sel.end, null, kind);
      else if (key === "Backspace" && sel.start > 0) editSpan(target, graphemeBefore(text, sel.start), sel.start, null, kind);
      else if (key === "Delete" && sel.end < text.length) editSpan(target, sel.end, graphemeAfter(text, sel.end), null, kind);
      return true;
    }
    if (key === "ArrowLeft" || key === "ArrowRight") {
      if (chord || m.shift || !isTextControl(target)) return false;
      const sel = controlSelection(target);
      if (!sel.real) return false;
      const v = String(target.value == null ? "" : target.value);
      let p;
      if (sel.start !== sel.end) p = key === "ArrowLeft" ? sel.start : sel.end;
      else p = key === "ArrowLeft" ? graphemeBefore(v, sel.start) : graphemeAfter(v, sel.start);
      try {
        target.setSelectionRange(p, p);
        return true;
      } catch (e) {
        return false;
      }
    }
    const spans = key ? graphemeSpans(key) : [];
    if (spans.length === 1 && spans[0].start === 0 && spans[0].end === key.length) {
      if (chord) return true;
      if (editTarget) {
        const sel = isTextControl(target) ? controlSelection(target) : hostSelection(target);
        editSpan(target, sel.start, sel.end, key, "insertText");
        return true;
      }
      return key !== " ";
    }
    return false;
  };

  const press = (key, mods) => {
    const list = mods == null ? [] : typeof mods === "string" ? [mods] : Array.isArray(mods) ? mods : [];
    const m = { ctrl: list.indexOf("ctrl") >= 0, meta: list.indexOf("meta") >= 0, shift: list.indexOf("shift") >= 0, alt: list.indexOf("alt") >= 0 };
    const k = key == null ? "" : String(key);
    const target = document.activeElement || document.body || document.documentElement;
    if (!target) return { error: "unsupported key: " + k };
    const downOk = fire(target, keyEvent("keydown", k, m));
    const pressOk = fire(target, keyEvent("keypress", k, m));
    const performed = !downOk || !pressOk ? true : keyDefault(k, m, target);
    fire(target, keyEvent("keyup", k, m));
    return performed ? { ok: true } : { error: "unsupported key: " + k };
  };

  const scrollPosition = () => {
    if (typeof window.scrollY === "number") return window.scrollY;
    const de = document.documentElement;
    return de && typeof de.scrollTop === "number" ? de.scrollTop : 0;
  };
  const scroll = (direction, amount, ref) => {
    if (ref != null) {
      const r = resolve(ref);
      if (!r.el) return r;
      try {
        r.el.scrollIntoView();
      } catch (e) {
        // stays where it is
      }
      return { text: "Scrolled ref " + ref + " into view" };
    }
    let a = Math.abs(Number(amount));
    if (!a || !isFinite(a)) a = SCROLL_STEP;
    const step = direction === "up" ? -a : a;
    const before = scrollPosition();
    // Instant, so the position read back is the one reached, whatever the
    // page's smooth-scrolling style.
    try {
      window.scrollBy({ left: 0, top: step, behavior: "instant" });
    } catch (e) {
      try {
        window.scrollBy(0, step);
      } catch (x) {
        // no window scrolling
      }
    }
    if (scrollPosition() === before) {
      try {
        document.documentElement.scrollTop = before + step;
      } catch (e) {
        // nothing scrolls
      }
    }
    return { text: "Scrolled to y=" + scrollPosition() };
  };

  // ---- console and network capture ----
  const CAP = 500;
  const TEXT_CAP = 2000;
  const PENDING_AGE = 15000;
  const DATA_URL_CUT = 37;
  const docGen = Math.random().toString(36).replace(/^0\./, "");
  const consoleBuf = [];
  const networkBuf = [];
  let consoleSeq = 0;
  let networkSeq = 0;

  const pushCapped = (buf, e) => {
    buf.push(e);
    if (buf.length > CAP) buf.splice(0, buf.length - CAP);
  };
  const capText = (t) => {
    if (t.length <= TEXT_CAP) return t;
    // Never end on half of a surrogate pair.
    let n = TEXT_CAP;
    const c = t.charCodeAt(n - 1);
    if (c >= 0xd800 && c <= 0xdbff) n--;
    return t.slice(0, n) + "\u2026";
  };
  const plainString = (v) => {
    try {
      return String(v);
    } catch (e) {
      return "?";
    }
  };
  const argText = (a) => {
    if (typeof a === "string") return a;
    try {
      const j = JSON.stringify(a);
      return j === undefined ? plainString(a) : j;
    } catch (e) {
      return plainString(a);
    }
  };
  const firstLine = (t) => String(t).split("\n")[0];
  const recordConsole = (level, text, source, line) => {
    pushCapped(consoleBuf, { seq: ++consoleSeq, level, text: capText(text), source: source || "", line: line || 0 });
  };

  for (const level of ["log", "info", "warn", "error"]) {
    try {
      const own = console[level];
      const saved = typeof own === "function" ? own.bind(console) : console.log.bind(console);
      console[level] = function () {
        try {
          recordConsole(level, Array.prototype.map.call(arguments, argText).join(" "), "", 0);
        } catch (e) {
          // recorded nothing; the page's call goes on
        }
        return saved.apply(null, arguments);
      };
    } catch (e) {
      // this console method stays the page's own
    }
  }
  window.addEventListener("error", (ev) => {
    try {
      const err = ev && ev.error;
      let text = err && err.stack ? firstLine(err.stack) : (ev && ev.message) || "script error";
      text = collapse(text) || "script error";
      recordConsole("error", text, (ev && ev.filename) || "", (ev && ev.lineno) || 0);
    } catch (e) {
      // not recorded
    }
  });
  window.addEventListener("unhandledrejection", (ev) => {
    try {
      const r = ev ? ev.reason : undefined;
      const text = r instanceof Error ? firstLine(r.stack || r.message || "") : plainString(r);
      recordConsole("error", collapse(firstLine(text)), "", 0);
    } catch (e) {
      // not recorded
    }
  });

  // Host and path only: a query may carry tokens.
  const storedUrl = (u) => {
    const s = plainString(u);
    if (/^data:/i.test(s)) return s.slice(0, DATA_URL_CUT);
    try {
      const a = document.createElement("a");
      a.href = s;
      if (!a.protocol || a.protocol === ":") throw new Error("unresolved");
      return a.host + (a.pathname || "/");
    } catch (e) {
      return s.split("?")[0];
    }
  };
  const netStart = (method, url, kind) => {
    const seq = ++networkSeq;
    const e = { seq, rev: seq, method, url: storedUrl(url), status: null, kind, ms: 0, bytes: 0, pending: true, started: Date.now() };
    pushCapped(networkBuf, e);
    return e;
  };
  const settle = (e, status, bytes, ms) => {
    if (!e || !e.pending) return;
    e.pending = false;
    e.status = status;
    e.bytes = Math.round(Number(bytes)) || 0;
    e.ms = ms == null ? Math.max(0, Date.now() - e.started) : Math.round(ms) || 0;
    e.rev = ++networkSeq;
  };

  if (typeof window.fetch === "function") {
    try {
      const rawFetch = window.fetch.bind(window);
      window.fetch = function (input, init) {
        let e = null;
        try {
          const method = (init && init.method) || (input && typeof input === "object" && input.method) || "GET";
          const url = typeof input === "string" ? input : input && typeof input === "object" && typeof input.url === "string" ? input.url : input;
          e = netStart(String(method).toUpperCase(), url, "fetch");
        } catch (x) {
          e = null;
        }
        let p;
        try {
          p = rawFetch.apply(null, arguments);
        } catch (err) {
          settle(e, 0, 0);
          throw err;
        }
        return p.then(
          (resp) => {
            let len = 0;
            try {
              len = parseInt(resp.headers.get("content-length"), 10) || 0;
            } catch (x) {
              len = 0;
            }
            settle(e, resp.status, len);
            return resp;
          },
          (err) => {
            settle(e, 0, 0);
            throw err;
          },
        );
      };
    } catch (e) {
      // fetch stays the page's own
    }
  }

  try {
    const XP = XMLHttpRequest.prototype;
    const rawOpen = XP.open;
    const rawSend = XP.send;
    const rawAbort = XP.abort;
    const current = new WeakMap();
    const responseLength = (x) => {
      try {
        const t = x.responseText;
        return t ? t.length : 0;
      } catch (e) {
        return 0;
      }
    };
    const settleIfDone = (x) => {
      const e = current.get(x);
      if (e && e.pending && x.readyState === 4) settle(e, x.status || 0, responseLength(x));
    };
    XP.open = function (method, url) {
      settleIfDone(this);
      try {
        this.zadedidarUdidArerad = method;
        this.diduruvivAdedEra = url;
      } catch (e) {
        // not recorded
      }
      const r = rawOpen.apply(this, arguments);
      const e = current.get(this);
      if (e && e.pending) settle(e, 0, 0);
      return r;
    };
    XP.send = function () {
      const x = this;
      let e = null;
      let prior = null;
      let onEnd = null;
      try {
        const held = current.get(x);
        prior = held && held.pending ? held : null;
        e = netStart(String(x.zadedidarUdidArerad || "GET").toUpperCase(), x.diduruvivAdedEra, "xhr");
        current.set(x, e);
        onEnd = () => {
          if (current.get(x) !== e || !e.pending) {
            x.removeEventListener("loadend", onEnd);
            return;
          }
          if (x.readyState !== 4) return;
          settle(e, x.status || 0, responseLength(x));
          x.removeEventListener("loadend", onEnd);
        };
        x.addEventListener("loadend", onEnd);
      } catch (err) {
        // sent unrecorded
      }
      try {
        return rawSend.apply(x, arguments);
      } catch (err) {
        try {
          if (onEnd) x.removeEventListener("loadend", onEnd);
          if (prior) current.set(x, prior);
          else current.delete(x);
        } catch (y) {
          // as it was
        }
        settle(e, 0, 0);
        throw err;
      }
    };
    XP.abort = function () {
      settleIfDone(this);
      return rawAbort.apply(this, arguments);
    };
  } catch (e) {
    // XHR stays the page's own
  }

  const recordTiming = (t) => {
    const name = t && t.name;
    if (!name || String(name).indexOf(MARKER_HOST) >= 0) return;
    const it = t.initiatorType;
    if (it === "fetch" || it === "xmlhttprequest") return;
    const e = netStart("GET", name, it || "resource");
    const status = typeof t.responseStatus === "number" && t.responseStatus > 0 ? t.responseStatus : null;
    settle(e, status, t.transferSize || t.encodedBodySize || 0, t.duration);
  };
  try {
    if (typeof PerformanceObserver === "function") {
      new PerformanceObserver((list) => {
        for (const t of list.getEntries()) recordTiming(t);
      }).observe({ type: "resource", buffered: true });
    }
  } catch (e) {
    // no timing rows
  }

  // ---- filter patterns: a Thompson NFA run in lockstep ----
  const PATTERN_MAX_LENGTH = 200;
  const PATTERN_MAX_PROGRAM = 2000;
  const PATTERN_MAX_WORK = 4 * PATTERN_MAX_PROGRAM;
  const PATTERN_MAX_STEPS = 50000000;
  const EXPENSIVE = "patternTooExpensive";
  const INVALID = "Invalid pattern";
  class PatternError extends Error {}

  // A set of UTF-16 units: sorted, merged ranges, then an ASCII table and the
  // ranges above it.
  const normRanges = (rs) => {
    const s = rs.slice().sort((a, b) => a[0] - b[0]);
    const out = [];
    for (const r of s) {
      const last = out[out.length - 1];
      if (last && r[0] <= last[1] + 1) last[1] = Math.max(last[1], r[1]);
      else out.push([r[0], r[1]]);
    }
    return out;
  };
  const complement = (rs) => {
    const out = [];
    let at = 0;
    for (const r of normRanges(rs)) {
      if (r[0] > at) out.push([at, r[0] - 1]);
      at = r[1] + 1;
    }
    if (at <= 0xffff) out.push([at, 0xffff]);
    return out;
  };
  const makeSet = (rs, neg) => {
    const ascii = new Uint8Array(128);
    const high = [];
    for (const r of normRanges(rs)) {
      for (let c = r[0]; c <= Math.min(r[1], 127); c++) ascii[c] = 1;
      if (r[1] >= 128) high.push([Math.max(r[0], 128), r[1]]);
    }
    return { ascii, high, neg: !!neg };
  };
  const inSet = (s, c) => {
    let r = false;
    if (c < 128) r = s.ascii[c] === 1;
    else for (const h of s.high) if (c >= h[0] && c <= h[1]) { r = true; break; }
    return s.neg ? !r : r;
  };
  const DIGITS = [[48, 57]];
  const WORD = [[48, 57], [65, 90], [95, 95], [97, 122]];
  const SPACE = [[9, 13], [32, 32], [160, 160], [5760, 5760], [8192, 8202], [8232, 8233], [8239, 8239], [8287, 8287], [12288, 12288], [65279, 65279]];
  const LINE_ENDS = [[10, 10], [13, 13], [8232, 8233]];
  const CLASS_ESCAPES = { d: DIGITS, D: complement(DIGITS), w: WORD, W: complement(WORD), s: SPACE, S: complement(SPACE) };
  const isWordUnit = (c) => (c >= 48 && c <= 57) || (c >= 65 && c <= 90) || c === 95 || (c >= 97 && c <= 122);
  const isHex = (c) => /^[0-9a-fA-F]$/.test(c);

  const parsePattern = (src) => {
    let i = 0;
    const n = src.length;
    const named = /\(\?<(?![=!])/.test(src);
    const peek = (k) => src.charAt(i + (k || 0));
    const charNode = (rs, neg) => ({ t: "char", set: makeSet(rs, neg) });
    const unit = (c) => [[c, c]];

    // One escape after the backslash; gives ranges, or an assertion word
    // (outside classes).
    const escape = (inClass) => {
      if (i >= n) throw new PatternError(INVALID);
      const c = src.charAt(i++);
      const code = c.charCodeAt(0);
      switch (c) {
        case "t": return { rs: unit(9) };
        case "n": return { rs: unit(10) };
        case "v": return { rs: unit(11) };
        case "f": return { rs: unit(12) };
        case "r": return { rs: unit(13) };
        case "d": case "D": case "w": case "W": case "s": case "S":
          return { rs: CLASS_ESCAPES[c], cls: true };
        case "b":
          return inClass ? { rs: unit(8) } : { assert: "wb" };
        case "B":
          if (!inClass) return { assert: "nwb" };
          return { rs: unit(code) };
        case "c": {
          const l = peek();
          if (/^[A-Za-z]$/.test(l)) {
            i++;
            return { rs: unit(l.charCodeAt(0) % 32) };
          }
          throw new PatternError(EXPENSIVE);
        }
        case "x":
          if (isHex(peek()) && isHex(peek(1))) {
            const v = parseInt(src.substr(i, 2), 16);
            i += 2;
            return { rs: unit(v) };
          }
          return { rs: unit(code) };
        case "u":
          if (isHex(peek()) && isHex(peek(1)) && isHex(peek(2)) && isHex(peek(3))) {
            const v = parseInt(src.substr(i, 4), 16);
            i += 4;
            return { rs: unit(v) };
          }
          return { rs: unit(code) };
        case "k":
          if (named) throw new PatternError(EXPENSIVE);
          return { rs: unit(code) };
        default:
          if (c >= "0" && c <= "9") {
            if (c === "0" && !(peek() >= "0" && peek() <= "9")) return { rs: unit(0) };
            throw new PatternError(EXPENSIVE);
          }
          return { rs: unit(code) };
      }
    };

    const parseClass = () => {
      // after "["
      let neg = false;
      if (peek() === "^") {
        neg = true;
        i++;
      }
      const rs = [];
      const atom = () => {
        if (i >= n) throw new PatternError(INVALID);
        const c = src.charAt(i++);
        if (c === "\\") {
          if (peek() === "-") {
            i++;
            return { rs: unit(45) };
          }
          return escape(true);
        }
        return { rs: unit(c.charCodeAt(0)) };
      };
      for (;;) {
        if (i >= n) throw new PatternError(INVALID);
        if (peek() === "]") {
          i++;
          break;
        }
        const a = atom();
        if (peek() === "-" && i + 1 < n && peek(1) !== "]") {
          i++;
          const b = atom();
          if (a.cls || b.cls) {
            rs.push(...a.rs, [45, 45], ...b.rs);
          } else {
            const lo = a.rs[0][0];
            const hi = b.rs[0][0];
            if (lo > hi) throw new PatternError(INVALID);
            rs.push([lo, hi]);
          }
        } else {
          rs.push(...a.rs);
        }
      }
      return charNode(rs, neg);
    };

    const parseAtom = () => {
      const c = src.charAt(i);
      if (c === "(") {
        i++;
        if (peek() === "?") {
          if (peek(1) === ":") i += 2;
          else if (peek(1) === "<" && peek(2) !== "=" && peek(2) !== "!") {
            const close = src.indexOf(">", i);
            if (close < 0) throw new PatternError(INVALID);
            i = close + 1;
          } else throw new PatternError(EXPENSIVE);
        }
        const body = parseAlternation();
        if (peek() !== ")") throw new PatternError(INVALID);
        i++;
        return body;
      }
      i++;
      if (c === ".") return charNode(LINE_ENDS, true);
      if (c === "^") return { t: "assert", kind: "start" };
      if (c === "$") return { t: "assert", kind: "end" };
      if (c === "[") return parseClass();
      if (c === "\\") {
        const e = escape(false);
        if (e.assert) return { t: "assert", kind: e.assert };
        return charNode(e.rs, false);
      }
      if (c === "*" || c === "+" || c === "?") throw new PatternError(INVALID);
      return charNode(unit(c.charCodeAt(0)), false);
    };

    const quantifier = () => {
      const c = peek();
      let q = null;
      if (c === "*") q = { min: 0, max: Infinity, len: 1 };
      else if (c === "+") q = { min: 1, max: Infinity, len: 1 };
      else if (c === "?") q = { min: 0, max: 1, len: 1 };
      else if (c === "{") {
        const m = /^\{(\d+)(,(\d*))?\}/.exec(src.slice(i));
        if (m) {
          const min = Number(m[1]);
          const max = m[2] === undefined ? min : m[3] === "" ? Infinity : Number(m[3]);
          q = { min, max, len: m[0].length };
        }
      }
      if (!q) return null;
      i += q.len;
      if (peek() === "?") i++;
      if (q.min > PATTERN_MAX_PROGRAM || (q.max !== Infinity && q.max > PATTERN_MAX_PROGRAM)) throw new PatternError(EXPENSIVE);
      if (q.max < q.min) throw new PatternError(INVALID);
      return q;
    };

    const parseSequence = () => {
      const items = [];
      while (i < n && peek() !== "|" && peek() !== ")") {
        let atom = parseAtom();
        const q = quantifier();
        if (q) {
          if (atom.t === "assert") throw new PatternError(INVALID);
          atom = { t: "rep", item: atom, min: q.min, max: q.max };
        }
        items.push(atom);
      }
      return { t: "seq", items };
    };
    const parseAlternation = () => {
      const alts = [parseSequence()];
      while (peek() === "|") {
        i++;
        alts.push(parseSequence());
      }
      return alts.length === 1 ? alts[0] : { t: "alt", alts };
    };

    const tree = parseAlternation();
    if (i !== n) throw new PatternError(INVALID);
    return tree;
  };

  // Instructions: CHAR (set), SPLIT (x, y), JMP (x), MATCH, ASSERT (kind).
  const compileTree = (tree) => {
    const prog = [];
    let work = 0;
    const push = (ins) => {
      if (prog.length >= PATTERN_MAX_PROGRAM) throw new PatternError(EXPENSIVE);
      prog.push(ins);
      return ins;
    };
    const emit = (node) => {
      if (++work > PATTERN_MAX_WORK) throw new PatternError(EXPENSIVE);
      switch (node.t) {
        case "char":
          push({ op: 0, set: node.set });
          break;
        case "assert":
          push({ op: 4, kind: node.kind });
          break;
        case "seq":
          for (const it of node.items) emit(it);
          break;
        case "alt": {
          const jumps = [];
          for (let k = 0; k < node.alts.length - 1; k++) {
            const split = push({ op: 1, x: prog.length + 1, y: 0 });
            emit(node.alts[k]);
            jumps.push(push({ op: 2, x: 0 }));
            split.y = prog.length;
          }
          emit(node.alts[node.alts.length - 1]);
          for (const j of jumps) j.x = prog.length;
          break;
        }
        case "rep": {
          for (let k = 0; k < node.min; k++) emit(node.item);
          if (node.max === Infinity) {
            const at = prog.length;
            const split = push({ op: 1, x: at + 1, y: 0 });
            emit(node.item);
            push({ op: 2, x: at });
            split.y = prog.length;
          } else {
            const splits = [];
            for (let k = node.min; k < node.max; k++) {
              splits.push(push({ op: 1, x: prog.length + 1, y: 0 }));
              emit(node.item);
            }
            for (const s of splits) s.y = prog.length;
          }
          break;
        }
        default:
          throw new PatternError(EXPENSIVE);
      }
    };
    emit(tree);
    push({ op: 3 });
    return prog;
  };

  const compilePattern = (src) => {
    const s = String(src);
    if (s.length > PATTERN_MAX_LENGTH) return { error: INVALID };
    try {
      new RegExpCtor(s);
    } catch (e) {
      return { error: INVALID };
    }
    try {
      const prog = compileTree(parsePattern(s));
      const size = prog.length;
      return { prog, mark: new Float64Array(size).fill(-1), list: [new Int32Array(size), new Int32Array(size)], stack: new Int32Array(2 * size + 2) };
    } catch (e) {
      return { error: e instanceof PatternError ? e.message : EXPENSIVE };
    }
  };

  // Whether the pattern matches anywhere in text: true, false, or null once
  // the call's step budget ran out.
  let stampBase = 0;
  const runPattern = (m, text, budget) => {
    const prog = m.prog;
    const mark = m.mark;
    const stack = m.stack;
    const len = text.length;
    const base = stampBase;
    stampBase += len + 2;
    let cur = m.list[0];
    let nxt = m.list[1];
    let curN = 0;
    let nxtN = 0;
    let matched = false;
    // Follows the empty moves from pc at pos, adding the CHAR states reached.
    const add = (list, count, pc0, pos) => {
      const stamp = base + pos;
      let sp = 0;
      stack[sp++] = pc0;
      while (sp) {
        const pc = stack[--sp];
        if (++budget.steps > PATTERN_MAX_STEPS) return -1;
        if (mark[pc] === stamp) continue;
        mark[pc] = stamp;
        const ins = prog[pc];
        switch (ins.op) {
          case 0:
            list[count++] = pc;
            break;
          case 1:
            if (mark[ins.y] !== stamp) stack[sp++] = ins.y;
            if (mark[ins.x] !== stamp) stack[sp++] = ins.x;
            break;
          case 2:
            if (mark[ins.x] !== stamp) stack[sp++] = ins.x;
            break;
          case 3:
            matched = true;
            return count;
          case 4: {
            let ok;
            if (ins.kind === "start") ok = pos === 0;
            else if (ins.kind === "end") ok = pos === len;
            else {
              const a = pos > 0 && isWordUnit(text.charCodeAt(pos - 1));
              const b = pos < len && isWordUnit(text.charCodeAt(pos));
              ok = ins.kind === "wb" ? a !== b : a === b;
            }
            if (ok && mark[pc + 1] !== stamp) stack[sp++] = pc + 1;
            break;
          }
        }
      }
      return count;
    };
    for (let pos = 0; ; pos++) {
      curN = add(cur, curN, 0, pos);
      if (curN < 0) return null;
      if (matched) return true;
      if (pos >= len) return false;
      const c = text.charCodeAt(pos);
      nxtN = 0;
      for (let k = 0; k < curN; k++) {
        const pc = cur[k];
        if (++budget.steps > PATTERN_MAX_STEPS) return null;
        if (inSet(prog[pc].set, c)) {
          nxtN = add(nxt, nxtN, pc + 1, pos + 1);
          if (nxtN < 0) return null;
          if (matched) return true;
        }
      }
      const t = cur;
      cur = nxt;
      nxt = t;
      curN = nxtN;
    }
  };

  const cursorOf = (v) => {
    const s = Number(v);
    return isFinite(s) && s > 0 ? s : 0;
  };
  const statusClass = (s) => {
    if (s == null) return "unknown";
    if (s === 0) return "failed";
    if (s >= 200 && s <= 299) return "2xx";
    if (s >= 300 && s <= 399) return "3xx";
    if (s >= 400 && s <= 499) return "4xx";
    return "5xx";
  };

  const consoleQuery = (level, pattern, sinceSeq) => {
    let m = null;
    if (pattern) {
      m = compilePattern(pattern);
      if (m.error) return { error: m.error };
    }
    const since = cursorOf(sinceSeq);
    const budget = { steps: 0 };
    const entries = [];
    const lines = [];
    for (const e of consoleBuf) {
      if (since && e.seq <= since) continue;
      if (level && e.level !== level) continue;
      if (m) {
        const hit = runPattern(m, e.text, budget);
        if (hit === null) return { error: EXPENSIVE };
        if (!hit) continue;
      }
      entries.push({ seq: e.seq, level: e.level, text: e.text, source: e.source, line: e.line });
      lines.push("[" + e.level + "] " + e.text + " (" + (e.source || "page") + ":" + (e.line || 0) + ")");
    }
    return { entries, lines, nextSeq: consoleSeq, gen: docGen };
  };

  const networkQuery = (status, hostPattern, sinceSeq) => {
    let m = null;
    if (hostPattern) {
      m = compilePattern(hostPattern);
      if (m.error) return { error: m.error };
    }
    const since = cursorOf(sinceSeq);
    const now = Date.now();
    const budget = { steps: 0 };
    const entries = [];
    const lines = [];
    for (const e of networkBuf) {
      if (since && !(e.rev > since)) continue;
      let pending = false;
      if (e.pending) {
        if (now - e.started <= PENDING_AGE) continue;
        pending = true;
      }
      const cls = pending ? "pending" : statusClass(e.status);
      if (status && cls !== status && !(status === "failed" && cls === "pending")) continue;
      if (m) {
        const hit = runPattern(m, e.url, budget);
        if (hit === null) return { error: EXPENSIVE };
        if (!hit) continue;
      }
      entries.push({ seq: e.seq, method: e.method, url: e.url, status: pending ? null : e.status, pending, kind: e.kind, ms: e.ms, bytes: e.bytes });
      lines.push(
        pending
          ? e.method + " " + e.url + " pending"
          : [e.method, e.url, e.status == null ? "unknown" : String(e.status), e.kind, e.ms + "ms", e.bytes + "B"].join(" "),
      );
    }
    return { entries, lines, nextSeq: networkSeq, gen: docGen };
  };

  // Leaving the document: refs go stale, the buffers empty, the counters stay.
  window.addEventListener("pagehide", () => {
    stale = true;
    consoleBuf.length = 0;
    networkBuf.length = 0;
  });

  // Every operation answers a value; an unforeseen throw becomes an error.
  const guard = (f) =>
    function () {
      try {
        return f.apply(null, arguments);
      } catch (e) {
        return { error: "page agent failed: " + plainString(e && e.message ? e.message : e) };
      }
    };
  const agent = {
    read: guard((mode, selector, cursor) => read(mode, selector, cursor)),
    find: guard(find),
    click: guard(click),
    type: guard(type),
    press: guard(press),
    scroll: guard(scroll),
    fill: guard(fill),
    title: guard(() => ({ title: String(document.title == null ? "" : document.title) })),
    text_present: guard((text) => {
      const body = document.body;
      const all = body ? String(body.textContent || "") : "";
      return { present: all.indexOf(text == null ? "" : String(text)) >= 0 };
    }),
    selector_present: guard((selector) => {
      try {
        return { present: !!document.querySelector(String(selector)) };
      } catch (e) {
        return { present: false };
      }
    }),
    console: guard(consoleQuery),
    network: guard(networkQuery),
  };
  Object.freeze(agent);
  try {
    Object.defineProperty(window, HANDLE, { value: agent, enumerable: false, configurable: false, writable: false });
  } catch (e) {
    // the window refuses: nothing published
  }
})(__VUVUDAZID_NONCE__);
