// The program's way to its parts: the module beside the executable, loaded on first use.
#include <dlfcn.h>

#include <cstring>
#include <filesystem>

#include "host/module/module.hpp"
#include "platform/folders.hpp"

namespace morvex::host::module {

namespace {

struct Loaded {
    const Parts* parts = nullptr;
    std::string error;
};

Loaded load() {
    auto exe = platform::executable_path();
    if (!exe || !exe->has_parent_path())
        return {nullptr, "the module " + std::string(kFileName) +
                             " cannot be found: the program's own path is unknown"};
    const std::string path = (exe->parent_path() / kFileName).string();
    const std::string what = "the module " + path;
    // Never unloaded: the program keeps objects and functions of it to the end. The module is
    // linked to bind its own symbols at load (so that one the program lacks fails here, not at
    // its first call); the libraries it brings bind as they would for a program linked to them.
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        const char* error = ::dlerror();
        std::string why = error ? error : "unknown error";
        // The loader's text starts with the path, which the message names already.
        if (why.rfind(path + ": ", 0) == 0) why.erase(0, path.size() + 2);
        return {nullptr, what + " cannot be loaded: " + why};
    }
    auto entry = reinterpret_cast<PartsEntry>(::dlsym(handle, kEntryName));
    if (!entry) return {nullptr, what + " is not a Morvex module (it has no " + kEntryName + ")"};
    const Parts* parts = entry();
    if (!parts || !parts->build || !parts->make_backend || !parts->make_updater)
        return {nullptr, what + " gives no usable parts"};
    if (std::strcmp(parts->build, MORVEX_MODULE_BUILD) != 0)
        return {nullptr, what + " belongs to Morvex " + parts->build + ", not to this Morvex " +
                             MORVEX_MODULE_BUILD};
    return {parts, {}};
}

const Loaded& loaded() {
    static const Loaded once = load();
    return once;
}

}  // namespace

std::variant<std::unique_ptr<Backend>, std::string> make_backend() {
    const auto& l = loaded();
    if (!l.parts) return l.error;
    return l.parts->make_backend();
}

std::variant<std::unique_ptr<Plugin>, std::string> make_updater(updater::UpdaterOptions options) {
    const auto& l = loaded();
    if (!l.parts) return l.error;
    return l.parts->make_updater(std::move(options));
}

}  // namespace morvex::host::module
