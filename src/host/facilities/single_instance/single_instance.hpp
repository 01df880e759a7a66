// The single-instance facility: one running instance per user. A later start hands its
// working folder and arguments to the running instance and ends with exit code 0 while the
// facilities are initialized, before any window exists; the running instance calls the
// facility's callback with them on its main thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/app.hpp"
#include "platform/instance.hpp"

namespace morvex::host::single_instance {

// Given the running instance's handle, the later start's arguments (program path first) and
// its working folder.
using SecondInstanceCallback =
    std::function<void(AppHandle app, std::vector<std::string> args, std::string cwd)>;

class SingleInstancePlugin : public Plugin {
  public:
    explicit SingleInstancePlugin(SecondInstanceCallback callback);
    ~SingleInstancePlugin() override;

    std::string name() const override { return "single-instance"; }
    // Takes the instance lock, or hands over to the instance that holds it and ends the
    // process: with 0 once the running instance has taken the hand-over, with 1 and a message
    // when it is there but does not take it. Fails the build when there is no folder of this
    // user's own for the lock: running on could make a second instance. When the lock or the
    // channel cannot be set up in that folder, or the lock stays held without a channel, the
    // program runs on as an instance of its own.
    MaybeError initialize(AppHandle app) override;
    // Stops listening, removes the channel and gives the lock up.
    void on_exit(AppHandle app) override;

  private:
    void become_first(AppHandle app, platform::InstanceLock lock,
                      const std::filesystem::path& socket_path);
    // On the listener's thread: passes the record to the callback on the main thread.
    void handle_record(platform::HandoverRecord record, platform::HandoverReply reply);
    void shut_down();

    std::shared_ptr<const SecondInstanceCallback> callback_;
    std::weak_ptr<AppCore> core_;
    std::optional<platform::InstanceLock> lock_;
    std::unique_ptr<platform::HandoverListener> listener_;
    std::thread thread_;
};

// The facility, ready to add to the builder.
std::unique_ptr<Plugin> init(SecondInstanceCallback callback);

// How long a later start keeps trying to reach the channel while the lock stays held: an
// instance that has just taken the lock may not listen yet.
inline constexpr std::chrono::milliseconds kConnectWindow{1000};
// The later start's one deadline for its whole hand-over, the tries to reach the channel
// included: a start that the running instance has not taken by then is withdrawn, and the
// later start ends with 1. The running instance's own reading thread takes a record, so only
// a stopped or starved instance misses this.
inline constexpr std::chrono::milliseconds kHandoverLimit{10000};

}  // namespace morvex::host::single_instance
