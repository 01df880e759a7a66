// What the probe pages share: reports to the test, a call's outcome as data, and waits.
var M = window.__MORVEX__;
// One line of the test's record: {"name": name, "value": value}.
function report(name, value) {
  var text = JSON.stringify({ name: name, value: value });
  return fetch("morvex-probe://record/?" + encodeURIComponent(text), { mode: "no-cors" })
    .catch(function () {});
}
// {ok: true, value} or {ok: false, value: the error (an Error as "Error: " + its message)}.
async function settle(p) {
  try { return { ok: true, value: await p }; }
  catch (e) { return { ok: false, value: e instanceof Error ? "Error: " + e.message : e }; }
}
function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
