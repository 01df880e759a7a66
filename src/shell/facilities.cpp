#include "host/facilities/single_instance/single_instance.hpp"
#ifndef _WIN32
#include "host/facilities/opener/opener.hpp"
#include "host/facilities/updater/updater.hpp"
#endif
#include "shell/hooks.hpp"
#include "shell/second_instance.hpp"

namespace morvex::shell {

// The host initializes facilities in the order added, and the single-instance facility must come
// first: a later start hands over its arguments and ends there, before the others start.
void add_facilities(host::Builder& builder) {
    builder.plugin(host::single_instance::init(on_second_instance));
#ifndef _WIN32
    // 2. Link opener, default settings.
    builder.plugin(std::make_unique<host::opener::OpenerPlugin>());
    // 3. Updater facility, from its builder's defaults; its settings come from the configuration.
    builder.plugin(std::make_unique<host::updater::UpdaterPlugin>());
#endif
}

}  // namespace morvex::shell
