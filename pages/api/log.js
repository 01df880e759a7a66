// Morvex page API, log: window.__MORVEX__.log, records sent to the host's log facility.
(function () {
  "use strict";
  var api = window.__MORVEX__;
  if (!api || api.log) return;
  var invoke = api.core.invoke;
  var LogLevel = Object.freeze({ Trace: 1, Debug: 2, Info: 3, Warn: 4, Error: 5 });

  // The caller's place in the page, from the stack of a fresh error: "file:line:column".
  function callerLocation() {
    var stack = new Error().stack;
    if (!stack) return undefined;
    var lines = String(stack).split("\n");
    // Lines 0-2 are this helper, record() and the level function.
    var line = lines[3] || lines[lines.length - 1];
    return line ? line.replace(/^\s*(at\s+)?/, "").trim() : undefined;
  }
  function record(level, message, options) {
    var location = callerLocation();
    var args = {
      level: level,
      message: String(message),
      location: location,
      file: options && options.file,
      line: options && options.line,
      keyValues: options && options.keyValues
    };
    return invoke("plugin:log|log", args).then(function () {});
  }
  function levelFn(level) {
    return function (message, options) { return record(level, message, options); };
  }
  function attachLogger(fn) {
    return api.event.listen("log://log", function (e) {
      var p = e.payload || {};
      fn({ level: p.level, message: p.message });
    });
  }
  function attachConsole() {
    return attachLogger(function (r) {
      var out = { 1: console.log, 2: console.debug, 3: console.info, 4: console.warn, 5: console.error };
      (out[r.level] || console.log).call(console, r.message);
    });
  }
  api.log = Object.freeze({
    LogLevel: LogLevel,
    trace: levelFn(LogLevel.Trace),
    debug: levelFn(LogLevel.Debug),
    info: levelFn(LogLevel.Info),
    warn: levelFn(LogLevel.Warn),
    error: levelFn(LogLevel.Error),
    attachLogger: attachLogger,
    attachConsole: attachConsole
  });
})();
