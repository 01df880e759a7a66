/*
 * Runs an application on the GTK backend, moving the builder itself away.
 */
#include "host/app.hpp"
#include "host/gtk/backend.hpp"

namespace morvex::host {

std::string Builder::run(AppContext context) {
    return gtk::build_and_run(std::move(context), std::move(*this));
}

}  // namespace morvex::host
