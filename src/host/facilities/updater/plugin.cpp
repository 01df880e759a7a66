#include <variant>

#include "host/facilities/updater/updater.hpp"
#include "host/module/module.hpp"

namespace morvex::host::updater {

UpdaterPlugin::UpdaterPlugin(UpdaterOptions options) : options_(std::move(options)) {}

UpdaterPlugin::~UpdaterPlugin() = default;

MaybeError UpdaterPlugin::initialize(AppHandle app) {
    auto made = module::make_updater(options_);
    if (auto* err = std::get_if<std::string>(&made)) return *err;
    work_ = std::move(std::get<std::unique_ptr<Plugin>>(made));
    return work_->initialize(std::move(app));
}

bool UpdaterPlugin::handle_command(std::string_view command, Invocation& invocation) {
    return work_ && work_->handle_command(command, invocation);
}

void UpdaterPlugin::on_exit(AppHandle app) {
    // A later start ends before this facility is initialized: there is no work to end then.
    if (work_) work_->on_exit(std::move(app));
}

}  // namespace morvex::host::updater
