#include "host/core.hpp"

namespace morvex::host {

bool handle_core_command(AppCore&, std::string_view, std::string_view, Invocation&) {
    return false;
}

}  // namespace morvex::host
