// Page API of the link opener, attached as window.__MORVEX__.opener.
(function () {
  var api = window.__MORVEX__;
  if (!api || !api.core || api.opener) return;
  function call(cmd, args) {
    return api.core.invoke("plugin:opener|" + cmd, args);
  }
  api.opener = Object.freeze({
    openUrl: function (url, openWith) {
      return call("open_url", { url: String(url), with: openWith });
    },
    openPath: function (path, openWith) {
      return call("open_path", { path: String(path), with: openWith });
    },
    revealItemInDir: function (path) {
      return call("reveal_item_in_dir", { path: String(path) });
    },
  });
})();
