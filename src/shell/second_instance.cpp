/*
 * Turns a later start's argument list into a launch intent and, in the running instance, raises
 * the main window before sending that intent to the pages as ordered JSON. on_second_instance
 * drives the whole path: focus_window, then parse_launch_args, then launch_intent_json. The event
 * is emitted only when at least one field is set.
 */
#include "shell/second_instance.hpp"

namespace morvex::shell {

namespace {
constexpr std::string_view kWorkspaceOption = "--workspace";
constexpr std::string_view kWorkspacePrefix = "--workspace=";
constexpr std::string_view kLinkPrefix = "morvex://";

// Maps an empty value to nullopt, so "--workspace=" clears an earlier workspace instead of setting
// it to "".
std::optional<std::string> non_empty(std::string_view value) {
    if (value.empty()) return std::nullopt;
    return std::string(value);
}
}  // namespace

nlohmann::ordered_json launch_intent_json(const LaunchIntent& intent) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["workspace"] = intent.workspace ? nlohmann::ordered_json(*intent.workspace) : nullptr;
    j["deep_link"] = intent.deep_link ? nlohmann::ordered_json(*intent.deep_link) : nullptr;
    return j;
}

LaunchIntent parse_launch_args(const std::vector<std::string>& args) {
    LaunchIntent intent;
    // The first argument is the program path, whatever it holds.
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == kWorkspaceOption) {
            if (i + 1 < args.size()) {
                intent.workspace = non_empty(args[i + 1]);
                ++i;  // consumed, even when it looks like an option or a link
            } else {
                // A trailing "--workspace" with nothing after it also clears:
                // ["prog","--workspace","a","--workspace"] ends with no workspace.
                intent.workspace.reset();
            }
        } else if (arg.starts_with(kWorkspacePrefix)) {
            intent.workspace = non_empty(arg.substr(kWorkspacePrefix.size()));
        } else if (arg.starts_with(kLinkPrefix)) {
            intent.deep_link = std::string(arg);
        }
    }
    return intent;
}

void focus_window(const host::Window& window) {
    (void)window.unminimize();
    (void)window.show();
    (void)window.set_focus();
}

void on_second_instance(host::AppHandle app, std::vector<std::string> args, std::string cwd) {
    (void)cwd;
    auto main = app.get_window("main");
    // Without the main window there is nothing to focus and no page to inform, so the arguments
    // are not even parsed.
    if (!main) return;
    focus_window(*main);
    LaunchIntent intent = parse_launch_args(args);
    if (!intent.workspace && !intent.deep_link) return;
    (void)app.emit_ordered(LAUNCH_INTENT_EVENT, launch_intent_json(intent));
}

}  // namespace morvex::shell
