#include "shell/hooks.hpp"

namespace morvex::shell {

// The host initializes facilities in the order added, and the single-instance facility must come
// first: a later start hands over its arguments and ends there, before the others start.
void add_facilities(host::Builder& builder) {
    // 1. Single-instance facility, created with the launch-intent callback.
    // 2. Link opener, default settings.
    // 3. Updater facility, from its builder's defaults; its settings come from the configuration.
    (void)builder;
}

}  // namespace morvex::shell
