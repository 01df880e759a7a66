/*
 * Renders the start-up failure page and serves it through the app's custom scheme. show_error_page
 * builds the HTML with error_page_text, stores it in the shared ErrorPageHolder, and only then
 * navigates the main window to ERROR_PAGE_URL. serve_error_page answers the resulting request from
 * that stored copy, or from ERROR_PAGE_FALLBACK when none is held. post_error_page lets other
 * threads queue the same work on the main thread, and the page's script sends restart_daemon and
 * close_app back through the host's page API.
 */
#include "shell/error_page.hpp"

#include <optional>
#include <utility>

#include "shell/state.hpp"

namespace morvex::shell {

// Ends inside body, right after the heading, so error_page_text can append the reason paragraph
// and the output block before ERROR_PAGE_TAIL closes the document.
const std::string_view ERROR_PAGE_HEAD = R"html(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<style>
body {
  background: #0b0e14;
  color: #e6e9ef;
  font-family: 'Segoe UI', system-ui, sans-serif;
  margin: 0;
  padding: 48px;
  line-height: 1.55;
}
h1 {
  font-size: 20px;
  color: #ff6b6b;
  margin: 0 0 10px;
}
p {
  color: #9aa5b8;
  margin: 0 0 22px;
  max-width: 70ch;
}
pre {
  background: #11151f;
  border: 1px solid #232a37;
  border-radius: 8px;
  padding: 16px;
  overflow: auto;
  font-size: 12px;
  color: #c4ccda;
  max-height: 52vh;
  white-space: pre-wrap;
}
.hint {
  margin-top: 22px;
  color: #6b7688;
  font-size: 13px;
}
.actions {
  margin-top: 26px;
  display: flex;
  flex-wrap: wrap;
  align-items: center;
  gap: 14px;
}
#restart-btn {
  background: #2b3548;
  color: #e6e9ef;
  border: 1px solid #3a4560;
  border-radius: 8px;
  padding: 10px 18px;
  font: inherit;
  font-size: 13px;
  cursor: pointer;
}
#restart-btn:hover:enabled {
  background: #333f57;
}
#restart-btn:disabled {
  opacity: 0.6;
  cursor: default;
}
#close-btn {
  background: #3a1f24;
  color: #ffb4b4;
  border: 1px solid #5c2a30;
  border-radius: 8px;
  padding: 10px 18px;
  font: inherit;
  font-size: 13px;
  cursor: pointer;
}
#close-btn:hover:enabled {
  background: #4a262c;
}
#close-btn:disabled {
  opacity: 0.6;
  cursor: default;
}
#restart-error {
  color: #ff8787;
  font-size: 13px;
  margin: 0;
}
</style>
</head>
<body>
<h1>Morvex couldn't start</h1>
)html";

// The script wraps each invoke in a Promise, so a synchronous throw from the bridge becomes a
// rejection. After a successful restart_daemon the button stays disabled and restarting stays
// true, so further clicks are ignored; only a rejection re-enables the button and shows the error
// text.
const std::string_view ERROR_PAGE_TAIL = R"html(
<div class="actions">
<button type="button" id="restart-btn">Restart daemon</button>
<button type="button" id="close-btn">Close Morvex</button>
<p id="restart-error" style="display: none"></p>
</div>
<p class="hint">Restart tries to bring the workspace service back without closing this window. Close Morvex exits the app completely.</p>
<script>
(function () {
  "use strict";
  // Decided once: a page without the host's page API has no way to reach the shell.
  const bridge = typeof window.__MORVEX__?.core?.invoke === "function" ? window.__MORVEX__.core : null;
  const restartBtn = document.getElementById("restart-btn");
  const closeBtn = document.getElementById("close-btn");
  const errorBox = document.getElementById("restart-error");

  function messageOf(e) {
    if (e && e.message) return String(e.message);
    return String(e);
  }
  function showMessage(text) {
    if (!errorBox) return;
    errorBox.textContent = text;
    errorBox.style.display = "block";
  }
  function call(cmd) {
    return new Promise(function (resolve) { resolve(bridge.invoke(cmd)); });
  }

  let restarting = false;
  if (restartBtn) {
    restartBtn.addEventListener("click", function () {
      if (restarting) return;
      if (!bridge) {
        showMessage("Restarting is unavailable in this window because the page-to-host bridge is missing.");
        return;
      }
      restarting = true;
      restartBtn.disabled = true;
      restartBtn.textContent = "Restarting...";
      if (errorBox) errorBox.style.display = "none";
      call("restart_daemon").then(function () {
        restartBtn.textContent = "Restarting... waiting for the workspace service";
      }, function (e) {
        restarting = false;
        restartBtn.disabled = false;
        restartBtn.textContent = "Restart daemon";
        showMessage("Restart failed: " + messageOf(e));
      });
    });
  }

  if (closeBtn) {
    closeBtn.addEventListener("click", function () {
      closeBtn.disabled = true;
      closeBtn.textContent = "Closing...";
      if (!bridge) {
        showMessage("Closing is unavailable in this window because the page-to-host bridge is missing.");
        closeBtn.disabled = false;
        closeBtn.textContent = "Close Morvex";
        return;
      }
      call("close_app").catch(function (e) {
        closeBtn.disabled = false;
        closeBtn.textContent = "Close Morvex";
        showMessage("Close failed: " + messageOf(e));
      });
    });
  }
})();
</script>
</body>
</html>
)html";

// Escapes only &, < and >, because its output is placed in element content and never in attribute
// values; for example "a<b & c" becomes "a&lt;b &amp; c". The reserve is a lower bound, since each
// escape adds bytes.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Joins the lines with line feeds and escapes the result once, so {"x", "<y>"} yields
// "x\n&lt;y&gt;". With no lines, ERROR_PAGE_NO_OUTPUT is inserted as it stands, without escaping.
// The extra 32 bytes cover the 18 bytes of the p and pre tags; escaping can still make the page
// outgrow the reserve.
std::string error_page_text(std::string_view reason, const std::vector<std::string>& lines) {
    std::string block;
    if (lines.empty()) {
        block = ERROR_PAGE_NO_OUTPUT;
    } else {
        std::string joined;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i) joined += '\n';
            joined += lines[i];
        }
        block = html_escape(joined);
    }
    std::string page;
    page.reserve(ERROR_PAGE_HEAD.size() + ERROR_PAGE_TAIL.size() + reason.size() + block.size() +
                 32);
    page += ERROR_PAGE_HEAD;
    page += "<p>";
    page += html_escape(reason);
    page += "</p><pre>";
    page += block;
    page += "</pre>";
    page += ERROR_PAGE_TAIL;
    return page;
}

void show_error_page(const host::Window& window, const std::string& reason,
                     const std::vector<std::string>& lines) {
    std::string page = error_page_text(reason, lines);
    // When no holder is registered or its lock is poisoned, the new text is dropped but the
    // navigation still happens, so the request gets whatever page was stored before, or the
    // fallback.
    if (auto holder = window.app_handle().state().try_state<ErrorPageHolder>()) {
        auto guard = holder->lock();
        if (!guard.poisoned()) *guard = std::move(page);
    }
    // Stored first, so the request this navigation causes finds the new page. The same address
    // again loads the page anew.
    (void)window.navigate(std::string(ERROR_PAGE_URL));
}

// Callable from any thread: the reason and lines are moved into the task, and nothing happens if
// no window named main exists when the task runs. Whether scheduling succeeded is ignored.
void post_error_page(const host::AppHandle& app, std::string reason,
                     std::vector<std::string> lines) {
    (void)app.run_on_main_thread([app, reason = std::move(reason), lines = std::move(lines)] {
        if (auto main = app.get_window("main")) show_error_page(*main, reason, lines);
    });
}

void serve_error_page(host::AppHandle app, const host::SchemeRequest& request,
                      host::SchemeResponder responder) {
    (void)request;  // every method and path gets the same page
    // Copied under the lock so that the response is built without holding it; an empty stored
    // page, like a missing holder, selects ERROR_PAGE_FALLBACK.
    std::string page;
    if (auto holder = app.state().try_state<ErrorPageHolder>()) {
        auto guard = holder->lock();
        if (!guard.poisoned()) page = *guard;
    }
    if (page.empty()) page = ERROR_PAGE_FALLBACK;
    host::SchemeResponse response;
    // Always 200 with the page's content type, whatever was requested.
    response.status = 200;
    response.headers.emplace_back("Content-Type", std::string(ERROR_PAGE_CONTENT_TYPE));
    response.body.assign(page.begin(), page.end());
    responder.respond(std::move(response));
}

}  // namespace morvex::shell
