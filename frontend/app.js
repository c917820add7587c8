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
};

const cardActions = [
  // [action, label, class]
  ["open", "Open site", "primary"],
  ["admin", "Open administration", ""],
  ["startstop", null, ""],
  ["signin", "Sign-in details", ""],
  ["backup", "Back up now", ""],
  ["restore", "Restore a backup…", ""],
  ["export", "Export…", ""],
  ["update", "Update", ""],
  ["report", "Report a problem", ""],
  ["diagnostics", "Save details for a report…", ""],
  ["reset", "Reset…", "danger"],
  ["delete", "Delete…", "danger"],
];

const maxLogLines = 400;
const refreshEveryMs = 5000;
const pollEveryMs = 150;
const signalEveryMs = 300;

let overview = { release: "", problem: "", home: "", moved: false, playgrounds: [] };
let drawn = null; // the text of the last drawing
let quitting = false;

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

function mb(bytes) {
  return (Number(bytes || 0) / 1048576).toFixed(1) + " MB";
}

function shownTime(created) {
  return String(created || "").replace("T", " ").replace("Z", " UTC");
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

// ---- status, log and dialog ------------------------------------------------

// One element a line: a screen reader announces only the line that was
// added, and the oldest lines leave from the top.
function log(line) {
  const box = $("log");
  box.append(el("div", { class: "line" }, String(line)));
  while (box.childElementCount > maxLogLines) box.firstElementChild.remove();
  box.scrollTop = box.scrollHeight;
}

function say(text) {
  $("status").textContent = text;
  if (text) log(text);
}

let dialogDone = null; // resolves the open ask()

function dialogOpen() {
  return $("dialog").open;
}

function closeDialog(answer) {
  const dlg = $("dialog");
  if (dlg.open) dlg.close();
  const done = dialogDone;
  dialogDone = null;
  if (done) done(answer);
}

// Fills the one modal dialog and answers true on submit, false on cancel or
// Escape.
function ask(title, body, { ok = "OK", cancel = "Cancel", danger = false } = {}) {
  closeDialog(false);
  $("dialog-title").textContent = title;
  $("dialog-body").replaceChildren(...body.filter(Boolean));
  const okBtn = $("dialog-ok");
  okBtn.textContent = ok;
  okBtn.className = danger ? "danger" : "primary";
  const cancelBtn = $("dialog-cancel");
  cancelBtn.hidden = cancel === null;
  if (cancel !== null) cancelBtn.textContent = cancel;
  return new Promise((resolve) => {
    dialogDone = resolve;
    $("dialog").showModal();
    const first = $("dialog-body").querySelector("input, select, textarea");
    (first || okBtn).focus();
  });
}

function tell(title, body) {
  return ask(title, body, { ok: "Close", cancel: null });
}

function setupDialog() {
  $("dialog-form").addEventListener("submit", (e) => {
    e.preventDefault();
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

// ---- calls -----------------------------------------------------------------

async function call(fn) {
  try {
    const answer = await fn();
    return answer && typeof answer === "object" ? answer : { ok: false, message: "" };
  } catch (err) {
    return { ok: false, message: String((err && err.message) || err) };
  }
}

async function act(label, name, fn) {
  const part = name ? ": " + name : "";
  say(label + part + " …");
  const answer = await call(fn);
  if (answer.ok) say(label + part + " — done.");
  else say(label + " did not work" + (name ? " (" + name + ")" : "") + ": " + (answer.message || "no reason given"));
  await refresh();
  return answer;
}

// ---- drawing ---------------------------------------------------------------

function blocked() {
  return quitting || overview.moved;
}

function facts(item) {
  const state = item.busy
    ? "Working: " + (busyNames[item.busy] || item.busy)
    : stateNames[item.state] || item.state;
  let rest = "";
  if (item.state === "running" && item.url) rest += " · " + item.url;
  rest += " · release " + item.release;
  if (item.needsUpdate) rest += " · an update is available";
  rest += " · " + item.backups.length + " backups";
  return el("p", { class: "facts" }, el("strong", {}, state), rest);
}

function card(item) {
  const busy = !!item.busy;
  const buttons = el("div", { class: "buttons" });
  for (const [action, fixed, cls] of cardActions) {
    if (action === "update" && !item.needsUpdate) continue;
    let act = action;
    let label = fixed;
    if (action === "startstop") {
      act = item.state === "running" ? "stop" : "start";
      label = item.state === "running" ? "Stop" : "Start";
    }
    const always = act === "report" || act === "diagnostics";
    const disabled = blocked() || (busy && !always) || (act === "restore" && item.backups.length === 0);
    buttons.append(el("button", {
      type: "button",
      class: cls || null,
      "data-action": act,
      "data-id": item.id,
      "data-name": item.name,
      "aria-label": label.replace("…", "") + ": " + item.name,
      disabled,
    }, label));
  }
  return el("li", {
    class: "card",
    "data-id": item.id,
    "data-name": item.name,
    "data-state": busy ? "busy" : item.state,
    "aria-labelledby": "name-" + item.id,
  },
  el("h3", { id: "name-" + item.id }, item.name),
  facts(item),
  buttons);
}

function draw() {
  const o = overview;
  $("release").textContent = o.release ? "Release " + o.release : "";
  $("home").textContent = o.home || "";
  const problem = $("problem");
  if (o.problem) {
    problem.textContent = o.moved
      ? o.problem
      : "This application is damaged and cannot start a playground (" + o.problem +
        "). Your playgrounds are not affected: install the application again.";
    problem.hidden = false;
  } else {
    problem.textContent = "";
    problem.hidden = true;
  }
  $("none").hidden = o.playgrounds.length > 0;

  // Keep the focus on the same card button across the redraw.
  const focused = document.activeElement;
  let keep = null;
  if (focused && focused.dataset && focused.dataset.action && $("list").contains(focused)) {
    keep = { action: focused.dataset.action, id: focused.dataset.id };
  }
  $("list").replaceChildren(...o.playgrounds.map(card));
  const noCreate = quitting || o.moved || !!o.problem;
  for (const id of ["create-demo", "create-empty", "import"]) $(id).disabled = noCreate;
  $("delete-all").disabled = quitting || o.moved || o.playgrounds.length === 0;

  if (keep && !dialogOpen()) {
    const sel = (extra) => `button[data-id="${CSS.escape(keep.id)}"]${extra}`;
    const same = $("list").querySelector(sel(`[data-action="${CSS.escape(keep.action)}"]:not(:disabled)`));
    const first = same || $("list").querySelector(sel(":not(:disabled)"));
    if (first) first.focus();
  }
}

async function refreshOnce() {
  let o;
  try {
    o = await App.Overview();
  } catch (err) {
    return;
  }
  if (!o || typeof o !== "object") return;
  if (!Array.isArray(o.playgrounds)) o.playgrounds = [];
  const text = JSON.stringify([o, quitting]);
  if (text === drawn) return;
  overview = o;
  drawn = text;
  draw();
}

// One Overview at a time. A refresh asked for while one is under way runs
// once more after it, and every caller's promise ends only after an
// Overview asked for after its call was drawn: whoever awaits refresh()
// (an action, the "moved" dialog) sees the state from after its own call.
let refreshing = null;
let refreshAgain = false;
function refresh() {
  if (refreshing) {
    refreshAgain = true;
    return refreshing;
  }
  refreshing = (async () => {
    do {
      refreshAgain = false;
      await refreshOnce();
    } while (refreshAgain);
    refreshing = null;
  })();
  return refreshing;
}

// ---- actions ---------------------------------------------------------------

async function create(start) {
  const field = $("new-name");
  const name = field.value.trim();
  const label = start === "demo" ? "Create with example content" : "Create empty";
  const answer = await act(label, name, () => App.Create(start, name));
  if (answer.ok) {
    field.value = "";
    say("The playground is ready. “Open site” shows it in your browser.");
  }
}

async function update(item) {
  return act("Update", item.name, () => App.Update(item.id));
}

// A start-like action: a playground of an older release (code 20) may be
// updated or started as it is.
async function started(label, item, fn) {
  const answer = await act(label, item.name, fn);
  if (answer.ok || answer.code !== 20) return answer;
  const yes = await ask("This playground is from an older release", [
    para(item.name + " was made with release " + item.release + ". This application has release " +
      overview.release + "."),
    choice("older-choice", "What to do", [
      ["update", "Update it (a backup is taken first)"],
      ["keep", "Start it as it is, without updating"],
    ], "update"),
  ], { ok: "Continue" });
  const chosen = $("older-choice").value;
  if (!yes) {
    say("");
    return answer;
  }
  if (chosen === "update") return update(item);
  return act("Start as it is", item.name, () => App.Start(item.id, true));
}

async function signIn(item) {
  const answer = await call(() => App.SignInDetails(item.id));
  if (!answer.ok) {
    say("Sign-in details: " + (answer.message || "no reason given"));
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

async function backup(item) {
  const answer = await act("Back up now", item.name, () => App.Backup(item.id));
  if (answer.ok) say("Backup " + answer.data + " of " + item.name + " is ready.");
}

async function restore(item) {
  const options = item.backups.map((b) => [b.name,
    shownTime(b.created) + " — " + b.reason + ", release " + b.release + ", " + mb(b.size)]);
  const yes = await ask("Restore a backup of " + item.name, [
    para("The playground goes back to the state of the backup you choose. The present state is backed up first, so you can return to it."),
    choice("restore-backup", "Backup", options, options.length ? options[0][0] : ""),
  ], { ok: "Restore" });
  if (!yes) return;
  const chosen = $("restore-backup").value;
  await act("Restore", item.name, () => App.Restore(item.id, chosen));
}

async function exportIt(item) {
  const answer = await act("Export", item.name, () => App.Export(item.id));
  if (!answer.ok) return;
  const d = answer.data;
  if (!d) {
    say("Nothing was exported.");
    return;
  }
  await tell("Exported", [
    para("Saved as ", el("span", { id: "export-file", class: "path" }, d.file || "")),
    para("Left out of the file: passwords, e-mail addresses, sessions, keys, the consent to send error reports, and logs:"),
    el("ul", { class: "removed" }, ...(d.removed || []).map((r) => el("li", {}, r.what + " (" + r.count + ")"))),
    d.warning ? warning({ id: "export-warning" }, d.warning) : null,
  ]);
}

async function report(item) {
  const answer = await act("Report a problem", item.name, () => App.Report(item.id));
  if (!answer.ok) return;
  say(answer.data === "panel"
    ? "The report page of the playground was opened in your browser."
    : "The report form was opened in your browser. “Save details for a report” makes a file you can attach.");
}

async function diagnostics(item) {
  const answer = await act("Save details for a report", item.name, () => App.ExportDiagnostics(item.id));
  if (!answer.ok) return;
  if (answer.data) {
    say("Details saved as " + answer.data + ". The file holds no passwords, no content of the site and no names.");
  } else {
    say("Nothing was saved.");
  }
}

async function reset(item) {
  const preset = item.start === "empty" ? "empty" : "demo";
  const yes = await ask("Reset " + item.name + "?", [
    para("Everything in this playground is replaced by a fresh start: its pages, entries, pictures, users, settings and installed apps. A backup of the present state is taken first and kept. New sign-in details are made."),
    choice("reset-start", "Start again with", [["demo", "Example content"], ["empty", "Empty"]], preset),
    confirmField("reset-name", "To confirm, type the name: ", item.name),
  ], { ok: "Reset", danger: true });
  if (!yes) return;
  const start = $("reset-start").value;
  const typed = $("reset-name").value;
  await act("Reset", item.name, () => App.Reset(item.id, start, typed));
}

async function remove(item) {
  const yes = await ask("Delete " + item.name + "?", [
    para("This removes the playground for good: its site, its database and all " + item.backups.length +
      " of its backups. It cannot be undone. Export it first if you want to keep a copy."),
    confirmField("delete-name", "To confirm, type the name: ", item.name),
  ], { ok: "Delete", danger: true });
  if (!yes) return;
  const typed = $("delete-name").value;
  await act("Delete", item.name, () => App.Delete(item.id, typed));
}

async function deleteAll() {
  const yes = await ask("Delete all playgrounds?", [
    para("This removes every playground (" + overview.playgrounds.length +
      ") with its site, database and backups. It cannot be undone. The application itself stays."),
    confirmField("delete-all-word", "To confirm, type: delete all", ""),
  ], { ok: "Delete all", danger: true });
  if (!yes) return;
  const typed = $("delete-all-word").value;
  await act("Delete all playgrounds", "", () => App.DeleteAll(typed));
}

async function importIt() {
  const chosen = await call(() => App.ChooseImport());
  if (!chosen.ok) {
    say("Import: " + (chosen.message || "no reason given"));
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
  const answer = await act("Import", "", () => App.Import(path, trust));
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
    skippedCount ? el("ul", { class: "skipped" }, ...skipped.map((s) => el("li", {}, s.file + " — " + s.reason))) : null,
    off.length ? el("p", { id: "import-off" }, "Switched off, their code was not taken: " + off.join(", ")) : null,
    installed.length ? warning({ id: "import-warning" }, (d.warning || "") + ": " + installed.join(", ")) : null,
  ]);
}

function quit() {
  if (quitting) return;
  quitting = true;
  say("Stopping the playgrounds, then quitting …");
  refresh();
  call(() => App.Quit());
}

const handlers = {
  open: (item) => started("Open site", item, () => App.Open(item.id, false)),
  admin: (item) => started("Open administration", item, () => App.Open(item.id, true)),
  start: (item) => started("Start", item, () => App.Start(item.id, false)),
  stop: (item) => act("Stop", item.name, () => App.Stop(item.id)),
  signin: signIn,
  backup,
  restore,
  export: exportIt,
  update,
  report,
  diagnostics,
  reset,
  delete: remove,
};

// ---- events ----------------------------------------------------------------

function onEvent(name, payload) {
  switch (name) {
    case "progress":
      if (payload && payload.line !== undefined) log(payload.line);
      break;
    case "changed":
      refresh();
      break;
    case "menu":
      if (payload === "delete-all" && !dialogOpen()) deleteAll();
      break;
    case "quitting":
      if (!quitting) {
        quitting = true;
        say("Stopping the playgrounds, then quitting …");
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
    const node = await waitFor(() => {
      const n = one(step.click);
      return n && !n.disabled ? n : null;
    }, timeout);
    if (!node) return false;
    node.click();
    return true;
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
  $("import").addEventListener("click", importIt);
  $("delete-all").addEventListener("click", deleteAll);
  $("list").addEventListener("click", (e) => {
    const btn = e.target.closest("button[data-action]");
    if (!btn || btn.disabled) return;
    const item = overview.playgrounds.find((p) => p.id === btn.dataset.id);
    const handler = handlers[btn.dataset.action];
    if (item && handler) handler(item);
  });
  bridge.on(onEvent);
}

setup();
refresh().then(selfTest);
setInterval(refresh, refreshEveryMs);
