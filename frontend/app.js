// The launcher page. It keeps nothing of its own but the last Overview and
// the quitting flag: every button is one call of the bound App object, and
// the page redraws from Overview after each action, on every "changed" event
// and every five seconds. The window shell injects `window.corvane` (App,
// Test and `on` for events) before this script runs.
"use strict";

const bridge = window.corvane || {
  // Opened in a plain browser there is no window behind the page.
  App: new Proxy({}, { get: () => async () => ({ ok: false, message: "no window" }) }),
  Test: { Script: async () => "", Signal: async () => false, Trace: async () => null },
  on: () => {},
};
const App = bridge.App;
const Test = bridge.Test;

const $ = (id) => document.getElementById(id);

const stateNames = {
  creating: "Being made",
  stopped: "Stopped",
  starting: "Starting",
  running: "Running",
  stopping: "Stopping",
  updating: "Updating",
  restoring: "Restoring",
  failed: "Needs attention",
  damaged: "Damaged",
};
const busyNames = {
  create: "being made",
  start: "starting",
  stop: "stopping",
  open: "opening",
  update: "updating",
  reset: "resetting",
  delete: "being deleted",
  backup: "backing up",
  restore: "restoring",
  export: "exporting",
  import: "importing",
  clone: "duplicating",
};
// What a busy playground is doing, in "busy with …".
const busyWith = {
  create: "being made",
  start: "a start",
  stop: "a stop",
  open: "a start",
  update: "an update",
  reset: "a reset",
  delete: "a delete",
  backup: "a backup",
  restore: "a restore",
  export: "an export",
  import: "an import",
  clone: "a copy",
};
const reasonNames = {
  manual: "taken by hand",
  reset: "before a reset",
  restore: "before a restore",
  update: "before an update",
  import: "before an import",
};

// The actions of a card: the first ones are always in view, the rest are
// in its "More" menu. [action, label, class]
const mainActions = [
  ["startstop", null, ""],
  ["open", "Open site", "primary"],
  ["admin", "Open administration", ""],
];
const menuActions = [
  ["signin", "Sign-in details", ""],
  ["backup", "Back up now", ""],
  ["restore", "Restore a backup…", ""],
  ["export", "Export…", ""],
  ["clone", "Duplicate…", ""],
  ["update", "Update", ""],
  ["report", "Report a problem", ""],
  ["diagnostics", "Save details for a report…", ""],
  ["reset", "Reset…", "danger"],
  ["delete", "Delete…", "danger"],
];
// Usable on a busy playground.
const whileBusy = new Set(["report", "diagnostics", "more", "cancel", "details"]);

const maxLogLines = 400;
const refreshEveryMs = 5000;
const pollEveryMs = 150;
const signalEveryMs = 300;
const filterFrom = 6; // playgrounds from which the filter box is shown
const newKey = "(new)"; // the progress of a creation before it has an id

let overview = { release: "", problem: "", home: "", moved: false, playgrounds: [] };
let drawn = null; // the text of the last drawing
let quitting = false;
const outcomes = new Map(); // id → {kind, text, details}: the card's last outcome
const progressOf = new Map(); // id → {step, fraction}
let menuOpen = null; // the id whose More menu is open
let firstDrawnMs = null; // since the page began, when the list was first drawn

// ---- small helpers ---------------------------------------------------------

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === null || v === undefined || v === false) continue;
    if (k === "class") node.className = v;
    else if (k === "text") node.textContent = v;
    else if (k.startsWith("data-")) node.dataset[k.slice(5)] = v;
    else if (v === true) node.setAttribute(k, "");
    else node.setAttribute(k, String(v));
  }
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    node.append(typeof c === "string" ? document.createTextNode(c) : c);
  }
  return node;
}

function size(bytes) {
  const n = Number(bytes || 0);
  if (n < 1048576) return Math.max(1, Math.round(n / 1024)) + " KB";
  return (n / 1048576).toFixed(1) + " MB";
}

function plural(n, one, many) {
  return n + " " + (n === 1 ? one : many);
}

function shownTime(created) {
  return String(created || "").replace("T", " ").replace("Z", " UTC");
}

function shownDay(created) {
  return String(created || "").replace("T", " ").replace(/:\d\d(\.\d+)?Z?$/, "");
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls the condition every 150 ms until it holds or the time is over.
async function waitFor(cond, timeoutSec) {
  const end = Date.now() + timeoutSec * 1000;
  for (;;) {
    const v = cond();
    if (v) return v;
    if (Date.now() >= end) return null;
    await sleep(pollEveryMs);
  }
}

function itemOf(id) {
  return overview.playgrounds.find((p) => p.id === id) || null;
}

function isBusy(item) {
  return !!item.busy || item.state === "creating";
}

// ---- words a person reads --------------------------------------------------

// Engine text as a person reads it: playgrounds by their names, no process
// numbers, no folders of this computer.
function plain(text) {
  let t = String(text || "");
  t = t.replace(/\bpg-[0-9a-z]+\b/g, (id) => {
    const p = itemOf(id);
    return p && p.name ? p.name : "the playground";
  });
  t = t.replace(/\s*\(pid \d+\)/g, "").replace(/\s*\bpid \d+\b/g, "");
  t = t.replace(/(^|[\s(“"'])\/[^\s)”"',;]*\/([^\s/)”"',;]+)/g, "$1$2");
  return t.trim();
}

// Progress lines that say nothing to a person.
function internalLine(line) {
  return /^(\d+(\.\d+)? s\s+)?(recovering|created pg-|removed an unreadable stale lock|removed the stale lock)/.test(line);
}

function sentence(text) {
  const t = plain(text);
  return t ? t[0].toUpperCase() + t.slice(1) + (/[.!?…]$/.test(t) ? "" : ".") : "";
}

// A coded failure as a sentence and what to do next.
function explain(answer, item) {
  const msg = String(answer.message || "");
  const name = item && item.name ? item.name : "The playground";
  switch (answer.code) {
    case 10:
      return "This playground is no longer there.";
    case 11: {
      if (/another playground is being made/.test(msg)) {
        return "Another playground is being made; try again when it is ready.";
      }
      const m = msg.match(/busy \(([a-z]+)\)|: ([a-z]+) is running/);
      const what = m ? busyWith[m[1] || m[2]] || "another action" : "another action";
      if (what === "being made") return name + " is still being made; try again when it is ready.";
      return name + " is busy with " + what + "; try again when it ends.";
    }
    case 12:
      return "No free port was found for the site. Stop other playgrounds or local servers and try again.";
    case 13:
      return "The site did not become ready in time. Try again; if it keeps failing, use “Save details for a report”.";
    case 14:
      if (/data folder/.test(msg)) {
        return "The database's data folder of " + name + " is missing. Reset it to start afresh (its backups stay).";
      }
      return "The database of " + name + " did not work. Try again; if it keeps failing, reset it.";
    case 15: {
      const m = msg.match(/(\d+) MiB free, (\d+) MiB needed/);
      if (m) {
        return "There is not enough free disk space: " + m[2] + " MB are needed and " + m[1] +
          " MB are free. Free " + Math.max(1, Number(m[2]) - Number(m[1])) + " MB and try again.";
      }
      return "The disk is full. Free some space and try again.";
    }
    case 16:
      return "This application is damaged. Install it again; your playgrounds are not affected.";
    case 21:
      return "The release of " + name + " is too old to be updated by this application. Export what you need and make a new playground.";
    case 22:
      return "The update did not work; " + name + " was put back as it was before.";
    case 23:
      return "The backup could not be put back. The next action on " + name + " tries again.";
    case 30:
      return "The typed text did not match.";
  }
  return sentence(msg) || "No reason was given.";
}

// The export's "removed" entries in words.
function removedWords(r) {
  const what = String(r.what || "");
  const rules = [
    [/password/i, "Passwords"],
    [/e-?mail/i, "E-mail addresses"],
    [/session/i, "Sessions"],
    [/consent|telemetry|report/i, "The consent to send error reports"],
    [/secret|key|token/i, "Keys and secrets"],
    [/logs?\//i, "Log files"],
    [/tmp\/|cache\//i, "Temporary files"],
    [/feedback/i, "Saved problem reports"],
    [/signin/i, "One-time sign-in links"],
    [/configuration\.php/i, "The site's configuration file (made anew on import)"],
    [/extensions\.params/i, "Settings of extensions"],
    [/modules\.params/i, "Settings of modules"],
    [/template_styles\.params/i, "Settings of templates"],
    [/\.params$/i, "Settings"],
  ];
  for (const [re, words] of rules) if (re.test(what)) return words;
  // A table's column: the table in words.
  const column = what.match(/^#__(?:cp_)?([a-z_]+)\.[a-z_]+$/i);
  if (column) return "Data of " + column[1].replace(/_/g, " ");
  return plain(what).replace(/[_#]+/g, " ").trim() || "Other data";
}

// ---- status bar, log and dialog -------------------------------------------

// One element a line: a screen reader announces only the line that was
// added, and the oldest lines leave from the top.
function log(line) {
  const box = $("log");
  box.append(el("div", { class: "line" }, String(line)));
  while (box.childElementCount > maxLogLines) box.firstElementChild.remove();
  box.scrollTop = box.scrollHeight;
}

let statusDetails = "";

// The status bar is pinned to the window's bottom, so that an outcome is
// seen wherever the list is scrolled to.
function say(text, kind = "info", details = "") {
  $("status").textContent = text;
  $("statusbar").dataset.kind = text ? kind : "idle";
  statusDetails = details || "";
  $("status-details").hidden = !statusDetails;
  if (text) log(text);
}

function showDetails(text) {
  tell("Details", [
    para("What the application reported, for a report of the problem:"),
    el("pre", { id: "details-text", class: "details" }, String(text || "")),
  ]);
}

let dialogDone = null; // resolves the open ask()
let dialogCheck = null; // {input, matches, error}: a typed confirmation

function dialogOpen() {
  return $("dialog").open;
}

function closeDialog(answer) {
  const dlg = $("dialog");
  if (dlg.open) {
    travel({ closed: $("dialog-title").textContent, answer });
    dlg.close();
  }
  const done = dialogDone;
  dialogDone = null;
  dialogCheck = null;
  if (done) done(answer);
}

function checkTyped() {
  if (!dialogCheck) return true;
  const good = dialogCheck.matches($(dialogCheck.input).value);
  $("dialog-ok").disabled = !good;
  if (good) $("dialog-error").hidden = true;
  return good;
}

// Fills the one modal dialog and answers true on submit, false on cancel or
// Escape. With `confirm` ({input, matches, error}) the OK button stays
// disabled until the typed text matches, and a submit before that keeps the
// dialog open with the error below the field.
function ask(title, body, { ok = "OK", cancel = "Cancel", danger = false, confirm = null } = {}) {
  closeDialog(false);
  $("dialog-title").textContent = title;
  $("dialog-body").replaceChildren(...body.filter(Boolean));
  $("dialog-error").hidden = true;
  $("dialog-error").textContent = "";
  const okBtn = $("dialog-ok");
  okBtn.textContent = ok;
  okBtn.className = danger ? "danger" : "primary";
  okBtn.disabled = false;
  const cancelBtn = $("dialog-cancel");
  cancelBtn.hidden = cancel === null;
  if (cancel !== null) cancelBtn.textContent = cancel;
  dialogCheck = confirm;
  if (confirm) {
    const input = $(confirm.input);
    input.setAttribute("aria-describedby", "dialog-error");
    input.addEventListener("input", checkTyped);
    checkTyped();
  }
  return new Promise((resolve) => {
    dialogDone = resolve;
    $("dialog").showModal();
    travel({ asked: title, open: $("dialog").open });
    const first = $("dialog-body").querySelector("input:not([type=checkbox]), select, textarea");
    (first || okBtn).focus();
  });
}

function tell(title, body) {
  return ask(title, body, { ok: "Close", cancel: null });
}

function setupDialog() {
  $("dialog-form").addEventListener("submit", (e) => {
    e.preventDefault();
    if (dialogCheck && !checkTyped()) {
      const err = $("dialog-error");
      err.textContent = dialogCheck.error;
      err.hidden = false;
      $(dialogCheck.input).focus();
      return;
    }
    closeDialog(true);
  });
  $("dialog-cancel").addEventListener("click", () => closeDialog(false));
  $("dialog").addEventListener("cancel", (e) => {
    e.preventDefault();
    closeDialog(false);
  });
}

function para(...children) {
  return el("p", {}, ...children);
}

function warning(attrs, ...children) {
  return el("p", { class: "warning", ...attrs }, ...children);
}

function confirmField(id, labelText, name) {
  return el("div", { class: "field" },
    el("label", { for: id }, labelText, name ? el("strong", {}, name) : null),
    el("input", { id, type: "text", autocomplete: "off", spellcheck: "false" }));
}

function choice(id, labelText, options, selected) {
  const select = el("select", { id });
  for (const [value, text] of options) {
    const opt = el("option", { value }, text);
    if (value === selected) opt.selected = true;
    select.append(opt);
  }
  return el("div", { class: "field" }, el("label", { for: id }, labelText), select);
}

const sameName = (name) => (typed) => typed.trim() !== "" && typed.trim() === String(name).trim();

// ---- calls -----------------------------------------------------------------

async function call(fn) {
  try {
    const answer = await fn();
    return answer && typeof answer === "object" ? answer : { ok: false, message: "" };
  } catch (err) {
    return { ok: false, message: String((err && err.message) || err) };
  }
}

// One action: its progress in the status bar and on the card, its outcome
// in both until the card's next action. `quiet` lists the codes the caller
// answers itself (the status line then says nothing).
async function act(label, item, fn, { quiet = [] } = {}) {
  const name = item ? item.name : "";
  const part = name ? ": " + name : "";
  if (item) {
    outcomes.delete(item.id);
    progressOf.delete(item.id);
  }
  say(label + part + " …", "busy");
  travel({ sent: label, name });
  const answer = await call(fn);
  travel({ answered: label, name, ok: !!answer.ok, code: answer.code === undefined ? null : answer.code });
  if (answer.ok) {
    say(label + part + " — done.", "ok");
    if (item) outcomes.set(item.id, { kind: "ok", text: label + " — done." });
  } else if (quiet.includes(answer.code)) {
    say("");
  } else {
    const why = explain(answer, item);
    say(label + " did not work" + (name ? " (" + name + ")" : "") + ": " + why, "error", answer.message);
    if (item) outcomes.set(item.id, { kind: "error", text: label + " did not work: " + why, details: answer.message });
  }
  if (item) progressOf.delete(item.id);
  await refresh(true);
  return answer;
}

// ---- drawing ---------------------------------------------------------------

function blocked() {
  return quitting || overview.moved;
}

function badge(item) {
  const busy = isBusy(item);
  const kind = busy ? "busy" : item.state;
  const text = busy
    ? "Working: " + (busyNames[item.busy] || busyNames[item.state === "creating" ? "create" : ""] || item.busy)
    : stateNames[item.state] || item.state;
  return el("strong", { class: "badge", "data-kind": kind }, text);
}

function facts(item) {
  const parts = [];
  if (item.state === "running" && item.url && !item.busy) parts.push(el("span", { class: "address" }, item.url));
  parts.push("release " + item.release);
  if (item.needsUpdate) parts.push(item.canUpdate ? "an update is available" : "too old to be updated");
  parts.push(plural(item.backups.length, "backup", "backups"));
  const line = el("p", { class: "facts" }, badge(item));
  for (const p of parts) line.append(" · ", typeof p === "string" ? el("span", { class: "fact" }, p) : p);
  return line;
}

function actionButton(item, act, label, cls, extra = {}) {
  const busy = isBusy(item);
  // A record left "starting" or "stopping" with nothing busy here is either
  // another process's start or stop, which refuses a second one as busy, or
  // one cut short, which only a Start or a Stop recovers: both stay usable.
  const disabled = blocked() || (busy && !whileBusy.has(act)) ||
    (act === "restore" && item.backups.length === 0);
  return el("button", {
    type: "button",
    class: cls || null,
    "data-action": act,
    "data-id": item.id,
    "data-name": item.name,
    "aria-label": label.replace("…", "") + ": " + (item.name || "damaged playground"),
    disabled,
    ...extra,
  }, label);
}

function progressLine(item) {
  const pr = progressOf.get(item.id) || (item.state === "creating" ? progressOf.get(newKey) : null) || {};
  // A bar only where the fraction is known: an indeterminate bar is a
  // second animation beside the spinner, drawn again at every frame.
  let bar = null;
  if (typeof pr.fraction === "number") {
    bar = el("progress", { class: "bar", "aria-label": "Progress of " + item.name });
    bar.max = 1;
    bar.value = Math.max(0, Math.min(1, pr.fraction));
  }
  return el("div", { class: "busyline" },
    el("span", { class: "spinner", "aria-hidden": "true" }),
    el("span", { class: "step" }, pr.step || (busyNames[item.busy] || "working") + " …"),
    bar || el("span", { class: "bar" }),
    actionButton(item, "cancel", "Cancel", "small"));
}

function outcomeLine(item) {
  const o = outcomes.get(item.id);
  if (!o) return null;
  return el("p", { class: "outcome", "data-kind": o.kind },
    el("span", { class: "outcome-icon", "aria-hidden": "true" }),
    el("span", { class: "outcome-text" }, o.text),
    o.details ? actionButton(item, "details", "Details", "small linkish") : null);
}

// The engine names the record by its full path, which says nothing on a card
// (and the id inside it would read "the playground"): the file's own name and
// the reason read better; the whole text stays behind Details.
function damageOf(text) {
  const m = /^(?:\S*\/)?([^\s/:]+):\s*(.+)$/.exec(String(text || "").trim());
  if (!m) return "its record is damaged: " + plain(text);
  const why = plain(m[2]).replace(/[.]$/, "");
  return /^(not|too|empty|missing|truncated|unreadable)\b/i.test(why)
    ? "its record (" + m[1] + ") is " + why
    : "its record (" + m[1] + ") is damaged: " + why;
}

function damagedCard(item) {
  return el("li", {
    class: "card",
    "data-id": item.id,
    "data-name": "",
    "data-state": "damaged",
    "aria-labelledby": "name-" + item.id,
  },
  el("div", { class: "card-head" }, el("h3", { id: "name-" + item.id }, "A playground that cannot be read")),
  el("p", { class: "facts" }, badge(item), " · " + damageOf(item.damaged)),
  el("p", { class: "attention" }, "Its files are still on the disk. Delete it to free the space; it cannot be started."),
  el("div", { class: "buttons" }, actionButton(item, "delete", "Delete…", "danger"),
    item.damaged ? actionButton(item, "details", "Details", "small linkish") : null));
}

function card(item, twin) {
  if (item.state === "damaged") return damagedCard(item);
  const busy = isBusy(item);
  const failed = item.state === "failed" && !busy;
  const row = el("div", { class: "buttons" });
  for (const [action, fixed, cls] of mainActions) {
    if (action === "startstop") {
      const running = item.state === "running" || item.state === "stopping";
      row.append(actionButton(item, running ? "stop" : "start", running ? "Stop" : "Start", "toggle"));
    } else if (!failed) {
      row.append(actionButton(item, action, fixed, cls));
    }
  }
  if (failed) {
    row.append(actionButton(item, "reset", "Reset…", "danger"), actionButton(item, "delete", "Delete…", "danger"));
  }
  const menuId = "menu-" + item.id;
  const menu = el("div", {
    class: "menu", id: menuId, role: "menu", "aria-label": "More actions for " + item.name,
    hidden: menuOpen !== item.id,
  });
  for (const [action, label, cls] of menuActions) {
    if (action === "update" && !item.canUpdate) continue;
    if (failed && (action === "reset" || action === "delete")) continue;
    menu.append(actionButton(item, action, label, cls, { role: "menuitem", tabindex: "-1" }));
  }
  const more = el("div", { class: "more" },
    actionButton(item, "more", "More", "more-btn", {
      "aria-haspopup": "menu", "aria-expanded": menuOpen === item.id ? "true" : "false", "aria-controls": menuId,
    }),
    menu);
  row.append(more);
  const head = el("div", { class: "card-head" },
    el("h3", { id: "name-" + item.id }, item.name),
    twin && item.created ? el("span", { class: "twin" }, "made " + shownDay(item.created)) : null);
  return el("li", {
    class: "card",
    "data-id": item.id,
    "data-name": item.name,
    "data-state": busy ? "busy" : item.state,
    "aria-labelledby": "name-" + item.id,
  },
  head,
  facts(item),
  failed ? el("p", { class: "attention" },
    "Its servers stopped unexpectedly or its last action failed. Start it again; if that fails, reset it (a backup is taken first) or delete it.")
    : null,
  busy ? progressLine(item) : null,
  outcomeLine(item),
  row);
}

function applyFilter() {
  const want = $("filter").hidden ? "" : $("filter").value.trim().toLowerCase();
  let shown = 0;
  for (const li of $("list").children) {
    const hit = !want || li.dataset.name.toLowerCase().includes(want);
    li.hidden = !hit;
    if (hit) shown++;
  }
  $("no-match").hidden = !want || shown > 0;
}

function draw() {
  const o = overview;
  $("release").textContent = o.release ? "Release " + o.release : "";
  $("home").textContent = o.home || "";
  const problem = $("problem");
  if (o.problem) {
    problem.textContent = o.moved
      ? o.problem
      : "This application is damaged and cannot start a playground (" + plain(o.problem) +
        "). Your playgrounds are not affected: install the application again.";
    problem.hidden = false;
  } else {
    problem.textContent = "";
    problem.hidden = true;
  }
  const count = o.playgrounds.length;
  $("none").hidden = count > 0;
  $("new").classList.toggle("compact", count > 0);
  $("filter").hidden = count < filterFrom;

  // Keep the focus on the same card button across the redraw.
  const focused = document.activeElement;
  let keep = null;
  if (focused && focused.dataset && focused.dataset.action && $("list").contains(focused)) {
    keep = { action: focused.dataset.action, id: focused.dataset.id };
  }
  if (menuOpen && !o.playgrounds.some((p) => p.id === menuOpen)) menuOpen = null;
  const names = new Map();
  for (const p of o.playgrounds) names.set(p.name.toLowerCase(), (names.get(p.name.toLowerCase()) || 0) + 1);
  $("list").replaceChildren(...o.playgrounds.map((p) => card(p, names.get(String(p.name).toLowerCase()) > 1)));
  applyFilter();
  spinning();
  const noCreate = quitting || o.moved || !!o.problem;
  for (const id of ["create-demo", "create-empty", "import"]) $(id).disabled = noCreate;
  $("delete-all").disabled = quitting || o.moved || count === 0;

  if (keep && !dialogOpen()) {
    const sel = (extra) => `button[data-id="${CSS.escape(keep.id)}"]${extra}`;
    const same = $("list").querySelector(sel(`[data-action="${CSS.escape(keep.action)}"]:not(:disabled)`));
    const first = same || $("list").querySelector(sel(":not(:disabled)"));
    if (first) first.focus();
  }
}

// The spinners turn an eighth of a turn eight times a second, from one timer
// that runs only while one is shown. A CSS animation of the same made
// WebKit draw the whole page at every frame: most of a core in the
// offscreen window, for a circle of 14 pixels.
let spinTimer = null;
let spinTurn = 0;
function spin() {
  const spinners = document.querySelectorAll(".spinner");
  if (!spinners.length) {
    clearInterval(spinTimer);
    spinTimer = null;
    return;
  }
  spinTurn = (spinTurn + 1) % 8;
  for (const s of spinners) s.style.transform = "rotate(" + spinTurn * 45 + "deg)";
}
function spinning() {
  if (spinTimer || !document.querySelector(".spinner")) return;
  if (matchMedia("(prefers-reduced-motion: reduce)").matches) return;
  spinTimer = setInterval(spin, 125);
}

// A progress event changes the busy card's line in place: no redraw.
function showProgress(id) {
  const key = id === newKey ? null : id;
  const cards = key
    ? [$("list").querySelector(`.card[data-id="${CSS.escape(key)}"]`)]
    : [...$("list").querySelectorAll('.card[data-state="busy"]')].filter((c) => {
      const p = itemOf(c.dataset.id);
      return p && p.state === "creating";
    });
  for (const c of cards) {
    if (!c) continue;
    const line = c.querySelector(".busyline");
    const item = itemOf(c.dataset.id);
    if (line && item) line.replaceWith(progressLine(item));
  }
  spinning();
}

async function refreshOnce(force) {
  let o;
  try {
    o = await App.Overview();
  } catch (err) {
    return;
  }
  if (!o || typeof o !== "object") return;
  if (!Array.isArray(o.playgrounds)) o.playgrounds = [];
  for (const p of o.playgrounds) if (!Array.isArray(p.backups)) p.backups = [];
  const text = JSON.stringify([o, quitting]);
  if (text === drawn && !force) return;
  overview = o;
  drawn = text;
  draw();
  if (firstDrawnMs === null && o.playgrounds.length) {
    void document.body.offsetHeight;
    firstDrawnMs = performance.now();
  }
}

// One Overview at a time. A refresh asked for while one is under way runs
// once more after it, and every caller's promise ends only after an
// Overview asked for after its call was drawn: whoever awaits refresh()
// (an action, the "moved" dialog) sees the state from after its own call.
// `force` redraws even an unchanged Overview (an outcome changed).
let refreshing = null;
let refreshAgain = false;
let refreshForced = false;
function refresh(force) {
  if (force === true) refreshForced = true;
  if (refreshing) {
    refreshAgain = true;
    return refreshing;
  }
  refreshing = (async () => {
    do {
      refreshAgain = false;
      const f = refreshForced;
      refreshForced = false;
      await refreshOnce(f);
    } while (refreshAgain);
    refreshing = null;
  })();
  return refreshing;
}

// ---- the More menu ---------------------------------------------------------

function menuItems(id) {
  const menu = $("menu-" + id);
  return menu ? [...menu.querySelectorAll('[role="menuitem"]:not(:disabled)')] : [];
}

function openMenu(id, focusLast) {
  closeMenu(false);
  menuOpen = id;
  const menu = $("menu-" + id);
  if (!menu) return;
  menu.hidden = false;
  const btn = menu.parentElement.querySelector(".more-btn");
  btn.setAttribute("aria-expanded", "true");
  const items = menuItems(id);
  if (items.length) items[focusLast ? items.length - 1 : 0].focus();
}

function closeMenu(focusButton) {
  if (!menuOpen) return;
  const menu = $("menu-" + menuOpen);
  menuOpen = null;
  if (!menu) return;
  menu.hidden = true;
  const btn = menu.parentElement.querySelector(".more-btn");
  btn.setAttribute("aria-expanded", "false");
  if (focusButton) btn.focus();
}

function menuKeys(e) {
  const target = e.target;
  if (!(target instanceof HTMLElement)) return;
  if (target.classList.contains("more-btn") && (e.key === "ArrowDown" || e.key === "ArrowUp")) {
    e.preventDefault();
    openMenu(target.dataset.id, e.key === "ArrowUp");
    return;
  }
  if (target.getAttribute("role") !== "menuitem") return;
  const items = menuItems(target.dataset.id);
  const at = items.indexOf(target);
  const go = (i) => items.length && items[(i + items.length) % items.length].focus();
  switch (e.key) {
    case "ArrowDown": e.preventDefault(); go(at + 1); break;
    case "ArrowUp": e.preventDefault(); go(at - 1); break;
    case "Home": e.preventDefault(); go(0); break;
    case "End": e.preventDefault(); go(items.length - 1); break;
    case "Escape": e.preventDefault(); e.stopPropagation(); closeMenu(true); break;
    case "Tab": closeMenu(false); break;
  }
}

// ---- actions ---------------------------------------------------------------

async function create(start) {
  if ($("create-demo").disabled) return;
  const field = $("new-name");
  const name = field.value.trim();
  const label = start === "demo" ? "Create with example content" : "Create empty";
  const answer = await act(label, name ? { id: newKey, name } : null, () => App.Create(start, name));
  if (answer.ok) {
    field.value = "";
    outcomes.delete(newKey);
    say("The playground is ready. “Open site” shows it in your browser.", "ok");
  }
}

async function update(item, thenStart) {
  const answer = await act("Update", item, () => App.Update(item.id));
  // The update was asked for to start the playground: start it now.
  if (answer.ok && thenStart) return act("Start", item, () => App.Start(item.id, false));
  return answer;
}

// A start-like action: a playground of an older release (code 20) may be
// updated, when the application has a way from its release, or started as
// it is.
async function started(label, item, fn) {
  const answer = await act(label, item, fn, { quiet: [20] });
  if (answer.ok || answer.code !== 20) return answer;
  const options = [];
  if (item.canUpdate) options.push(["update", "Update it (a backup is taken first)"]);
  options.push(["keep", "Start it as it is, without updating"]);
  const yes = await ask("This playground is from an older release", [
    para(item.name + " was made with release " + item.release + ". This application has release " +
      overview.release + "."),
    item.canUpdate ? null : para("This application cannot update a playground that old. It can start it as it is, or you can export what you need and make a new playground."),
    choice("older-choice", "What to do", options, options[0][0]),
  ], { ok: "Continue" });
  const chosen = $("older-choice").value;
  if (!yes) {
    say("");
    return answer;
  }
  if (chosen === "update") return update(item, true);
  return act("Start as it is", item, () => App.Start(item.id, true));
}

async function signIn(item) {
  const answer = await call(() => App.SignInDetails(item.id));
  if (!answer.ok) {
    const why = explain(answer, item);
    say("Sign-in details did not work (" + item.name + "): " + why, "error", answer.message);
    return;
  }
  const d = answer.data || {};
  const copied = el("p", { id: "signin-copied", class: "copied", role: "status", "aria-live": "polite" });
  const row = (label, id, value, what) =>
    el("div", { class: "signin-row" },
      el("dt", {}, label),
      el("dd", {},
        el("code", { id, class: "value" }, value || ""),
        el("button", { type: "button", id: id + "-copy", class: "small", "aria-label": "Copy the " + what },
          "Copy")));
  const list = el("dl", { class: "signin" },
    row("Address", "signin-address", d.address, "address"),
    row("User name", "signin-username", d.username, "user name"),
    row("Password", "signin-password", d.password, "password"));
  for (const btn of list.querySelectorAll("button")) {
    btn.addEventListener("click", async () => {
      const value = $(btn.id.replace(/-copy$/, "")).textContent;
      const r = await call(() => App.Copy(value));
      copied.textContent = r.ok ? "Copied." : "Could not copy: " + (r.message || "no reason given");
    });
  }
  await tell("Sign-in details of " + item.name, [
    para("“Open administration” signs you in without them. They are for signing in by hand and are shown only here."),
    list,
    copied,
  ]);
}

function backupText(b) {
  return shownTime(b.created) + " — " + (reasonNames[b.reason] || b.reason) + ", release " + b.release + ", " + size(b.size);
}

async function backup(item) {
  const answer = await act("Back up now", item, () => App.Backup(item.id));
  if (answer.ok) {
    const made = (itemOf(item.id) || item).backups.find((b) => b.name === answer.data);
    say("The backup of " + item.name + " is ready" + (made ? ": " + backupText(made) : "") + ".", "ok");
  }
}

async function restore(item) {
  const options = item.backups.map((b) => [b.name, backupText(b)]);
  // The chosen backup in full below the select, which cuts a long one.
  const chosenText = el("p", { id: "restore-chosen", class: "hint" }, options.length ? options[0][1] : "");
  const picker = choice("restore-backup", "Backup", options, options.length ? options[0][0] : "");
  picker.querySelector("select").addEventListener("change", (e) => {
    const hit = options.find(([name]) => name === e.target.value);
    chosenText.textContent = hit ? hit[1] : "";
  });
  const yes = await ask("Restore a backup of " + item.name, [
    para("The playground goes back to the state of the backup you choose. The present state is backed up first, so you can return to it."),
    picker,
    chosenText,
  ], { ok: "Restore" });
  if (!yes) return;
  const chosen = $("restore-backup").value;
  await act("Restore", item, () => App.Restore(item.id, chosen));
}

async function exportIt(item) {
  const answer = await act("Export", item, () => App.Export(item.id));
  if (!answer.ok) return;
  const d = answer.data;
  if (!d) {
    outcomes.delete(item.id);
    say("Export cancelled.", "info");
    await refresh(true);
    return;
  }
  await tell("Exported", [
    para("Saved as ", el("span", { id: "export-file", class: "path" }, d.file || "")),
    para("Left out of the file: passwords, e-mail addresses, sessions, keys, the consent to send error reports, and logs:"),
    el("ul", { class: "removed" }, ...(d.removed || []).map((r) => el("li", {}, removedWords(r) + " (" + r.count + ")"))),
    d.warning ? warning({ id: "export-warning" }, d.warning) : null,
  ]);
}

async function cloneIt(item) {
  const yes = await ask("Duplicate " + item.name, [
    para("A copy with its own address, passwords and backups is made. " + item.name +
      " is stopped for the copy and started again if it was running."),
    el("div", { class: "field" },
      el("label", { for: "clone-name" }, "Name of the copy"),
      el("input", { id: "clone-name", type: "text", maxlength: "60", autocomplete: "off", spellcheck: "false" })),
  ], { ok: "Duplicate" });
  if (!yes) return;
  const name = $("clone-name").value.trim() || item.name + " (copy)";
  await act("Duplicate", item, () => App.Clone(item.id, name));
}

async function report(item) {
  const answer = await act("Report a problem", item, () => App.Report(item.id));
  if (!answer.ok) return;
  say(answer.data === "panel"
    ? "The report page of the playground was opened in your browser."
    : "The report form was opened in your browser. “Save details for a report” makes a file you can attach.", "ok");
}

async function diagnostics(item) {
  const answer = await act("Save details for a report", item, () => App.ExportDiagnostics(item.id));
  if (!answer.ok) return;
  if (answer.data) {
    say("Details saved as " + answer.data + ". The file holds no passwords, no content of the site and no names.", "ok");
  } else {
    outcomes.delete(item.id);
    say("Nothing was saved.");
    await refresh(true);
  }
}

async function reset(item) {
  const preset = item.start === "empty" ? "empty" : "demo";
  const wasRunning = item.state === "running";
  const yes = await ask("Reset " + item.name + "?", [
    para("Everything in this playground is replaced by a fresh start: its pages, entries, pictures, users, settings and installed apps. A backup of the present state is taken first and kept. New sign-in details are made."),
    choice("reset-start", "Start again with", [["demo", "Example content"], ["empty", "Empty"]], preset),
    confirmField("reset-name", "To confirm, type the name: ", item.name),
  ], {
    ok: "Reset", danger: true,
    confirm: { input: "reset-name", matches: sameName(item.name), error: "Type the name exactly as shown: " + item.name },
  });
  if (!yes) return;
  const start = $("reset-start").value;
  const typed = $("reset-name").value;
  const answer = await act("Reset", item, () => App.Reset(item.id, start, typed));
  // A running playground is running again after its reset.
  const now = itemOf(item.id);
  if (answer.ok && wasRunning && now && now.state !== "running") {
    await act("Start", now, () => App.Start(item.id, false));
    say("Reset: " + item.name + " — done.", "ok");
  }
}

async function remove(item) {
  const damaged = item.state === "damaged";
  const yes = await ask(damaged ? "Delete the playground that cannot be read?" : "Delete " + item.name + "?", [
    para(damaged
      ? "This removes its folder with everything in it for good. It cannot be undone."
      : "This removes the playground for good: its site, its database and " +
        (item.backups.length === 1 ? "its backup" : "all " + item.backups.length + " of its backups") +
        ". It cannot be undone. Export it first if you want to keep a copy."),
    damaged
      ? confirmField("delete-name", "To confirm, type: delete", "")
      : confirmField("delete-name", "To confirm, type the name: ", item.name),
  ], {
    ok: "Delete", danger: true,
    confirm: damaged
      ? { input: "delete-name", matches: (t) => t.trim().toLowerCase() === "delete", error: "Type the word delete." }
      : { input: "delete-name", matches: sameName(item.name), error: "Type the name exactly as shown: " + item.name },
  });
  if (!yes) return;
  const typed = $("delete-name").value;
  const shown = damaged ? { ...item, name: "A playground that cannot be read" } : item;
  await act("Delete", shown, () => App.Delete(item.id, typed));
}

async function deleteAll() {
  const yes = await ask("Delete all playgrounds?", [
    para("This removes every playground (" + overview.playgrounds.length +
      ") with its site, database and backups. It cannot be undone. The application itself stays."),
    confirmField("delete-all-word", "To confirm, type: delete all", ""),
  ], {
    ok: "Delete all", danger: true,
    confirm: {
      input: "delete-all-word",
      matches: (t) => t.trim().toLowerCase() === "delete all",
      error: "Type the words delete all.",
    },
  });
  if (!yes) return;
  const typed = $("delete-all-word").value;
  await act("Delete all playgrounds", null, () => App.DeleteAll(typed));
}

async function importIt() {
  const chosen = await call(() => App.ChooseImport());
  if (!chosen.ok) {
    say("Import did not work: " + explain(chosen, null), "error", chosen.message);
    return;
  }
  const path = chosen.data;
  if (!path) return;
  const yes = await ask("Import a playground export", [
    para("File: ", el("span", { id: "import-file", class: "path" }, path)),
    para("A new playground is made from the file; your other playgrounds are not touched. The content, pictures and settings come from the file. Program code never does: the site runs this application’s own code. Extensions and apps this application does not include are switched off and listed. Accounts other than the administrator are blocked, and you get new sign-in details."),
    el("div", { class: "warning check" },
      el("input", { id: "import-trust", type: "checkbox" }),
      el("label", { for: "import-trust" },
        "Also install the program code of extensions this application does not include. Only for a file from someone you trust: that code runs on this computer under your account.")),
  ], { ok: "Import" });
  if (!yes) return;
  const trust = $("import-trust").checked;
  const answer = await act("Import", null, () => App.Import(path, trust));
  if (!answer.ok) return;
  const d = answer.data || {};
  const blockedUsers = d.blocked || [];
  const skipped = d.skippedFiles || [];
  const skippedCount = d.skippedCount || 0;
  const off = d.skippedExtensions || [];
  const installed = d.installedExtensions || [];
  await tell("Imported", [
    para("The new playground is in the list. Program code was not taken from the file."),
    blockedUsers.length ? el("p", { id: "import-blocked" }, "Blocked accounts: " + blockedUsers.length) : null,
    skippedCount
      ? el("p", { id: "import-skipped" }, "Files not taken from the export: " + skippedCount +
          (skippedCount > 20 ? " (the first 20 are shown)" : ""))
      : null,
    skippedCount ? el("ul", { class: "skipped" }, ...skipped.map((s) => el("li", {}, s.file + " — " + plain(s.reason)))) : null,
    off.length ? el("p", { id: "import-off" }, "Switched off, their code was not taken: " + off.join(", ")) : null,
    installed.length ? warning({ id: "import-warning" }, (d.warning || "") + ": " + installed.join(", ")) : null,
  ]);
}

async function cancelIt(item) {
  const answer = await call(() => App.Cancel(item.id));
  if (answer.ok) say("Stopping what " + item.name + " is doing …", "busy");
  else say("Cancel did not work (" + item.name + "): " + explain(answer, item), "error", answer.message);
}

function quit() {
  if (quitting) return;
  quitting = true;
  say("Stopping the playgrounds, then quitting …", "busy");
  refresh();
  call(() => App.Quit());
}

const handlers = {
  open: (item) => started("Open site", item, () => App.Open(item.id, false)),
  admin: (item) => started("Open administration", item, () => App.Open(item.id, true)),
  start: (item) => started("Start", item, () => App.Start(item.id, false)),
  stop: (item) => act("Stop", item, () => App.Stop(item.id)),
  signin: signIn,
  backup,
  restore,
  export: exportIt,
  clone: cloneIt,
  update: (item) => update(item, false),
  report,
  diagnostics,
  reset,
  delete: remove,
  cancel: cancelIt,
  details: (item) => showDetails(item.state === "damaged" ? item.damaged : (outcomes.get(item.id) || {}).details),
};

// ---- events ----------------------------------------------------------------

function onEvent(name, payload) {
  switch (name) {
    case "progress": {
      // A fraction alone moves the bar and writes nothing to the log.
      if (payload && payload.line === undefined && typeof payload.fraction === "number") {
        const id = payload.playground || "";
        const before = progressOf.get(id);
        if (id && before) {
          progressOf.set(id, { ...before, fraction: payload.fraction });
          showProgress(id);
        }
        break;
      }
      if (!payload || payload.line === undefined) break;
      const line = String(payload.line);
      if (internalLine(line)) break;
      const shown = plain(line);
      log(shown);
      const id = payload.playground || "";
      if (id) {
        const before = progressOf.get(id) || {};
        const fraction = typeof payload.fraction === "number" ? payload.fraction : undefined;
        const bare = shown.replace(/^\d+(\.\d+)? s\s+/, "");
        const step = /^[a-z]+: [a-z ]+/.test(bare) || !before.step ? bare : before.step;
        progressOf.set(id, { step: step.replace(/\s*\(.*$/, ""), fraction });
        showProgress(id);
      }
      break;
    }
    case "changed":
      refresh();
      break;
    case "menu":
      if (payload === "delete-all" && !dialogOpen()) deleteAll();
      break;
    case "quitting":
      if (!quitting) {
        quitting = true;
        say("Stopping the playgrounds, then quitting …", "busy");
      }
      refresh();
      break;
    case "moved":
      movedApp();
      break;
  }
}

async function movedApp() {
  await refresh();
  closeDialog(false);
  const yes = await ask("The application was moved", [para(overview.problem || "")], { ok: "Quit", cancel: null });
  if (yes) call(() => App.Quit());
}

// ---- the proof run ---------------------------------------------------------

// During a proof run each click's way is traced: whether a handler took it
// (or dropped it, and why), what it asked the program and what came back,
// so that a click that seemed to do nothing shows where it stopped.
let travelling = false;
let clickSeen = null; // the target of the last click the document saw
let clickTaken = null; // what the list's handler did with its last click
function travel(what) {
  if (travelling) Test.Trace(JSON.stringify({ travel: what })).catch(() => {});
}

function visibleControl(node) {
  if (node.closest("[hidden]")) return false;
  const dlg = node.closest("dialog");
  if (dlg && !dlg.open) return false;
  return true;
}

function accessibleName(node) {
  const label = (node.getAttribute("aria-label") || "").trim();
  if (label) return label;
  const by = node.getAttribute("aria-labelledby");
  if (by) {
    const text = by.split(/\s+/).map((id) => {
      const ref = document.getElementById(id);
      return ref ? ref.textContent : "";
    }).join(" ").trim();
    if (text) return text;
  }
  const tag = node.tagName.toLowerCase();
  if (node.id && (tag === "input" || tag === "select" || tag === "textarea")) {
    const lab = document.querySelector(`label[for="${CSS.escape(node.id)}"]`);
    if (lab && lab.textContent.trim()) return lab.textContent.trim();
  }
  if (tag === "button" || tag === "a" || node.getAttribute("role") === "button") {
    return node.textContent.trim();
  }
  return "";
}

function audit() {
  const nodes = document.querySelectorAll(
    "button, input, select, textarea, a[href], [role=button], [tabindex], dialog[open]");
  const seen = [...new Set(nodes)].filter(visibleControl);
  const unnamed = [];
  for (const node of seen) {
    if (!accessibleName(node)) unnamed.push(node.tagName.toLowerCase() + (node.id ? "#" + node.id : ""));
  }
  return { controls: seen.length, unnamed, language: document.documentElement.lang };
}

async function runStep(step) {
  const timeout = typeof step.timeout === "number" ? step.timeout : 300;
  const one = (sel) => document.querySelector(sel);
  if ("click" in step) {
    const ready = () => {
      const n = one(step.click);
      return n && !n.disabled ? n : null;
    };
    // The node is looked up again in the same turn as the click: an answer
    // resolved in the same batch as the wait's (an Overview, and its
    // redraw) may have replaced it meanwhile, and a detached node's click
    // reaches no handler.
    const end = Date.now() + timeout * 1000;
    while (await waitFor(ready, Math.max(0, (end - Date.now()) / 1000))) {
      const node = ready();
      if (!node) continue;
      clickSeen = null;
      clickTaken = null;
      node.click();
      // The click is dispatched at once: the document saw it, and a card's
      // button was taken by the list's handler, or the step says why not.
      const inList = $("list").contains(node);
      if (clickSeen !== node || (inList && !(clickTaken && clickTaken.took))) {
        travel({ click: step.click, seen: clickSeen === node, connected: node.isConnected,
          disabled: node.disabled, dialog: dialogOpen(), taken: clickTaken });
        return false;
      }
      return true;
    }
    return false;
  }
  if ("fill" in step) {
    const [sel, value] = step.fill;
    const node = await waitFor(() => one(sel), timeout);
    if (!node) return false;
    if (node.type === "checkbox") node.checked = !!value;
    else node.value = value;
    node.dispatchEvent(new Event("input", { bubbles: true }));
    node.dispatchEvent(new Event("change", { bubbles: true }));
    return true;
  }
  if ("wait" in step) return !!(await waitFor(() => one(step.wait), timeout));
  if ("gone" in step) return !!(await waitFor(() => !one(step.gone), timeout));
  if ("text" in step) {
    const [sel, text] = step.text;
    return !!(await waitFor(() =>
      [...document.querySelectorAll(sel)].some((n) => n.textContent.includes(text)), timeout));
  }
  if ("note" in step) {
    const n = one(step.note);
    return n ? n.textContent : null;
  }
  if ("length" in step) {
    const n = one(step.length);
    return n ? n.textContent.length : null;
  }
  if ("count" in step) return document.querySelectorAll(step.count).length;
  if ("value" in step) {
    const n = one(step.value);
    return n ? n.value : null;
  }
  if ("submit" in step) {
    const n = await waitFor(() => one(step.submit), timeout);
    if (!n) return false;
    n.requestSubmit();
    return true;
  }
  if ("focus" in step) {
    const n = await waitFor(() => one(step.focus), timeout);
    if (!n) return false;
    n.focus();
    return document.activeElement === n;
  }
  if ("key" in step) {
    // A key pressed on the focused element.
    const target = document.activeElement || document.body;
    target.dispatchEvent(new KeyboardEvent("keydown", { key: step.key, bubbles: true, cancelable: true }));
    return true;
  }
  if ("focused" in step) {
    return !!(await waitFor(() => document.activeElement && document.activeElement.matches(step.focused), timeout));
  }
  if ("scroll" in step) {
    const n = await waitFor(() => one(step.scroll), timeout);
    if (!n) return false;
    n.scrollIntoView({ block: "center" });
    return true;
  }
  if ("inview" in step) {
    // Shown, inside the window, and not covered by another element.
    return !!(await waitFor(() => {
      const n = one(step.inview);
      if (!n) return false;
      const r = n.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) return false;
      if (r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth) return false;
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return !!hit && (n === hit || n.contains(hit));
    }, timeout));
  }
  if ("fits" in step) {
    // No element of it is wider than its box: nothing cut, no sideways scrolling.
    const n = one(step.fits);
    if (!n) return null;
    // A select cuts its chosen text in its own box: not a part past the box.
    const wide = [n, ...n.querySelectorAll("*")].filter((x) => x.scrollWidth > x.clientWidth + 1 &&
      x.tagName !== "SELECT" && getComputedStyle(x).overflowX !== "visible");
    const past = [...n.querySelectorAll("*")].filter((x) => x.getBoundingClientRect().right > n.getBoundingClientRect().right + 1);
    const over = [...n.querySelectorAll("*")].filter((x) => x.scrollWidth > x.clientWidth + 1 && x.clientWidth > 0);
    const name = (x) => x.tagName.toLowerCase() + (x.id ? "#" + x.id : "") + (x.className ? "." + x.className : "");
    return { fits: n.scrollWidth <= n.clientWidth && wide.length === 0 && past.length === 0,
      title: (n.querySelector("h2") || {}).textContent || "",
      scrollWidth: n.scrollWidth, clientWidth: n.clientWidth, past: past.map(name), over: over.map(name) };
  }
  if ("color" in step) {
    const n = one(step.color);
    return n ? getComputedStyle(n).color : null;
  }
  if ("redraw" in step) {
    // Milliseconds of one full drawing of the list, laid out: the slowest of five.
    let worst = 0;
    for (let i = 0; i < 5; i++) {
      const t = performance.now();
      draw();
      void document.body.offsetHeight;
      worst = Math.max(worst, performance.now() - t);
    }
    return Math.round(worst * 10) / 10;
  }
  if ("scheme" in step) {
    document.documentElement.dataset.scheme = step.scheme;
    return getComputedStyle(document.body).backgroundColor;
  }
  if ("shot" in step) {
    // The page as it is now, at each size a person may give the window; then
    // back at the window's own size.
    for (const [w, h] of [[1000, 800], [640, 480]]) {
      await Test.Size(w, h);
      await sleep(700);
      // What the shot is of stays in view at the smaller size too.
      const show = step.show ? one(step.show) : null;
      if (show) show.scrollIntoView({ block: "center" });
      if (show) await sleep(200);
      if (!(await Test.Shot(step.shot + "-" + w + "x" + h))) return false;
      await sleep(300);
    }
    await Test.Size(980, 760);
    await sleep(300);
    return true;
  }
  if ("firstdrawn" in step) return Math.round(firstDrawnMs);
  if ("audit" in step) return audit();
  if ("hold" in step) {
    await Test.Trace(JSON.stringify({ holding: step.hold }));
    const end = Date.now() + timeout * 1000;
    for (;;) {
      if (await Test.Signal(step.hold)) return true;
      if (Date.now() >= end) return false;
      await sleep(signalEveryMs);
    }
  }
  return null;
}

async function selfTest() {
  let script = "";
  try {
    script = await Test.Script();
  } catch (err) {
    return;
  }
  if (!script) return;
  let steps;
  try {
    steps = JSON.parse(script);
    if (!Array.isArray(steps)) throw new Error("the script is not a list of steps");
  } catch (err) {
    await Test.Trace(JSON.stringify({ failed: null, status: "script.json: " + err.message }));
    return;
  }
  // A fault of the page itself is part of the run's record, beside the step
  // it broke.
  const traceError = (what) => Test.Trace(JSON.stringify({ pageerror: String(what) })).catch(() => {});
  travelling = true;
  document.addEventListener("click", (e) => { clickSeen = e.target; }, true);
  window.addEventListener("error", (e) => traceError(e.message + " at " + e.lineno + ":" + e.colno));
  window.addEventListener("unhandledrejection", (e) =>
    traceError(e.reason && e.reason.stack ? e.reason.stack : e.reason));
  for (const step of steps) {
    let result;
    try {
      result = await runStep(step || {});
    } catch (err) {
      result = null;
    }
    if (result === undefined) result = null;
    await Test.Trace(JSON.stringify({ step, result }));
    if (result === false || result === null) {
      await Test.Trace(JSON.stringify({ failed: step, status: $("status").textContent }));
      return;
    }
  }
  await Test.Trace(JSON.stringify({ finished: true }));
}

// ---- start -----------------------------------------------------------------

function setup() {
  setupDialog();
  $("quit").addEventListener("click", quit);
  $("create-demo").addEventListener("click", () => create("demo"));
  $("create-empty").addEventListener("click", () => create("empty"));
  $("new-name").addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.isComposing) {
      e.preventDefault();
      create("demo");
    }
  });
  $("import").addEventListener("click", importIt);
  $("delete-all").addEventListener("click", deleteAll);
  $("status-details").addEventListener("click", () => showDetails(statusDetails));
  $("filter").addEventListener("input", applyFilter);
  $("list").addEventListener("click", (e) => {
    const btn = e.target.closest("button[data-action]");
    if (!btn) return;
    const took = (why) => {
      clickTaken = { action: btn.dataset.action, name: btn.dataset.name, took: !why, why: why || null };
      travel({ click: btn.dataset.action, name: btn.dataset.name, ...(why ? { dropped: why } : {}) });
    };
    if (btn.disabled) return took("disabled");
    if (btn.dataset.action === "more") {
      took();
      if (menuOpen === btn.dataset.id) closeMenu(true);
      else openMenu(btn.dataset.id, false);
      return;
    }
    if (btn.getAttribute("role") === "menuitem") closeMenu(true);
    const item = overview.playgrounds.find((p) => p.id === btn.dataset.id);
    const handler = handlers[btn.dataset.action];
    if (!item) return took("not in the overview");
    if (!handler) return took("no handler");
    took();
    handler(item);
  });
  $("list").addEventListener("keydown", menuKeys);
  document.addEventListener("click", (e) => {
    if (menuOpen && !e.target.closest(".more")) closeMenu(false);
  });
  bridge.on(onEvent);
}

setup();
refresh().then(selfTest);
setInterval(refresh, refreshEveryMs);
