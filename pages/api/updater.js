// Page API of the updater, attached as window.__MORVEX__.updater.
//   const update = await __MORVEX__.updater.check();   // null when there is nothing newer
//   if (update) await update.downloadAndInstall((e) => console.log(e.event, e.data));
// Progress callbacks get {event: "Started" | "Progress" | "Finished", data}.
(function () {
  var api = window.__MORVEX__;
  if (!api || !api.core || api.updater) return;
  var PROGRESS_EVENT = "morvex://updater-progress";
  var nextChannel = 1;

  function call(cmd, args) {
    return api.core.invoke("plugin:updater|" + cmd, args || {});
  }

  // Runs a call whose progress events are handed to onEvent while it runs.
  function withProgress(cmd, onEvent) {
    if (typeof onEvent !== "function" || !api.event || !api.event.listen) return call(cmd, {});
    var channel = "c" + nextChannel++ + "-" + Math.random().toString(36).slice(2);
    return api.event
      .listen(PROGRESS_EVENT, function (e) {
        var p = e && e.payload;
        if (!p || p.channel !== channel) return;
        try {
          onEvent({ event: p.event, data: p.data || {} });
        } catch (err) {
          console.error(err);
        }
      })
      .then(function (unlisten) {
        var done = function () {
          try {
            unlisten();
          } catch (_) {}
        };
        return call(cmd, { channel: channel }).then(
          function (v) {
            done();
            return v;
          },
          function (err) {
            done();
            throw err;
          }
        );
      });
  }

  function Update(meta) {
    this.available = true;
    this.version = meta.version;
    this.currentVersion = meta.current_version;
    this.body = meta.notes;
    this.date = meta.date;
    this.rawJson = meta;
  }
  Update.prototype.download = function (onEvent) {
    return withProgress("download", onEvent);
  };
  Update.prototype.install = function () {
    return call("install", {});
  };
  Update.prototype.downloadAndInstall = function (onEvent) {
    return withProgress("download_and_install", onEvent);
  };

  api.updater = Object.freeze({
    Update: Update,
    check: function () {
      return call("check", {}).then(function (meta) {
        return meta && meta.available ? new Update(meta) : null;
      });
    },
  });
})();
