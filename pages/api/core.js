// Morvex page API, core: defines window.__MORVEX__ over the host's private channel
// window.__MORVEX_IPC__ (installed by the host before any page script).
(function () {
  "use strict";
  if (window.__MORVEX__) return;
  var ipc = window.__MORVEX_IPC__;
  var mock = null;

  // ---- core -------------------------------------------------------------------------------
  function invoke(cmd, args) {
    if (args === undefined) args = {};
    if (mock) {
      try {
        return Promise.resolve(mock(cmd, args));
      } catch (e) {
        return Promise.reject(e);
      }
    }
    if (!ipc) return Promise.reject("the host bridge is not available");
    return ipc.invoke(cmd, args);
  }
  function transformCallback(callback, once) {
    if (!ipc) throw new Error("the host bridge is not available");
    var id = ipc.registerHandler(function (message) {
      if (once) ipc.unregisterHandler(id);
      if (typeof callback === "function") callback(message);
    });
    return id;
  }
  var core = Object.freeze({
    invoke: invoke,
    transformCallback: transformCallback,
    isMorvex: function () { return !!ipc; }
  });

  // ---- dpi --------------------------------------------------------------------------------
  function LogicalSize(width, height) { this.type = "Logical"; this.width = width; this.height = height; }
  LogicalSize.prototype.toPhysical = function (f) { return new PhysicalSize(this.width * f, this.height * f); };
  function PhysicalSize(width, height) { this.type = "Physical"; this.width = width; this.height = height; }
  PhysicalSize.prototype.toLogical = function (f) { return new LogicalSize(this.width / f, this.height / f); };
  function LogicalPosition(x, y) { this.type = "Logical"; this.x = x; this.y = y; }
  LogicalPosition.prototype.toPhysical = function (f) { return new PhysicalPosition(this.x * f, this.y * f); };
  function PhysicalPosition(x, y) { this.type = "Physical"; this.x = x; this.y = y; }
  PhysicalPosition.prototype.toLogical = function (f) { return new LogicalPosition(this.x / f, this.y / f); };
  var dpi = Object.freeze({
    LogicalSize: LogicalSize, PhysicalSize: PhysicalSize,
    LogicalPosition: LogicalPosition, PhysicalPosition: PhysicalPosition
  });

  // ---- event ------------------------------------------------------------------------------
  function listen(event, handler, options) {
    var target = options && options.target;
    var id = transformCallback(handler);
    var args = { event: event, handler: id };
    if (target !== undefined) args.target = target;
    return invoke("plugin:event|listen", args).then(function (eventId) {
      return function unlisten() {
        ipc.unregisterHandler(id);
        return invoke("plugin:event|unlisten", { event: event, eventId: eventId });
      };
    }, function (e) {
      ipc.unregisterHandler(id);
      throw e;
    });
  }
  function once(event, handler, options) {
    var unlistenPromise;
    unlistenPromise = listen(event, function (e) {
      unlistenPromise.then(function (unlisten) { return unlisten(); });
      handler(e);
    }, options);
    return unlistenPromise;
  }
  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: event, payload: payload }).then(function () {});
  }
  function emitTo(target, event, payload) {
    return invoke("plugin:event|emit_to", { target: target, event: event, payload: payload })
      .then(function () {});
  }
  var event = Object.freeze({ listen: listen, once: once, emit: emit, emitTo: emitTo });

  // ---- window -----------------------------------------------------------------------------
  var currentLabel = ipc ? ipc.label : "main";
  function AppWindow(label) { this.label = label; }
  var windowCommands = {
    minimize: "minimize", maximize: "maximize", unmaximize: "unmaximize",
    toggleMaximize: "toggle_maximize", close: "close", startDragging: "start_dragging",
    show: "show", hide: "hide", setFocus: "set_focus", unminimize: "unminimize",
    isMaximized: "is_maximized", isMinimized: "is_minimized", isVisible: "is_visible",
    isFocused: "is_focused", isDecorated: "is_decorated", isResizable: "is_resizable",
    isFullscreen: "is_fullscreen", isAlwaysOnTop: "is_always_on_top", isEnabled: "is_enabled",
    isClosable: "is_closable", isMaximizable: "is_maximizable", isMinimizable: "is_minimizable",
    title: "title", scaleFactor: "scale_factor", theme: "theme",
    currentMonitor: "current_monitor", primaryMonitor: "primary_monitor",
    availableMonitors: "available_monitors"
  };
  Object.keys(windowCommands).forEach(function (name) {
    AppWindow.prototype[name] = function () {
      return invoke("plugin:window|" + windowCommands[name], { label: this.label });
    };
  });
  function sized(cmd) {
    return function () {
      return invoke("plugin:window|" + cmd, { label: this.label }).then(function (s) {
        return new PhysicalSize(s.width, s.height);
      });
    };
  }
  function placed(cmd) {
    return function () {
      return invoke("plugin:window|" + cmd, { label: this.label }).then(function (p) {
        return new PhysicalPosition(p.x, p.y);
      });
    };
  }
  AppWindow.prototype.innerSize = sized("inner_size");
  AppWindow.prototype.outerSize = sized("outer_size");
  AppWindow.prototype.innerPosition = placed("inner_position");
  AppWindow.prototype.outerPosition = placed("outer_position");
  AppWindow.prototype.listen = function (name, handler) {
    return listen(name, handler, { target: { kind: "Window", label: this.label } });
  };
  AppWindow.prototype.once = function (name, handler) {
    return once(name, handler, { target: { kind: "Window", label: this.label } });
  };
  AppWindow.prototype.emit = emit;
  AppWindow.prototype.emitTo = emitTo;
  function getCurrentWindow() { return new AppWindow(currentLabel); }
  function getAllWindows() {
    return invoke("plugin:window|get_all_windows").then(function (labels) {
      return labels.map(function (l) { return new AppWindow(l); });
    });
  }
  var windowModule = Object.freeze({
    Window: AppWindow, getCurrentWindow: getCurrentWindow, getAllWindows: getAllWindows,
    cursorPosition: function () { return invoke("plugin:window|cursor_position"); },
    currentMonitor: function () { return invoke("plugin:window|current_monitor", { label: currentLabel }); },
    primaryMonitor: function () { return invoke("plugin:window|primary_monitor"); },
    availableMonitors: function () { return invoke("plugin:window|available_monitors"); }
  });

  // ---- webview ----------------------------------------------------------------------------
  function Webview(label) { this.label = label; this.window = new AppWindow(label); }
  Webview.prototype.position = function () {
    return invoke("plugin:webview|webview_position", { label: this.label });
  };
  Webview.prototype.size = function () {
    return invoke("plugin:webview|webview_size", { label: this.label });
  };
  function getCurrentWebview() { return new Webview(currentLabel); }
  var webview = Object.freeze({
    Webview: Webview, getCurrentWebview: getCurrentWebview,
    getAllWebviews: function () { return invoke("plugin:webview|get_all_webviews"); }
  });
  var webviewWindow = Object.freeze({
    WebviewWindow: AppWindow,
    getCurrentWebviewWindow: getCurrentWindow,
    getAllWebviewWindows: getAllWindows
  });

  // ---- app --------------------------------------------------------------------------------
  var app = Object.freeze({
    getVersion: function () { return invoke("plugin:app|version"); },
    getName: function () { return invoke("plugin:app|name"); },
    getIdentifier: function () { return invoke("plugin:app|identifier"); },
    getToolkitVersion: function () { return invoke("plugin:app|toolkit_version"); },
    getBundleType: function () { return invoke("plugin:app|bundle_type"); },
    supportsMultipleWindows: function () { return invoke("plugin:app|supports_multiple_windows"); }
  });

  // ---- path -------------------------------------------------------------------------------
  var BaseDirectory = Object.freeze({
    Audio: 1, Cache: 2, Config: 3, Data: 4, LocalData: 5, Document: 6, Download: 7,
    Picture: 8, Public: 9, Video: 10, Resource: 11, Temp: 12, AppConfig: 13, AppData: 14,
    AppLocalData: 15, AppCache: 16, AppLog: 17, Desktop: 18, Executable: 19, Font: 20,
    Home: 21, Runtime: 22, Template: 23
  });
  function dir(d) { return function () { return invoke("plugin:path|resolve_directory", { directory: d }); }; }
  var path = {
    BaseDirectory: BaseDirectory,
    sep: "/",
    delimiter: ":",
    basename: function (p, ext) { return invoke("plugin:path|basename", { path: p, ext: ext }); },
    dirname: function (p) { return invoke("plugin:path|dirname", { path: p }); },
    extname: function (p) { return invoke("plugin:path|extname", { path: p }); },
    isAbsolute: function (p) { return invoke("plugin:path|is_absolute", { path: p }); },
    join: function () { return invoke("plugin:path|join", { paths: Array.prototype.slice.call(arguments) }); },
    normalize: function (p) { return invoke("plugin:path|normalize", { path: p }); },
    resolve: function () { return invoke("plugin:path|resolve", { paths: Array.prototype.slice.call(arguments) }); },
    resolveResource: function (p) {
      return invoke("plugin:path|resolve_directory", { directory: BaseDirectory.Resource, path: p });
    }
  };
  Object.keys(BaseDirectory).forEach(function (name) {
    path[name.charAt(0).toLowerCase() + name.slice(1) + "Dir"] = dir(BaseDirectory[name]);
  });
  path = Object.freeze(path);

  // ---- image, menu, tray: calls to the host's sets of the same names ------------------------
  function Resource(rid) { this.rid = rid; }
  Resource.prototype.close = function () { return invoke("plugin:resources|close", { rid: this.rid }); };
  function made(set, Kind) {
    return function (cmd, args) {
      return invoke("plugin:" + set + "|" + cmd, args).then(function (rid) { return new Kind(rid); });
    };
  }
  function Image(rid) { Resource.call(this, rid); }
  Image.prototype = Object.create(Resource.prototype);
  var newImage = made("image", Image);
  Image.new = function (rgba, width, height) { return newImage("new", { rgba: rgba, width: width, height: height }); };
  Image.fromBytes = function (bytes) { return newImage("from_bytes", { bytes: bytes }); };
  Image.fromPath = function (p) { return newImage("from_path", { path: p }); };
  Image.prototype.rgba = function () { return invoke("plugin:image|rgba", { rid: this.rid }); };
  Image.prototype.size = function () { return invoke("plugin:image|size", { rid: this.rid }); };
  var image = Object.freeze({ Image: Image });

  function Menu(rid) { Resource.call(this, rid); }
  Menu.prototype = Object.create(Resource.prototype);
  var newMenu = made("menu", Menu);
  Menu.new = function (opts) { return newMenu("new", { kind: "Menu", options: opts || {} }); };
  Menu.default = function () { return newMenu("create_default", {}); };
  ["append", "prepend", "insert", "remove", "remove_at", "get", "items", "popup",
   "set_as_app_menu", "set_as_window_menu"].forEach(function (cmd) {
    var name = cmd.replace(/_([a-z])/g, function (_, c) { return c.toUpperCase(); });
    Menu.prototype[name] = function (args) {
      return invoke("plugin:menu|" + cmd, Object.assign({ rid: this.rid, kind: "Menu" }, args || {}));
    };
  });
  var menu = Object.freeze({ Menu: Menu });

  function TrayIcon(rid, id) { Resource.call(this, rid); this.id = id; }
  TrayIcon.prototype = Object.create(Resource.prototype);
  TrayIcon.new = function (opts) {
    return invoke("plugin:tray|new", { options: opts || {} }).then(function (r) {
      return new TrayIcon(r && r[0], r && r[1]);
    });
  };
  TrayIcon.getById = function (id) { return invoke("plugin:tray|get_by_id", { id: id }); };
  TrayIcon.removeById = function (id) { return invoke("plugin:tray|remove_by_id", { id: id }); };
  ["set_icon", "set_menu", "set_tooltip", "set_title", "set_visible", "set_temp_dir_path",
   "set_icon_as_template", "set_show_menu_on_left_click"].forEach(function (cmd) {
    var name = cmd.replace(/_([a-z])/g, function (_, c) { return c.toUpperCase(); });
    TrayIcon.prototype[name] = function (value) {
      return invoke("plugin:tray|" + cmd, { rid: this.rid, value: value });
    };
  });
  var tray = Object.freeze({ TrayIcon: TrayIcon });

  // ---- mocks: lets a page's own tests answer calls without the host -------------------------
  var mocks = Object.freeze({
    mockIPC: function (cb) { mock = cb; },
    clearMocks: function () { mock = null; }
  });

  var api = {
    app: app, core: core, dpi: dpi, event: event, image: image, menu: menu, mocks: mocks,
    path: path, tray: tray, webview: webview, webviewWindow: webviewWindow, window: windowModule
  };
  Object.defineProperty(window, "__MORVEX__", {
    value: api, writable: false, configurable: false, enumerable: false
  });
})();
