// The host's parts that live in a module of their own, installed beside the program: the window
// backend (GTK 3 + WebKitGTK) and the updater's work (libcurl, libsodium). Only an instance that
// goes on to open a window loads it, once the single-instance facility has let it go on; a later
// start that hands over never maps those libraries.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "host/app.hpp"
#include "host/facilities/updater/updater.hpp"

namespace morvex::host::module {

// The module's file name; it is looked for in the folder of the running executable.
inline constexpr std::string_view kFileName = "libmorvex-gtk.so";
// The function the module exports; it gives the module's `Parts`.
inline constexpr const char* kEntryName = "morvex_module_parts";

// What the module gives the program.
struct Parts {
    // The build of the program the module belongs to (MORVEX_MODULE_BUILD); the two must match.
    const char* build;
    std::unique_ptr<Backend> (*make_backend)();
    std::unique_ptr<Plugin> (*make_updater)(updater::UpdaterOptions options);
};

using PartsEntry = const Parts* (*)();

// The window system's backend, and the updater's work. An error text names the module when it
// is missing or cannot be used. How they are found is the program's choice: the program loads
// the module (loader.cpp); a test program that links the updater in makes it directly
// (linked.cpp).
std::variant<std::unique_ptr<Backend>, std::string> make_backend();
std::variant<std::unique_ptr<Plugin>, std::string> make_updater(updater::UpdaterOptions options);

}  // namespace morvex::host::module
