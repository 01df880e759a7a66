#include "host/facilities/single_instance/single_instance.hpp"
#include "shell/hooks.hpp"
#include "shell/second_instance.hpp"

namespace morvex::shell {

// The host initializes facilities in the order added, and the single-instance facility must come
// first: a later start hands over its arguments and ends there, before the others start.
void add_facilities(host::Builder& builder) {
    builder.plugin(host::single_instance::init(on_second_instance));
    // 2. Link opener, default settings.
    // 3. Updater facility, from its builder's defaults; its settings come from the configuration.
}

}  // namespace morvex::shell
