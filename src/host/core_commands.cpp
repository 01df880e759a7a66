// The host's own core command sets: events, window controls and queries, application
// information and path helpers. A command of a core set that this host does not serve
// answers an error naming it.
#include <cstdlib>
#include <filesystem>
#include <set>

#include "host/access/command_sets.hpp"
#include "host/args.hpp"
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
    // Declarations are looked up under "core:<set>". An unknown set or command returns false, so
    // handle_core_command leaves the call unanswered for other routes.
    const auto* decl = find_command_set("core:" + std::string(set));
    if (!decl) return false;
    for (auto c : decl->commands)
        if (c == command) return true;
    return false;
}

// For example, set "window" and command "foo" give "plugin:window|foo", the key used in the
// not-supported message.
std::string key_of(std::string_view set, std::string_view command) {
    return "plugin:" + std::string(set) + "|" + std::string(command);
}

// Success answers null, because these commands return nothing.
void answer(Invocation& inv, const MaybeError& err) {
    if (err)
        inv.responder.reject(*err);
    else
        inv.responder.resolve(nullptr);
}

// Answers the reader's error when a read failed; true when the call was answered.
bool rejected(Invocation& inv, const ArgReader& args) {
    // Answers with the reader's first recorded error, so a handler can do several reads and check
    // once.
    if (args.ok()) return false;
    inv.responder.reject(args.error());
    return true;
}

json size_json(PhysicalSize s) {
    return json{{"width", s.width}, {"height", s.height}};
}
json position_json(PhysicalPosition p) {
    return json{{"x", p.x}, {"y", p.y}};
}
// An absent monitor answers null and an unnamed one has a null name. Keys are camelCase (workArea,
// scaleFactor), matching the page side.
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

// --- event -----------------------------------------------------------------------------------

constexpr std::string_view kEventNameRule =
    "invalid event name: event names may contain only letters, digits, '-', '/', ':' and '_'";

// Whom emit_to delivers to: every listener, or those of one label.
struct EmitTarget {
    // Absent label: deliver to every listener. Present label: restrict delivery to it; the empty
    // label from kind "App" matches no page listener.
    std::optional<std::string> label;
};

// A target is a label, or an object with a kind and, for every kind but "Any" and "App", a label.
std::optional<EmitTarget> read_target(ArgReader& args) {
    // value() is used rather than string() because the target may be a plain label or an object.
    const json& target = args.value("target");
    // A bare string is taken as a label, the same as kind AnyLabel.
    if (target.is_string()) return EmitTarget{target.get<std::string>()};
    if (target.is_null()) {
        args.fail("target", "missing required key `target`");
        return std::nullopt;
    }
    if (!target.is_object()) {
        args.fail("target", "expected a label or an object with `kind` and `label`, got " +
                                json_type_text(target));
        return std::nullopt;
    }
    std::optional<std::string> kind, label;
    // Both fields are read the same way: absent or null leaves them unset, and a non-string fails
    // the whole target.
    for (auto [name, out] : {std::pair{"kind", &kind}, std::pair{"label", &label}}) {
        auto it = target.find(name);
        if (it == target.end() || it->is_null()) continue;
        if (!it->is_string()) {
            args.fail("target", std::string("its `") + name + "` must be a string, got " +
                                    json_type_text(*it));
            return std::nullopt;
        }
        *out = it->get<std::string>();
    }
    // With no kind the target is AnyLabel. For example, `{"label":"main"}` targets "main", while
    // `{"kind":"Window"}` fails for want of a label.
    if (!kind) kind = "AnyLabel";
    if (*kind == "Any") return EmitTarget{std::nullopt};
    // No listener of a page belongs to the application itself.
    if (*kind == "App") return EmitTarget{std::string()};
    // Every remaining accepted kind needs a label and is then treated alike: only the label is
    // used.
    if (*kind != "AnyLabel" && *kind != "Window" && *kind != "Webview" &&
        *kind != "WebviewWindow") {
        args.fail("target", "unknown target kind `" + *kind + "`");
        return std::nullopt;
    }
    if (!label) {
        args.fail("target", "the target kind `" + *kind + "` needs a `label`");
        return std::nullopt;
    }
    return EmitTarget{std::move(label)};
}

// The event name is read and checked for every event command, so a bad name is rejected before
// handler ids or targets are looked at.
bool event_command(AppCore& core, std::string_view command, Invocation& inv) {
    ArgReader args(inv.args, command);
    const std::string event = args.string("event");
    if (rejected(inv, args)) return true;
    if (!valid_event_name(event)) {
        inv.responder.reject(std::string(kEventNameRule));
        return true;
    }
    if (command == "listen") {
        // The handler id must be a non-negative integer a page can send exactly; it is stored
        // alongside the calling page's label.
        auto id = static_cast<std::uint64_t>(args.integer("handler", 0, kMaxPageInteger));
        if (rejected(inv, args)) return true;
        // nullopt means the page already has kMaxListenersPerPage listeners.
        auto listening = core.listen(event, inv.webview_label, id);
        if (!listening) {
            inv.responder.reject("too many event listeners: a page may have at most " +
                                 std::to_string(kMaxListenersPerPage));
            return true;
        }
        inv.responder.resolve(*listening);
        return true;
    }
    if (command == "unlisten") {
        // Removal is keyed by the event name together with the id that listen answered.
        auto id = static_cast<std::uint64_t>(args.integer("eventId", 0, kMaxPageInteger));
        if (rejected(inv, args)) return true;
        core.unlisten(event, id);
        inv.responder.resolve(nullptr);
        return true;
    }
    // A missing payload reads as null and is forwarded as a null payload.
    const json& payload = args.value("payload");
    if (command == "emit") {
        answer(inv, core.emit(event, payload));
        return true;
    }
    // Any declared event command other than listen, unlisten and emit takes this targeted path and
    // needs a target.
    auto target = read_target(args);
    if (rejected(inv, args)) return true;
    // A present label, including the empty one from kind "App", limits delivery to that label; an
    // absent one emits to all.
    answer(inv,
           target->label ? core.emit(event, payload, &*target->label) : core.emit(event, payload));
    return true;
}

// --- window ----------------------------------------------------------------------------------

bool window_command(AppCore& core, std::string_view command, Invocation& inv) {
    // These two commands read no arguments and need no target window, so they come before the
    // label lookup.
    if (command == "get_all_windows") {
        json labels = json::array();
        for (auto& w : core.backend().windows()) labels.push_back(w->label());
        inv.responder.resolve(labels);
        return true;
    }
    // Uses the calling window; a call from a page with no window, or a backend that gives no
    // position, is rejected.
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
    ArgReader args(inv.args, command);
    std::optional<std::string> given = args.optional_string("label");
    if (rejected(inv, args)) return true;
    // No label: the calling window.
    std::string label = given ? *given : inv.window ? inv.window->label() : std::string();
    auto w = core.backend().window(label);
    if (!w) {
        inv.responder.reject("window not found");
        return true;
    }
    using Op = MaybeError (WindowBackend::*)();
    // Built once on first use: each entry is a parameterless backend member answering null or an
    // error.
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
    // The internal variant resolves quietly on a window that cannot be maximized; the public one
    // toggles regardless.
    if (command == "toggle_maximize" || command == "internal_toggle_maximize") {
        if (command == "internal_toggle_maximize" && !w->is_maximizable()) {
            inv.responder.resolve(nullptr);
            return true;
        }
        answer(inv, w->is_maximized() ? w->unmaximize() : w->maximize());
        return true;
    }
    using Query = bool (WindowBackend::*)() const;
    // Flag queries answer a JSON boolean from a const member of the backend window.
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
        // Declared but unhandled here, so handle_core_command rejects it as not supported.
        return false;
    }
    return true;
}

// --- app -------------------------------------------------------------------------------------

json bundle_type() {
    // A non-empty APPIMAGE variable wins; otherwise an executable under /usr/ reads as "deb";
    // anything else answers null.
    if (const char* image = std::getenv("APPIMAGE"); image && *image) return "appimage";
    auto exe = platform::executable_path();
    if (exe && exe->string().rfind("/usr/", 0) == 0) return "deb";
    return nullptr;
}

bool app_command(AppCore& core, std::string_view command, Invocation& inv) {
    const auto& ctx = core.context();
    if (command == "version") {
        // The version comes from the package descriptor, not from config.version.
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
    // Only absolute values count; an unset, empty or relative variable is treated as absent.
    const char* v = std::getenv(name);
    if (!v || !*v || v[0] != '/') return std::nullopt;
    return std::string(v);
}

std::optional<std::string> home_dir() {
    return env_dir("HOME");
}

// The XDG variable if absolute, otherwise HOME joined with the fallback, such as ".cache"; without
// an absolute HOME the folder is unavailable.
std::optional<std::string> xdg_dir(const char* name, const char* fallback) {
    if (auto v = env_dir(name)) return v;
    auto home = home_dir();
    if (!home) return std::nullopt;
    return paths::join({*home, fallback});
}

// Maps folder numbers to base paths. Numbers inside the accepted range with no case here (1, 6 to
// 10, 18, 23) reach default and are rejected as not available.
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
            // Never absent: a missing or relative TMPDIR falls back to /tmp.
            return env_dir("TMPDIR").value_or("/tmp");
        case 13:
            // Numbers 13 and 16 append the identifier to the config and cache bases; 14, 15 and 17
            // come from the app handle instead.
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

// The folder numbers pages may ask for (1 audio ... 23 templates).
constexpr std::int64_t kFirstDirectory = 1;
// integer() enforces this range before base_directory sees the number, so the int cast cannot
// truncate.
constexpr std::int64_t kLastDirectory = 23;

bool path_command(AppCore& core, std::string_view command, Invocation& inv) {
    // One reader serves every path command; an unmatched command returns false without reading
    // anything.
    ArgReader args(inv.args, command);
    if (command == "basename") {
        std::string p = args.string("path");
        // An absent or null ext reads the same as an empty one. When path already failed, this
        // read is skipped by the sticky error.
        std::string ext = args.optional_string("ext").value_or("");
        if (!rejected(inv, args)) inv.responder.resolve(paths::basename(p, ext));
    } else if (command == "dirname" || command == "extname" || command == "is_absolute" ||
               command == "normalize") {
        std::string p = args.string("path");
        if (rejected(inv, args)) return true;
        if (command == "dirname")
            inv.responder.resolve(paths::dirname(p));
        else if (command == "extname")
            inv.responder.resolve(paths::extname(p));
        else if (command == "is_absolute")
            inv.responder.resolve(paths::is_absolute(p));
        else
            inv.responder.resolve(paths::normalize(p));
    } else if (command == "join") {
        auto ps = args.strings("paths");
        if (!rejected(inv, args)) inv.responder.resolve(paths::join(ps));
    } else if (command == "resolve") {
        auto ps = args.strings("paths");
        if (rejected(inv, args)) return true;
        std::error_code ec;
        // resolve anchors relative entries at the process's current working folder; if that cannot
        // be read, the call is rejected with the system's message.
        auto cwd = std::filesystem::current_path(ec);
        if (ec) {
            inv.responder.reject("the working folder is not available: " + ec.message());
            return true;
        }
        inv.responder.resolve(paths::resolve(cwd.string(), ps));
    } else if (command == "resolve_directory") {
        auto directory =
            static_cast<int>(args.integer("directory", kFirstDirectory, kLastDirectory));
        auto sub = args.optional_string("path");
        if (rejected(inv, args)) return true;
        auto base = base_directory(core, directory);
        if (!base) {
            inv.responder.reject("unknown path: the folder " + std::to_string(directory) +
                                 " is not available on this system");
            return true;
        }
        // An absent or empty sub-path answers the base folder alone.
        inv.responder.resolve(sub && !sub->empty() ? paths::join({*base, *sub}) : *base);
    } else {
        return false;
    }
    return true;
}

}  // namespace

// Returns false only for commands the set does not declare. A declared command is always answered:
// served, or rejected as not supported when its set handler returns false or the set has no
// handler here.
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
