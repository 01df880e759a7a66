// Morvex page API, shell: window.__MORVEX__.shell, the process-launching facility's calls.
(function () {
  "use strict";
  var api = window.__MORVEX__;
  if (!api || api.shell) return;
  var invoke = api.core.invoke;

  function Child(pid) { this.pid = pid; }
  Child.prototype.write = function (data) {
    var buffer = typeof data === "string" ? data : Array.prototype.slice.call(data);
    return invoke("plugin:shell|stdin_write", { pid: this.pid, buffer: buffer });
  };
  Child.prototype.kill = function () {
    return invoke("plugin:shell|kill", { cmd: "killChild", pid: this.pid });
  };

  // A tiny listener list per stream, so a page can wire handlers before it spawns.
  function Emitter() { this.handlers = Object.create(null); }
  Emitter.prototype.on = function (name, fn) {
    (this.handlers[name] = this.handlers[name] || []).push(fn);
    return this;
  };
  Emitter.prototype.emit = function (name, value) {
    (this.handlers[name] || []).slice().forEach(function (fn) { fn(value); });
  };

  function Command(program, args, options) {
    Emitter.call(this);
    this.program = program;
    this.args = args === undefined ? [] : typeof args === "string" ? [args] : args;
    this.options = options || {};
    this.stdout = new Emitter();
    this.stderr = new Emitter();
  }
  Command.prototype = Object.create(Emitter.prototype);
  Command.create = function (program, args, options) { return new Command(program, args, options); };
  Command.sidecar = function (program, args, options) {
    var c = new Command(program, args, options);
    c.options.sidecar = true;
    return c;
  };
  Command.prototype.spawn = function () {
    var self = this;
    var ipc = window.__MORVEX_IPC__;
    var onEvent = api.core.transformCallback(function (message) {
      var e = message && message.payload !== undefined ? message.payload : message;
      if (!e) return;
      if (e.event === "Stdout") self.stdout.emit("data", e.payload);
      else if (e.event === "Stderr") self.stderr.emit("data", e.payload);
      else if (e.event === "Error") self.emit("error", e.payload);
      else if (e.event === "Terminated") {
        if (ipc) ipc.unregisterHandler(onEvent);
        self.emit("close", e.payload);
      }
    });
    return invoke("plugin:shell|spawn", {
      program: this.program, args: this.args, options: this.options, onEvent: onEvent
    }).then(function (pid) { return new Child(pid); }, function (e) {
      if (ipc) ipc.unregisterHandler(onEvent);
      throw e;
    });
  };
  Command.prototype.execute = function () {
    return invoke("plugin:shell|execute", {
      program: this.program, args: this.args, options: this.options
    });
  };

  function open(path, openWith) {
    return invoke("plugin:shell|open", { path: path, with: openWith });
  }

  api.shell = Object.freeze({ Command: Command, Child: Child, open: open });
})();
