// The host's own core command sets: events, window controls and queries, application
// information and path helpers. A command of a core set that this host does not serve
// answers an error naming it.
#include <cstdlib>
#include <filesystem>
#include <set>

#include "host/access/command_sets.hpp"
#include "host/core.hpp"
#include "host/core_paths.hpp"
#include "platform/folders.hpp"

namespace morvex::host {

namespace {

using nlohmann::json;

// The version of this host layer, answered by `toolkit_version`.
constexpr std::string_view kToolkitVersion = "1.0.0";

// Whether `command` is one of the core set's declared commands, served or not; any other
// name is not found.
bool is_declared(std::string_view set, std::string_view command) {
    const auto* decl = find_command_set("core:" + std::string(set));
    if (!decl) return false;
    for (auto c : decl->commands)
        if (c == command) return true;
    return false;
}

std::string key_of(std::string_view set, std::string_view command) {
    return "plugin:" + std::string(set) + "|" + std::string(command);
}

void answer(Invocation& inv, const MaybeError& err) {
    if (err)
        inv.responder.reject(*err);
    else
        inv.responder.resolve(nullptr);
}

std::optional<std::string> string_arg(const json& args, const char* name) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(name);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

json size_json(PhysicalSize s) {
    return json{{"width", s.width}, {"height", s.height}};
}
json position_json(PhysicalPosition p) {
    return json{{"x", p.x}, {"y", p.y}};
}
json monitor_json(const std::optional<MonitorInfo>& m) {
    if (!m) return nullptr;
    json out;
    out["name"] = m->name ? json(*m->name) : json(nullptr);
    out["size"] = size_json(m->size);
    out["position"] = position_json(m->position);
    out["workArea"] = json{{"position", position_json(m->work_area_position)},
                           {"size", size_json(m->work_area_size)}};
    out["scaleFactor"] = m->scale_factor;
    return out;
}

bool is_id(const json& args, const char* name) {
    auto it = args.find(name);
    return it != args.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0;
}

// --- event -----------------------------------------------------------------------------------

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (c >= 0x80) continue;
        if (std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_') continue;
        return false;
    }
    return true;
}

bool event_command(AppCore& core, std::string_view command, Invocation& inv) {
    const json& args = inv.args;
    auto event = string_arg(args, "event");
    if (!event || !valid_event_name(*event)) {
        inv.responder.reject(
            "invalid event name: event names may contain only letters, digits, '-', '/', ':' "
            "and '_'");
        return true;
    }
    if (command == "listen") {
        if (!is_id(args, "handler")) {
            inv.responder.reject("invalid args `handler` for command `listen`: expected a number");
            return true;
        }
        auto id = core.listen(*event, inv.webview_label, args["handler"].get<std::uint64_t>());
        inv.responder.resolve(id);
        return true;
    }
    if (command == "unlisten") {
        if (!is_id(args, "eventId")) {
            inv.responder.reject(
                "invalid args `eventId` for command `unlisten`: expected a number");
            return true;
        }
        core.unlisten(*event, args["eventId"].get<std::uint64_t>());
        inv.responder.resolve(nullptr);
        return true;
    }
    json payload = args.contains("payload") ? args["payload"] : json(nullptr);
    if (command == "emit") {
        answer(inv, core.emit(*event, payload));
        return true;
    }
    // emit_to: a label, or a target object with a kind and a label.
    const json target = args.contains("target") ? args["target"] : json(nullptr);
    std::optional<std::string> label;
    if (target.is_string()) {
        label = target.get<std::string>();
    } else if (target.is_object()) {
        std::string kind = target.value("kind", std::string("AnyLabel"));
        if (kind != "Any") label = target.value("label", std::string());
    } else {
        inv.responder.reject("invalid args `target` for command `emit_to`");
        return true;
    }
    answer(inv, label ? core.emit(*event, payload, &*label) : core.emit(*event, payload));
    return true;
}

// --- window ----------------------------------------------------------------------------------

bool window_command(AppCore& core, std::string_view command, Invocation& inv) {
    if (command == "get_all_windows") {
        json labels = json::array();
        for (auto& w : core.backend().windows()) labels.push_back(w->label());
        inv.responder.resolve(labels);
        return true;
    }
    if (command == "cursor_position") {
        std::shared_ptr<WindowBackend> any;
        if (inv.window) any = core.backend().window(inv.window->label());
        auto p = any ? any->cursor_position() : std::nullopt;
        if (!p) {
            inv.responder.reject("the cursor position is not available");
            return true;
        }
        inv.responder.resolve(position_json(*p));
        return true;
    }
    std::string label;
    if (auto l = string_arg(inv.args, "label"))
        label = *l;
    else if (inv.window)
        label = inv.window->label();
    auto w = core.backend().window(label);
    if (!w) {
        inv.responder.reject("window not found");
        return true;
    }
    using Op = MaybeError (WindowBackend::*)();
    static const std::map<std::string_view, Op> kOps = {
        {"close", &WindowBackend::close},
        {"minimize", &WindowBackend::minimize},
        {"unminimize", &WindowBackend::unminimize},
        {"maximize", &WindowBackend::maximize},
        {"unmaximize", &WindowBackend::unmaximize},
        {"start_dragging", &WindowBackend::start_dragging},
        {"show", &WindowBackend::show},
        {"hide", &WindowBackend::hide},
        {"set_focus", &WindowBackend::set_focus},
    };
    if (auto it = kOps.find(command); it != kOps.end()) {
        answer(inv, ((*w).*(it->second))());
        return true;
    }
    if (command == "toggle_maximize" || command == "internal_toggle_maximize") {
        if (command == "internal_toggle_maximize" && !w->is_maximizable()) {
            inv.responder.resolve(nullptr);
            return true;
        }
        answer(inv, w->is_maximized() ? w->unmaximize() : w->maximize());
        return true;
    }
    using Query = bool (WindowBackend::*)() const;
    static const std::map<std::string_view, Query> kFlags = {
        {"is_maximized", &WindowBackend::is_maximized},
        {"is_minimized", &WindowBackend::is_minimized},
        {"is_visible", &WindowBackend::is_visible},
        {"is_focused", &WindowBackend::is_focused},
        {"is_decorated", &WindowBackend::is_decorated},
        {"is_resizable", &WindowBackend::is_resizable},
        {"is_fullscreen", &WindowBackend::is_fullscreen},
        {"is_always_on_top", &WindowBackend::is_always_on_top},
        {"is_enabled", &WindowBackend::is_enabled},
        {"is_closable", &WindowBackend::is_closable},
        {"is_maximizable", &WindowBackend::is_maximizable},
        {"is_minimizable", &WindowBackend::is_minimizable},
    };
    if (auto it = kFlags.find(command); it != kFlags.end()) {
        inv.responder.resolve(((*w).*(it->second))());
        return true;
    }
    if (command == "title") {
        inv.responder.resolve(w->title());
    } else if (command == "inner_size") {
        inv.responder.resolve(size_json(w->inner_size()));
    } else if (command == "outer_size") {
        inv.responder.resolve(size_json(w->outer_size()));
    } else if (command == "inner_position") {
        inv.responder.resolve(position_json(w->inner_position()));
    } else if (command == "outer_position") {
        inv.responder.resolve(position_json(w->outer_position()));
    } else if (command == "scale_factor") {
        inv.responder.resolve(w->scale_factor());
    } else if (command == "theme") {
        auto t = w->theme();
        inv.responder.resolve(t ? json(*t) : json(nullptr));
    } else if (command == "current_monitor") {
        inv.responder.resolve(monitor_json(w->current_monitor()));
    } else if (command == "primary_monitor") {
        inv.responder.resolve(monitor_json(w->primary_monitor()));
    } else if (command == "available_monitors") {
        json all = json::array();
        for (auto& m : w->available_monitors()) all.push_back(monitor_json(m));
        inv.responder.resolve(all);
    } else {
        return false;
    }
    return true;
}

// --- app -------------------------------------------------------------------------------------

json bundle_type() {
    if (const char* image = std::getenv("APPIMAGE"); image && *image) return "appimage";
    auto exe = platform::executable_path();
    if (exe && exe->string().rfind("/usr/", 0) == 0) return "deb";
    return nullptr;
}

bool app_command(AppCore& core, std::string_view command, Invocation& inv) {
    const auto& ctx = core.context();
    if (command == "version") {
        inv.responder.resolve(ctx.package.version.to_string());
    } else if (command == "name") {
        inv.responder.resolve(ctx.package.name);
    } else if (command == "identifier") {
        inv.responder.resolve(ctx.config.identifier);
    } else if (command == "toolkit_version") {
        inv.responder.resolve(std::string(kToolkitVersion));
    } else if (command == "supports_multiple_windows") {
        inv.responder.resolve(true);
    } else if (command == "bundle_type") {
        inv.responder.resolve(bundle_type());
    } else {
        return false;
    }
    return true;
}

// --- path ------------------------------------------------------------------------------------

std::optional<std::string> env_dir(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v || v[0] != '/') return std::nullopt;
    return std::string(v);
}

std::optional<std::string> home_dir() {
    return env_dir("HOME");
}

std::optional<std::string> xdg_dir(const char* name, const char* fallback) {
    if (auto v = env_dir(name)) return v;
    auto home = home_dir();
    if (!home) return std::nullopt;
    return paths::join({*home, fallback});
}

std::optional<std::string> base_directory(AppCore& core, int directory) {
    const std::string& id = core.context().config.identifier;
    auto app_dir = [&](std::optional<std::string> base) -> std::optional<std::string> {
        if (!base) return std::nullopt;
        return paths::join({*base, id});
    };
    switch (directory) {
        case 2:
            return xdg_dir("XDG_CACHE_HOME", ".cache");
        case 3:
            return xdg_dir("XDG_CONFIG_HOME", ".config");
        case 4: {
            auto d = platform::roaming_data_dir();
            return d ? std::optional<std::string>(d->string()) : std::nullopt;
        }
        case 5: {
            auto d = platform::local_data_dir();
            return d ? std::optional<std::string>(d->string()) : std::nullopt;
        }
        case 11: {
            auto d = core.handle().resource_dir();
            return d ? std::optional<std::string>(d->string()) : std::nullopt;
        }
        case 12:
            return env_dir("TMPDIR").value_or("/tmp");
        case 13:
            return app_dir(xdg_dir("XDG_CONFIG_HOME", ".config"));
        case 14: {
            auto d = core.handle().app_data_dir();
            return d ? std::optional<std::string>(d->string()) : std::nullopt;
        }
        case 15: {
            auto d = core.handle().app_local_data_dir();
            return d ? std::optional<std::string>(d->string()) : std::nullopt;
        }
        case 16:
            return app_dir(xdg_dir("XDG_CACHE_HOME", ".cache"));
        case 17: {
            auto d = core.handle().app_log_dir();
            return d ? std::optional<std::string>(d->string()) : std::nullopt;
        }
        case 19: {
            auto home = home_dir();
            if (!home) return std::nullopt;
            return paths::join({*home, ".local/bin"});
        }
        case 20: {
            auto data = xdg_dir("XDG_DATA_HOME", ".local/share");
            if (!data) return std::nullopt;
            return paths::join({*data, "fonts"});
        }
        case 21:
            return home_dir();
        case 22:
            return env_dir("XDG_RUNTIME_DIR");
        default:
            return std::nullopt;
    }
}

bool path_command(AppCore& core, std::string_view command, Invocation& inv) {
    const json& args = inv.args;
    auto need_path = [&]() -> std::optional<std::string> {
        auto p = string_arg(args, "path");
        if (!p)
            inv.responder.reject("invalid args `path` for command `" + std::string(command) +
                                 "`: expected a string");
        return p;
    };
    auto need_paths = [&]() -> std::optional<std::vector<std::string>> {
        if (!args.is_object() || !args.contains("paths") || !args["paths"].is_array()) {
            inv.responder.reject("invalid args `paths` for command `" + std::string(command) +
                                 "`: expected a list of strings");
            return std::nullopt;
        }
        std::vector<std::string> out;
        for (auto& p : args["paths"]) {
            if (!p.is_string()) {
                inv.responder.reject("invalid args `paths` for command `" + std::string(command) +
                                     "`: expected a list of strings");
                return std::nullopt;
            }
            out.push_back(p.get<std::string>());
        }
        return out;
    };
    if (command == "basename") {
        auto p = need_path();
        if (!p) return true;
        inv.responder.resolve(paths::basename(*p, string_arg(args, "ext").value_or("")));
    } else if (command == "dirname") {
        if (auto p = need_path()) inv.responder.resolve(paths::dirname(*p));
    } else if (command == "extname") {
        if (auto p = need_path()) inv.responder.resolve(paths::extname(*p));
    } else if (command == "is_absolute") {
        if (auto p = need_path()) inv.responder.resolve(paths::is_absolute(*p));
    } else if (command == "normalize") {
        if (auto p = need_path()) inv.responder.resolve(paths::normalize(*p));
    } else if (command == "join") {
        if (auto ps = need_paths()) inv.responder.resolve(paths::join(*ps));
    } else if (command == "resolve") {
        auto ps = need_paths();
        if (!ps) return true;
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        if (ec) {
            inv.responder.reject("the working folder is not available: " + ec.message());
            return true;
        }
        inv.responder.resolve(paths::resolve(cwd.string(), *ps));
    } else if (command == "resolve_directory") {
        if (!args.is_object() || !args.contains("directory") ||
            !args["directory"].is_number_integer()) {
            inv.responder.reject(
                "invalid args `directory` for command `resolve_directory`: expected a number");
            return true;
        }
        int directory = args["directory"].get<int>();
        auto base = base_directory(core, directory);
        if (!base) {
            inv.responder.reject("unknown path: the folder " + std::to_string(directory) +
                                 " is not available on this system");
            return true;
        }
        auto sub = string_arg(args, "path");
        inv.responder.resolve(sub && !sub->empty() ? paths::join({*base, *sub}) : *base);
    } else {
        return false;
    }
    return true;
}

}  // namespace

bool handle_core_command(AppCore& core, std::string_view set, std::string_view command,
                         Invocation& inv) {
    if (!is_declared(set, command)) return false;
    bool served = false;
    if (set == "event")
        served = event_command(core, command, inv);
    else if (set == "window")
        served = window_command(core, command, inv);
    else if (set == "app")
        served = app_command(core, command, inv);
    else if (set == "path")
        served = path_command(core, command, inv);
    if (!served)
        inv.responder.reject("Command " + key_of(set, command) + " is not supported by this host");
    return true;
}

}  // namespace morvex::host
