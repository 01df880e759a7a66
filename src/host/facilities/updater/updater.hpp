// The updater facility: finds a newer release through the release manifest, downloads its
// package, verifies the package's minisign signature and installs it.
//
// Page commands (plugin:updater|<command>), each answered from a worker thread:
//   check                 -> {available, version, current_version, notes, date}
//   download              -> null; progress as the event "morvex://updater-progress"
//   install               -> null
//   download_and_install  -> null; progress as for download
// Progress events go to the calling page only; their payload carries the "channel" the page
// passed with the call, so that a page can tell its downloads apart.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "host/app.hpp"

namespace morvex::host::updater {

inline constexpr std::string_view kProgressEvent = "morvex://updater-progress";

struct UpdaterOptions {
    // The installed program folder (lib/morvex of a package); default: the folder of the
    // running executable.
    std::optional<std::filesystem::path> install_dir;
    // Name of the program file a package must carry; default: the running executable's.
    std::optional<std::string> program_name;
    // A CA bundle trusted instead of the system's; only the tests set it.
    std::optional<std::filesystem::path> trusted_ca_file;
    // Where the private download folders are made; default: $TMPDIR or /tmp.
    std::optional<std::filesystem::path> temp_root;
};

// The facility the program adds. Its work (the look-up, the download and its verification, the
// install) needs libcurl and libsodium, so it lives in the module that only an instance that
// opens a window loads: `initialize` gets it from there and the facility hands it every call.
class UpdaterPlugin : public Plugin {
  public:
    explicit UpdaterPlugin(UpdaterOptions options = {});
    ~UpdaterPlugin() override;

    std::string name() const override { return "updater"; }
    MaybeError initialize(AppHandle app) override;
    bool handle_command(std::string_view command, Invocation& invocation) override;
    void on_exit(AppHandle app) override;

  private:
    UpdaterOptions options_;
    std::unique_ptr<Plugin> work_;
};

// The updater's work, as the module (or a program that links it in) makes it.
std::unique_ptr<Plugin> make_updater_work(UpdaterOptions options);

}  // namespace morvex::host::updater
