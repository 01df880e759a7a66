/*
 * Makes the per-run secret and the scripts injected into each web view's top frame at document
 * start. random_secret reads 32 bytes, from getrandom or else GLib's generator, and writes them as
 * hex. bootstrap_script splices that secret, the view's label and the call size limit into a
 * closure that defines a frozen, non-configurable window.__MORVEX_IPC__. add_page_scripts adds the
 * bootstrap ahead of the given scripts.
 */
#include "host/gtk/page_scripts.hpp"

#include <sys/random.h>

#include <nlohmann/json.hpp>

#include "host/page_call.hpp"

namespace morvex::host::gtk {

std::string random_secret() {
    unsigned char bytes[32];
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked, so each pass fills from the first byte still
    // missing; a failed or empty read hands the rest to the fallback loop, which fills every
    // remaining byte and so ends the outer loop.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        // getrandom is always there on the kernels we run on; GLib's generator is the
        // fall-back.
        for (; got < sizeof bytes; ++got) bytes[got] = static_cast<unsigned char>(g_random_int());
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        // Each byte gives two characters, high nibble first: 0xa7 becomes "a7", so the secret is
        // always 64 characters of 0-9a-f, which is why it can sit unescaped inside the script's
        // string literal.
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

// The host bootstrap: the page API's private channel to the host. It keeps the per-run secret
// and the captured message handler in a closure, so a frame that posts to the handler directly
// cannot produce a call the host accepts, and nothing the page patches later sees the secret.
std::string bootstrap_script(const std::string& secret, const std::string& label) {
    // The label goes in as a JSON string literal, so a quote or backslash in it cannot end the
    // script's string.
    nlohmann::json label_json = label;
    // A two-element list; the page puts the measured length between the two parts to form its
    // refusal text.
    nlohmann::json too_large = {std::string(kCallTooLargeLead), call_too_large_tail()};
    // invoke measures the JSON text of the key plus that of the arguments, without the envelope:
    // cmd "a" with no arguments gives 3 + 2 = 5. Arguments that stringify to undefined become
    // "{}". handlers has no prototype, so an id never meets an inherited name. For a list of ids,
    // the first listener gets the payload itself and each later one a fresh parse of its JSON, so
    // one listener's changes never reach another.
    return R"JS((function () {
  "use strict";
  if (window.__MORVEX_IPC__) return;
  var mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.morvex;
  if (!mh) return;
  var post = mh.postMessage.bind(mh);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var secret = ")JS" +
           secret +
           R"JS(";
  var maxCall = )JS" +
           std::to_string(kMaxCallLength) + R"JS(;
  var tooLarge = )JS" +
           too_large.dump() + R"JS(;
  var handlers = Object.create(null);
  var nextId = (Math.floor(Math.random() * 0x3fffffff) + 1) * 64;
  var errorText = function (e) {
    return e && typeof e.message === "string" ? e.message : e;
  };
  var deliver = function (id, eventName, payload) {
    var fn = handlers[id];
    if (typeof fn !== "function") return;
    try {
      fn({ event: eventName, id: id, payload: payload });
    } catch (e) {
      console.error(e);
    }
  };
  var ipc = {
    label: )JS" +
           label_json.dump() +
           R"JS(,
    invoke: function (cmd, args) {
      var argsText = args === undefined ? undefined : stringify(args);
      if (argsText === undefined) argsText = "{}";
      var keyText = stringify(String(cmd));
      // The host refuses a larger call too; refused here, it never leaves the page.
      var length = keyText.length + argsText.length;
      if (length > maxCall) return Promise.reject(tooLarge[0] + length + tooLarge[1]);
      // Answers travel as JSON text: the reply channel does not keep the order of an object's
      // members, and some answers have a specified order. An error comes as a list holding its
      // text.
      return post('["' + secret + '",' + keyText + "," + argsText + "]").then(function (answer) {
        if (typeof answer === "string") return parse(answer);
        throw answer[0];
      }, function (e) { throw errorText(e); });
    },
    registerHandler: function (fn) {
      var id = nextId++;
      handlers[id] = fn;
      return id;
    },
    unregisterHandler: function (id) {
      delete handlers[id];
    },
    // One listener's id, or a list of them: each gets a payload of its own.
    dispatchEvent: function (ids, eventName, payload) {
      if (typeof ids === "number") return deliver(ids, eventName, payload);
      var text = stringify(payload);
      for (var k = 0; k < ids.length; k++) deliver(ids[k], eventName, k ? parse(text) : payload);
    }
  };
  Object.freeze(ipc);
  Object.defineProperty(window, "__MORVEX_IPC__", {
    value: ipc, writable: false, configurable: false, enumerable: false
  });
})();
)JS";
}

void add_page_scripts(WebKitUserContentManager* content, const std::string& secret,
                      const std::string& label, const std::vector<std::string>& scripts) {
    auto add = [&](const std::string& source) {
        // With no allow or block lists (the two nulls), the script runs in every top-frame
        // document the view loads; the local reference is dropped once the content manager has it.
        auto* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    };
    // The bootstrap is added first so that later scripts at the same injection point can already
    // find window.__MORVEX_IPC__.
    add(bootstrap_script(secret, label));
    for (auto& s : scripts) add(s);
}

}  // namespace morvex::host::gtk
