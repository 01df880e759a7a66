// Runs the error page's script in a small stand-in document with a stand-in page API and checks
// what its two buttons do.
// Usage: node error_page_script_test.js <page.html>   -> checks, prints "ok"
"use strict";
const fs = require("fs");
const vm = require("vm");
const assert = require("assert/strict");

const html = fs.readFileSync(process.argv[2], "utf8");
const scripts = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
assert.equal(scripts.length, 1, "one inline script");
const pageScript = scripts[0];

const RESTART_MISSING =
  "Restarting is unavailable in this window because the page-to-host bridge is missing.";
const CLOSE_MISSING =
  "Closing is unavailable in this window because the page-to-host bridge is missing.";
const WAITING = "Restarting... waiting for the workspace service";

// An element as the page text starts it: its text and, for `restart-error`, its hidden style.
function element(id) {
  const m = html.match(new RegExp(`<(\\w+)[^>]*id="${id}"([^>]*)>([^<]*)<`));
  assert.ok(m, `element ${id}`);
  const display = (m[2].match(/style="display: (\w+)"/) || [])[1] || "";
  const listeners = [];
  return {
    textContent: m[3],
    disabled: false,
    style: { display },
    addEventListener: (type, fn) => {
      assert.equal(type, "click");
      listeners.push(fn);
    },
    // Every click reaches the listeners, also on a disabled button: the page's own guard is
    // what keeps a second restart from going out.
    click() {
      for (const fn of listeners) fn({ type: "click" });
    },
  };
}

// A call to the page API that answers when the test says so.
function pendingCalls() {
  const calls = [];
  const invoke = function (...args) {
    return new Promise((resolve, reject) => calls.push({ args, resolve, reject }));
  };
  return { calls, invoke };
}

// Loads the page with the given page object (none: no page object at all) and the elements of
// `ids` (all three by default).
function loadPage({ api, ids = ["restart-btn", "close-btn", "restart-error"] } = {}) {
  const elements = {};
  for (const id of ids) elements[id] = element(id);
  const window = {};
  if (api !== undefined) window.__MORVEX__ = api;
  const ctx = vm.createContext({
    window,
    document: { getElementById: (id) => elements[id] || null },
  });
  vm.runInContext(pageScript, ctx);
  return {
    window,
    restart: elements["restart-btn"],
    close: elements["close-btn"],
    box: elements["restart-error"],
  };
}

const settle = () => new Promise((r) => setImmediate(r));

function expectButton(btn, text, disabled) {
  assert.equal(btn.textContent, text);
  assert.equal(btn.disabled, disabled, `${text}: disabled`);
}

function expectMessage(box, text) {
  assert.equal(box.textContent, text);
  assert.equal(box.style.display, "block");
}

// Ways a call can fail, and the message the page shows for each.
const FAILURES = [
  { name: "error text", fail: (c) => c.reject("daemon configuration is unavailable"),
    message: "daemon configuration is unavailable" },
  { name: "Error", fail: (c) => c.reject(new Error("spawn failed")), message: "spawn failed" },
  { name: "empty message", fail: (c) => c.reject({ message: "", toString: () => "odd" }),
    message: "odd" },
  { name: "nothing", fail: (c) => c.reject(undefined), message: "undefined" },
  { name: "null", fail: (c) => c.reject(null), message: "null" },
];

async function checks() {
  // Restart: the button goes busy, a second click before the answer sends nothing, and a
  // successful call leaves it waiting for the shell to replace the page.
  {
    const { calls, invoke } = pendingCalls();
    const p = loadPage({ api: { core: { invoke } } });
    expectButton(p.restart, "Restart daemon", false);
    assert.equal(p.box.style.display, "none");
    p.restart.click();
    p.restart.click();
    await settle();
    assert.deepEqual(calls.map((c) => c.args), [["restart_daemon"]]);
    expectButton(p.restart, "Restarting...", true);
    calls[0].resolve(null);
    await settle();
    expectButton(p.restart, WAITING, true);
    assert.equal(p.box.style.display, "none");
    p.restart.click();
    await settle();
    assert.equal(calls.length, 1, "no second restart while waiting for the service");
  }

  // Restart fails: the message, the button back, and the next click hides the message and
  // calls again.
  for (const f of FAILURES) {
    const { calls, invoke } = pendingCalls();
    const p = loadPage({ api: { core: { invoke } } });
    p.restart.click();
    await settle();
    f.fail(calls[0]);
    await settle();
    expectButton(p.restart, "Restart daemon", false);
    expectMessage(p.box, "Restart failed: " + f.message);
    p.restart.click();
    await settle();
    assert.equal(calls.length, 2, f.name);
    expectButton(p.restart, "Restarting...", true);
    assert.equal(p.box.style.display, "none", f.name);
  }

  // Close fails: the button back and the message; success needs nothing of the page.
  for (const f of FAILURES) {
    const { calls, invoke } = pendingCalls();
    const p = loadPage({ api: { core: { invoke } } });
    p.close.click();
    await settle();
    assert.deepEqual(calls.map((c) => c.args), [["close_app"]]);
    expectButton(p.close, "Closing...", true);
    f.fail(calls[0]);
    await settle();
    expectButton(p.close, "Close Morvex", false);
    expectMessage(p.box, "Close failed: " + f.message);
  }
  {
    const { calls, invoke } = pendingCalls();
    const p = loadPage({ api: { core: { invoke } } });
    p.close.click();
    calls[0].resolve(null);
    await settle();
    expectButton(p.close, "Closing...", true);
    assert.equal(p.box.style.display, "none");
  }

  // A page API that throws instead of answering is a failed call too.
  {
    const invoke = () => { throw new Error("bridge down"); };
    const p = loadPage({ api: { core: { invoke } } });
    p.restart.click();
    await settle();
    expectButton(p.restart, "Restart daemon", false);
    expectMessage(p.box, "Restart failed: bridge down");
    p.close.click();
    await settle();
    expectButton(p.close, "Close Morvex", false);
    expectMessage(p.box, "Close failed: bridge down");
  }

  // A click on "Close Morvex" leaves an earlier message where it is.
  {
    const { calls, invoke } = pendingCalls();
    const p = loadPage({ api: { core: { invoke } } });
    p.restart.click();
    await settle();
    calls[0].reject("no luck");
    await settle();
    p.close.click();
    await settle();
    expectMessage(p.box, "Restart failed: no luck");
  }

  // Without a page API, each button says so and stays usable; a page API that appears after
  // the page has loaded is not used.
  const missing = [
    ["no page object", undefined],
    ["no core", {}],
    ["no invoke", { core: {} }],
    ["invoke not a function", { core: { invoke: "restart_daemon" } }],
  ];
  for (const [name, api] of missing) {
    const p = loadPage({ api });
    const late = pendingCalls();
    p.window.__MORVEX__ = { core: { invoke: late.invoke } };
    p.restart.click();
    await settle();
    expectButton(p.restart, "Restart daemon", false);
    expectMessage(p.box, RESTART_MISSING);
    p.close.click();
    await settle();
    expectButton(p.close, "Close Morvex", false);
    expectMessage(p.box, CLOSE_MISSING);
    p.restart.click();
    await settle();
    expectMessage(p.box, RESTART_MISSING);
    assert.equal(late.calls.length, 0, name);
  }

  // A missing element takes nothing else down with it.
  for (const ids of [["close-btn", "restart-error"], ["restart-btn", "restart-error"],
                     ["restart-btn", "close-btn"], []]) {
    const { calls, invoke } = pendingCalls();
    const p = loadPage({ api: { core: { invoke } }, ids });
    if (p.restart) p.restart.click();
    if (p.close) p.close.click();
    await settle();
    assert.deepEqual(calls.map((c) => c.args[0]),
                     [p.restart && "restart_daemon", p.close && "close_app"].filter(Boolean));
    for (const c of calls) c.reject("refused");
    await settle();
    if (p.restart) expectButton(p.restart, "Restart daemon", false);
    if (p.close) expectButton(p.close, "Close Morvex", false);
  }
}

checks().then(
  () => process.stdout.write("ok"),
  (e) => {
    process.stderr.write(String(e && e.stack ? e.stack : e) + "\n");
    process.exit(1);
  }
);
