// Link clicks that would open a new window go to the link opener instead: the primary button,
// no Alt or Meta, not handled by the page, an <a> with an href whose target is "_blank" or
// with Ctrl or Shift held, and an http:, https:, mailto: or tel: address. Other clicks are
// left to the page.
(function () {
  if (window.__MORVEX_OPENER_CLICKS__) return;
  Object.defineProperty(window, "__MORVEX_OPENER_CLICKS__", { value: true });
  var schemes = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
    var node = e.target;
    while (node && node.nodeType !== 1) node = node.parentNode;
    var link = node && node.closest ? node.closest("a") : null;
    if (!link || !link.hasAttribute("href")) return;
    var target = link.getAttribute("target");
    if (target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
    var url;
    try {
      url = new URL(link.getAttribute("href"), document.baseURI);
    } catch (_) {
      return;
    }
    if (schemes.indexOf(url.protocol) < 0) return;
    // Without the bridge the link stays the page's.
    var api = window.__MORVEX__;
    if (!api || !api.core || typeof api.core.invoke !== "function") return;
    e.preventDefault();
    api.core.invoke("plugin:opener|open_url", { url: url.href }).catch(function (err) {
      console.warn(err);
    });
  });
})();
