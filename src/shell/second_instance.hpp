// A later start of the program: the running instance brings its window forward and passes a
// workspace folder or a morvex:// link from the later start's arguments to the pages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/app.hpp"

namespace morvex::shell {

inline constexpr std::string_view LAUNCH_INTENT_EVENT = "morvex://launch-intent";

struct LaunchIntent {
    std::optional<std::string> workspace;  // the value given with --workspace
    std::optional<std::string> deep_link;  // a whole argument that starts with morvex://
    bool operator==(const LaunchIntent&) const = default;
};

// {"workspace":..., "deep_link":...}, in that order, each a string or null.
nlohmann::ordered_json launch_intent_json(const LaunchIntent& intent);

// Reads the arguments after the program path: "--workspace" takes the next argument,
// "--workspace=" the rest of its own, an argument that starts with "morvex://" is the link.
// An empty value clears the workspace; the last occurrence of each kind wins. Byte for byte,
// case-sensitive.
LaunchIntent parse_launch_args(const std::vector<std::string>& args);

// Unminimize, show, set focus, in that order; failures are dropped.
void focus_window(const host::Window& window);

// The single-instance facility's callback, on the main thread: brings `main` forward and
// emits the launch intent when the arguments carry one. `cwd` is not used: a relative
// workspace goes to the pages as given.
void on_second_instance(host::AppHandle app, std::vector<std::string> args, std::string cwd);

}  // namespace morvex::shell
