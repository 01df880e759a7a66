#include "host/app.hpp"

namespace morvex::host {

std::string Builder::run(AppContext) {
    return "the window system backend is not available yet";
}

}  // namespace morvex::host
