/*
 * Builds one-line scripts that call an optional method on the page's splash object, passing the
 * text as a JSON string literal, and evaluates them in a window. Quoting keeps quotes or newlines
 * in the text from breaking the script.
 */
#include "shell/splash.hpp"

#include "support/json_quote.hpp"

namespace morvex::shell {

namespace {

std::string call_script(std::string_view head, std::string_view text) {
    std::string json;
    json.reserve(128);
    support::append_json_quoted(json, text);
    std::string script;
    // The reservation covers the head, the quoted text and the two closing characters ");".
    script.reserve(head.size() + json.size() + 2);
    script += head;
    script += json;
    script += ");";
    return script;
}

}  // namespace

std::string splash_status_script(std::string_view status) {
    return call_script("window.morvexSplash?.setStatus(", status);
}

std::string splash_version_script(std::string_view version_line) {
    return call_script("window.morvexSplash?.setVersion(", version_line);
}

void set_splash_status(const host::Window& window, std::string_view status) {
    (void)window.eval(splash_status_script(status));
}

void set_splash_version(const host::Window& window, std::string_view version_line) {
    (void)window.eval(splash_version_script(version_line));
}

}  // namespace morvex::shell
