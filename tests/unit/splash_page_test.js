// Runs the splash page's script in a small stand-in document and checks its behaviour.
// Usage: node splash_page_test.js <index.html>            -> checks, prints "ok"
//        node splash_page_test.js <index.html> <script>   -> evaluates <script> (a file) after
//            the page has started and prints the status line's text as JSON
"use strict";
const fs = require("fs");
const vm = require("vm");
const assert = require("assert/strict");

const html = fs.readFileSync(process.argv[2], "utf8");
const scripts = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
assert.equal(scripts.length, 1, "one inline script");
const pageScript = scripts[0];

function initialText(id) {
  const m = html.match(new RegExp(`id="${id}"[^>]*>([^<]*)<`));
  assert.ok(m, `element ${id}`);
  return m[1].replace(/&nbsp;/g, "\u00a0");
}

// A page with the three elements, recorded timers and an optional bridge.
function startPage({ random, bridge } = {}) {
  const elements = {};
  for (const id of ["tip", "version", "status"]) {
    const classes = new Set();
    elements[id] = {
      textContent: initialText(id),
      classes,
      classList: { add: (c) => classes.add(c), remove: (c) => classes.delete(c) },
    };
  }
  const timeouts = [];
  const intervals = [];
  const window = {};
  if (bridge) window.__MORVEX__ = { core: bridge };
  const sandbox = {
    window,
    document: { getElementById: (id) => elements[id] || null },
    setTimeout: (fn, ms) => timeouts.push({ fn, ms }),
    setInterval: (fn, ms) => intervals.push({ fn, ms }),
  };
  const ctx = vm.createContext(sandbox);
  if (random) vm.runInContext("Math.random = " + random, ctx);
  vm.runInContext(pageScript, ctx);
  const runTimeouts = () => {
    while (timeouts.length) {
      const t = timeouts.shift();
      assert.equal(t.ms, 300, "the text swap comes 300 ms into the fade");
      t.fn();
    }
  };
  return { elements, timeouts, intervals, window, ctx, runTimeouts };
}

const TIPS = vm.runInNewContext(pageScript.match(/var TIPS = (\[[\s\S]*?\]);/)[1]);

async function checks() {
  // The start index comes from the random source.
  {
    const p = startPage({ random: "() => 0.5" });
    assert.ok(p.elements.tip.classes.has("fade"), "the first show starts with the fade");
    assert.equal(p.elements.tip.textContent, "\u00a0", "the text changes only after 300 ms");
    p.runTimeouts();
    assert.equal(p.elements.tip.textContent, TIPS[92]);
    assert.ok(!p.elements.tip.classes.has("fade"));
    assert.equal(p.intervals.length, 1);
    assert.equal(p.intervals[0].ms, 6500);
    // Every tick shows the next tip; after a full round the first one is back.
    for (let n = 1; n <= TIPS.length; n++) {
      p.intervals[0].fn();
      assert.ok(p.elements.tip.classes.has("fade"));
      p.runTimeouts();
      assert.equal(p.elements.tip.textContent, TIPS[(92 + n) % TIPS.length]);
    }
    assert.equal(p.elements.tip.textContent, TIPS[92]);
  }
  // A failing random source starts at the fixed place.
  {
    const p = startPage({ random: "() => { throw new Error('no entropy'); }" });
    p.runTimeouts();
    assert.equal(p.elements.tip.textContent, TIPS[77]);
  }
  // The largest random value stays inside the list.
  {
    const p = startPage({ random: "() => 0.9999999999999999" });
    p.runTimeouts();
    assert.equal(p.elements.tip.textContent, TIPS[183]);
  }
  // setStatus and setVersion: a text replaces the line, an empty text leaves it.
  {
    const p = startPage();
    const s = p.window.morvexSplash;
    assert.equal(p.elements.status.textContent, "Starting the local workspace service\u2026");
    s.setStatus("");
    assert.equal(p.elements.status.textContent, "Starting the local workspace service\u2026");
    s.setStatus("Connecting to the local workspace service...");
    assert.equal(p.elements.status.textContent, "Connecting to the local workspace service...");
    s.setStatus("");
    assert.equal(p.elements.status.textContent, "Connecting to the local workspace service...");
    s.setVersion("v1.2.3");
    assert.equal(p.elements.version.textContent, "v1.2.3");
    s.setVersion("");
    assert.equal(p.elements.version.textContent, "v1.2.3");
  }
  // The page asks for the version through the bridge and puts a "v" in front.
  {
    const calls = [];
    const p = startPage({
      bridge: {
        invoke: function (...args) {
          calls.push(args);
          return Promise.resolve("0.27.1");
        },
      },
    });
    await new Promise((r) => setImmediate(r));
    assert.deepEqual(calls, [["updater_version"]]);
    assert.equal(p.elements.version.textContent, "v0.27.1");
  }
  // A refused call or a missing bridge leaves the version line as it was.
  for (const bridge of [
    { invoke: () => Promise.reject("Command updater_version not allowed by ACL") },
    { invoke: () => { throw new Error("bridge down"); } },
    { invoke: "not a function" },
    {},
    undefined,
  ]) {
    const p = startPage({ bridge });
    await new Promise((r) => setImmediate(r));
    assert.equal(p.elements.version.textContent, "\u00a0");
  }
}

async function main() {
  if (process.argv[3]) {
    const p = startPage();
    vm.runInContext(fs.readFileSync(process.argv[3], "utf8"), p.ctx);
    process.stdout.write(JSON.stringify(p.elements.status.textContent));
    return;
  }
  await checks();
  process.stdout.write("ok");
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + "\n");
  process.exit(1);
});
