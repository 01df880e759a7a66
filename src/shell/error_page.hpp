// The shell's own error page: built from a reason and the service's last error lines, kept in
// ErrorPageHolder, served under the morvex-error scheme and shown in the window `main`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/app.hpp"

namespace morvex::shell {

// Opens every page: document type, character set, style sheet, start of the body, heading.
extern const std::string_view ERROR_PAGE_HEAD;
// Closes every page: the actions row, the hint, the page script, the end of the document.
extern const std::string_view ERROR_PAGE_TAIL;

inline constexpr std::string_view ERROR_PAGE_URL = "morvex-error://localhost/index.html";
inline constexpr std::string_view ERROR_PAGE_SCHEME = "morvex-error";
inline constexpr std::string_view ERROR_PAGE_NO_OUTPUT =
    "(no output was captured from the background service)";
inline constexpr std::string_view ERROR_PAGE_FALLBACK =
    "<!doctype html><html><body>(no error page content is available yet)</body></html>";
inline constexpr std::string_view ERROR_PAGE_CONTENT_TYPE = "text/html; charset=utf-8";

// "&" -> "&amp;", then "<" -> "&lt;", then ">" -> "&gt;"; quotes stay as they are.
std::string html_escape(std::string_view text);

// The whole page text for a reason and the output lines (oldest first).
std::string error_page_text(std::string_view reason, const std::vector<std::string>& lines);

// Stores the page in ErrorPageHolder, then sends the window to ERROR_PAGE_URL. Main thread.
void show_error_page(const host::Window& window, const std::string& reason,
                     const std::vector<std::string>& lines);

// Hands the showing of an error page on `main` to the main thread; nothing happens when the
// event loop has ended or the window is gone.
void post_error_page(const host::AppHandle& app, std::string reason,
                     std::vector<std::string> lines);

// Handler of the morvex-error scheme: every request gets the current page (or the fallback).
void serve_error_page(host::AppHandle app, const host::SchemeRequest& request,
                      host::SchemeResponder responder);

}  // namespace morvex::shell
