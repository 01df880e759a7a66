// The test programs' way to the parts: they link the updater's work in and have no window
// system of their own (they build on the headless backend), so nothing is loaded.
#include "host/module/module.hpp"

namespace morvex::host::module {

std::variant<std::unique_ptr<Backend>, std::string> make_backend() {
    return std::string("this program carries no window system; build it on a backend of its own");
}

std::variant<std::unique_ptr<Plugin>, std::string> make_updater(updater::UpdaterOptions options) {
    return updater::make_updater_work(std::move(options));
}

}  // namespace morvex::host::module
