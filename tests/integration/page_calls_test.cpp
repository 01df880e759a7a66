// Page calls with arguments of the wrong shape, through the whole host as the program assembles
// it: the compiled-in access table, the core command sets, the link opener, the updater and the
// shell's commands. Every call is answered exactly once and the program goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "context/context.hpp"
#include "host/facilities/opener/opener.hpp"
#include "host/facilities/updater/updater.hpp"
#include "host/headless/headless.hpp"
#include "host/log.hpp"
#include "shell/hooks.hpp"

using namespace morvex;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Page URL set on every invocation that call() builds, together with the window and webview label
// "main"; every expected answer in this file is for calls made from this page.
constexpr const char* kSplash = "morvex-app://shell/index.html";

// Keeps the log records at WARN and above.
class Warnings : public host::log::Sink {
  public:
    // Logging may happen on the app's threads while the test thread reads, hence the mutex; the
    // unnamed second argument is dropped, so only message text is kept and compared.
    void write(host::log::Level level, std::string_view, std::string_view message) override {
        std::lock_guard lock(mutex_);
        if (level <= host::log::Level::Warn) messages_.emplace_back(message);
    }
    // Nothing is buffered, so there is nothing to flush.
    void flush() override {}
    // Returns a copy taken under the lock, so the caller can compare it while the app goes on
    // logging.
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

  private:
    // Mutable so that the const messages() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

// What call() saw for one invocation: count counts every answer, while ok and value keep only the
// first one.
struct Answer {
    int count = 0;  // how often the call was answered
    // True for a success answer, false for an error answer.
    bool ok = false;
    // Payload of the first answer; for a failure the tests compare it to the exact error message
    // string.
    json value;
};

class PageCalls : public ::testing::Test {
  protected:
    // The sink is installed in the constructor, before start() builds the app, so warnings raised
    // while the host assembles itself are captured too.
    PageCalls() : warnings_(std::make_shared<Warnings>()) {
        host::log::install(warnings_, host::log::Level::Warn);
    }
    ~PageCalls() override {
        // The app is destroyed before the sink is uninstalled, so anything logged while it shuts
        // down still reaches the installed sink.
        app_.reset();
        host::log::uninstall();
    }

    // The program's facilities and shell commands (the single-instance facility aside: its lock
    // is shared with every other Morvex of this user), or `handler` as the shell's commands.
    void start(host::CommandHandler handler = shell::handle_shell_command) {
        // The builder is moved into HeadlessApp below, so every plugin, scheme and handler must be
        // added before that line.
        host::Builder b;
        // The opener and updater plugins add their commands to the set that reachable_keys()
        // walks.
        b.plugin(std::make_unique<host::opener::OpenerPlugin>());
        b.plugin(std::make_unique<host::updater::UpdaterPlugin>());
        // The scheme is registered with a handler that never responds, so the host is built with
        // it even though no test here sends it a request.
        b.register_asynchronous_uri_scheme_protocol(
            "morvex-error",
            [](host::AppHandle, const host::SchemeRequest&, host::SchemeResponder) {});
        // Commands such as `updater_state` reach this handler; the throwing test passes its own
        // handler here to see how the core treats exceptions.
        b.invoke_handler(std::move(handler));
        // Context is built from the compiled-in assets; its access table is what reachable_keys()
        // reads back through core().context().
        app_ = std::make_unique<host::headless::HeadlessApp>(
            context::build_app_context(context::EmbeddedAssetTable()), std::move(b));
    }

    // One call from the splash page of `main`; waits for its answer, then gives a second
    // answer the time of one more turn of the event loop to show up.
    Answer call(const std::string& key, json args) {
        // State shared by the responder on the app's thread and the waiting test thread; it is
        // held by shared_ptr because the responder can outlive this call when a late second answer
        // arrives.
        struct Shared {
            std::mutex mutex;
            Answer answer;
        };
        auto shared = std::make_shared<Shared>();
        // The invocation is built and dispatched on the app's main thread, where the core expects
        // to run its commands.
        app_->on_main([&] {
            host::Invocation inv;
            inv.command = key;
            inv.args = std::move(args);
            inv.window = app_->handle().get_window("main");
            inv.webview_label = "main";
            inv.page_url = kSplash;
            // Every answer is counted but only the first is stored, so a duplicate shows up as
            // count 2 without changing what the page received.
            inv.responder = host::Responder([shared](bool ok, json v) {
                std::lock_guard lock(shared->mutex);
                if (++shared->answer.count == 1) {
                    shared->answer.ok = ok;
                    shared->answer.value = std::move(v);
                }
            });
            // Dispatch picks the handler from inv.command and checks the key against the access
            // table for this window and page.
            app_->handle().core().dispatch(std::move(inv));
        });
        // Polls every 5 ms for up to 60 s; if no answer ever comes, count stays 0 and the tests'
        // EXPECT_EQ(count, 1) fails instead of hanging.
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard lock(shared->mutex);
                if (shared->answer.count > 0) break;
            }
            std::this_thread::sleep_for(5ms);
        }
        // An empty task on the main thread; once it has run, a second answer queued by the first
        // dispatch has had its turn and is counted.
        app_->on_main([] {});
        // Returned as a copy taken under the lock, since the responder may still fire afterwards.
        std::lock_guard lock(shared->mutex);
        return shared->answer;
    }

    // Keys of the access table's allowed map, in the map's iteration order; the first test expects
    // 109 of them.
    std::vector<std::string> reachable_keys() const {
        std::vector<std::string> keys;
        for (const auto& [key, _] : app_->handle().core().context().authority.data()->table.allowed)
            keys.push_back(key);
        return keys;
    }

    // The program still answers its pages.
    void expect_running() {
        // ASSERT rather than EXPECT, so no call is made into an app that has already ended.
        ASSERT_FALSE(app_->ended());
        // `updater_version` takes no arguments, so a single success answer with the expected
        // string shows dispatch still works after the calls before it.
        auto a = call("updater_version", json::object());
        EXPECT_EQ(a.count, 1);
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(a.value, "0.27.1");
    }

    // Shared with the log module through install(), which keeps it as the process-wide sink until
    // uninstall().
    std::shared_ptr<Warnings> warnings_;
    std::unique_ptr<host::headless::HeadlessApp> app_;
};

// For each key and each of five non-object shapes, exactly one failure naming the full key and the
// type word; e.g. key "plugin:path|join" with 5 must give "invalid args for command
// `plugin:path|join`: expected an object, got a number".
TEST_F(PageCalls, EveryReachableCommandRefusesArgumentsThatAreNoObject) {
    start();
    const auto keys = reachable_keys();
    // Pins the size of the access table: adding or removing a reachable command changes this count
    // and must be reflected here.
    ASSERT_EQ(keys.size(), 109u);
    // The second element of each pair is the type word the error message is expected to use.
    const std::pair<json, const char*> shapes[] = {{5, "a number"},
                                                   {"text", "a string"},
                                                   {json::array({1}), "a list"},
                                                   {true, "a boolean"},
                                                   {nullptr, "null"}};
    // 109 keys times 5 shapes, so 545 calls, each waited on in turn.
    for (const auto& key : keys) {
        for (const auto& [args, type] : shapes) {
            auto a = call(key, args);
            EXPECT_EQ(a.count, 1) << key << " " << args.dump();
            EXPECT_FALSE(a.ok) << key << " " << args.dump();
            EXPECT_EQ(a.value,
                      "invalid args for command `" + key + "`: expected an object, got " + type)
                << key;
        }
    }
    expect_running();
    // A refused argument shape is answered to the page but is not logged at Warn.
    EXPECT_TRUE(warnings_->messages().empty());
}

TEST_F(PageCalls, EveryReachableCommandAnswersOnceWithMissingOrWrongTypedMembers) {
    // Every command is also sent this object, and every one without arguments an empty object,
    // checking only that each call is answered once.
    start();
    // Every member any command reads, each of a type no command takes.
    const json hostile = {{"event", 5},
                          {"handler", "h"},
                          {"eventId", json::array()},
                          {"target", {{"kind", 5}}},
                          {"label", json::array()},
                          {"path", 7},
                          {"paths", "p"},
                          {"ext", 1},
                          {"directory", "d"},
                          {"url", 3},
                          {"with", 4},
                          {"channel", json::object()},
                          {"payload", {{"deep", {1}}}}};
    // Keys are tried one after another, so a command that answered twice or not at all is named by
    // the streamed key.
    for (const auto& key : reachable_keys()) {
        // These end the program when called as they should be.
        if (key == "close_app" || key == "updater_relaunch") continue;
        // Only the answer count is checked here: a command may refuse a wrong-typed member or
        // ignore members it does not read, but either way it must answer exactly once.
        auto a = call(key, hostile);
        EXPECT_EQ(a.count, 1) << key;
        // Nothing is missing for commands that take no arguments; the ones that close the
        // window, or fetch from the network, are left out.
        if (key == "plugin:window|close" || key == "plugin:updater|check") continue;
        // An empty object sends each remaining command down its missing-member path.
        auto empty = call(key, json::object());
        EXPECT_EQ(empty.count, 1) << key;
    }
    expect_running();
    // Neither wrong-typed nor missing members lead to a Warn record.
    EXPECT_TRUE(warnings_->messages().empty());
}

// Each case pairs a key and arguments with the exact error; messages name the command by the part
// after '|' and the member at fault, e.g. `emit_to` with target {kind: 5} fails on `kind` before
// any `label` is looked for.
TEST_F(PageCalls, MissingWrongTypedAndOutOfRangeMembersAreNamed) {
    start();
    struct Case {
        const char* key;
        json args;
        std::string error;
    };
    // 300 bytes, over the 256-byte limit the `download_and_install` case expects to be named in
    // its message.
    const std::string big = std::string(300, 'c');
    // In this table a null `path` is reported as missing rather than wrong-typed, whole numbers
    // outside the range are quoted in the message while 1.5 is called only "a number", and the
    // `emit` name rule applies only once the type is right.
    const Case cases[] = {
        {"plugin:event|emit_to",
         {{"event", "x"}, {"target", {{"kind", 5}}}},
         "invalid args `target` for command `emit_to`: its `kind` must be a string, got a number"},
        {"plugin:event|emit_to",
         {{"event", "x"}, {"target", {{"label", json::array()}}}},
         "invalid args `target` for command `emit_to`: its `label` must be a string, got a list"},
        {"plugin:event|emit_to",
         {{"event", "x"}, {"target", {{"kind", "AnyLabel"}, {"label", json::array()}}}},
         "invalid args `target` for command `emit_to`: its `label` must be a string, got a list"},
        {"plugin:event|emit_to",
         {{"event", "x"}},
         "invalid args `target` for command `emit_to`: missing required key `target`"},
        {"plugin:event|emit_to",
         {{"event", "x"}, {"target", 7}},
         "invalid args `target` for command `emit_to`: expected a label or an object with `kind` "
         "and `label`, got a number"},
        {"plugin:event|emit_to",
         {{"event", "x"}, {"target", {{"kind", "Window"}}}},
         "invalid args `target` for command `emit_to`: the target kind `Window` needs a `label`"},
        {"plugin:event|emit_to",
         {{"event", "x"}, {"target", {{"kind", "Elsewhere"}, {"label", "main"}}}},
         "invalid args `target` for command `emit_to`: unknown target kind `Elsewhere`"},
        {"plugin:event|emit", json::object(),
         "invalid args `event` for command `emit`: missing required key `event`"},
        {"plugin:event|emit",
         {{"event", 5}},
         "invalid args `event` for command `emit`: expected a string, got a number"},
        {"plugin:event|emit",
         {{"event", "has space"}},
         "invalid event name: event names may contain only letters, digits, '-', '/', ':' and "
         "'_'"},
        {"plugin:event|listen",
         {{"event", "x"}},
         "invalid args `handler` for command `listen`: missing required key `handler`"},
        {"plugin:event|listen",
         {{"event", "x"}, {"handler", -1}},
         "invalid args `handler` for command `listen`: expected a whole number from 0 to "
         "9007199254740991, got -1"},
        {"plugin:event|listen",
         {{"event", "x"}, {"handler", 9007199254740992ULL}},
         "invalid args `handler` for command `listen`: expected a whole number from 0 to "
         "9007199254740991, got 9007199254740992"},
        {"plugin:event|listen",
         {{"event", "x"}, {"handler", 1.5}},
         "invalid args `handler` for command `listen`: expected a whole number from 0 to "
         "9007199254740991, got a number"},
        {"plugin:event|unlisten",
         {{"event", "x"}, {"eventId", "1"}},
         "invalid args `eventId` for command `unlisten`: expected a whole number from 0 to "
         "9007199254740991, got a string"},
        {"plugin:window|minimize",
         {{"label", 5}},
         "invalid args `label` for command `minimize`: expected a string, got a number"},
        {"plugin:window|is_maximized",
         {{"label", json::object()}},
         "invalid args `label` for command `is_maximized`: expected a string, got an object"},
        {"plugin:path|basename", json::object(),
         "invalid args `path` for command `basename`: missing required key `path`"},
        {"plugin:path|basename",
         {{"path", "/a"}, {"ext", 1}},
         "invalid args `ext` for command `basename`: expected a string, got a number"},
        {"plugin:path|dirname",
         {{"path", nullptr}},
         "invalid args `path` for command `dirname`: missing required key `path`"},
        {"plugin:path|join",
         {{"paths", "a"}},
         "invalid args `paths` for command `join`: expected a list of strings, got a string"},
        {"plugin:path|join",
         {{"paths", {"a", 1}}},
         "invalid args `paths` for command `join`: expected a list of strings, got a number in "
         "it"},
        {"plugin:path|resolve", json::object(),
         "invalid args `paths` for command `resolve`: missing required key `paths`"},
        {"plugin:path|resolve_directory",
         {{"directory", "21"}},
         "invalid args `directory` for command `resolve_directory`: expected a whole number from "
         "1 to 23, got a string"},
        // 2^32 + 21 must not pass for 21 (the home folder).
        {"plugin:path|resolve_directory",
         {{"directory", 4294967317LL}},
         "invalid args `directory` for command `resolve_directory`: expected a whole number from "
         "1 to 23, got 4294967317"},
        {"plugin:path|resolve_directory",
         {{"directory", 0}},
         "invalid args `directory` for command `resolve_directory`: expected a whole number from "
         "1 to 23, got 0"},
        {"plugin:path|resolve_directory",
         {{"directory", 21}, {"path", 5}},
         "invalid args `path` for command `resolve_directory`: expected a string, got a number"},
        {"plugin:opener|open_url", json::object(),
         "invalid args `url` for command `open_url`: missing required key `url`"},
        {"plugin:opener|open_url",
         {{"url", 5}},
         "invalid args `url` for command `open_url`: expected a string, got a number"},
        {"plugin:opener|open_url",
         {{"url", "https://example.org/"}, {"with", 1}},
         "invalid args `with` for command `open_url`: expected a string, got a number"},
        {"plugin:updater|check",
         {{"channel", 5}},
         "invalid args `channel` for command `check`: expected a string, got a number"},
        {"plugin:updater|download_and_install",
         {{"channel", big}},
         "invalid args `channel` for command `download_and_install`: expected a string of at "
         "most 256 bytes, got 300"},
    };
    // Cases run in order on the same app, so a case that broke the host would show up in the cases
    // after it.
    for (const auto& c : cases) {
        auto a = call(c.key, c.args);
        EXPECT_EQ(a.count, 1) << c.key << " " << c.args.dump();
        EXPECT_FALSE(a.ok) << c.key << " " << c.args.dump();
        EXPECT_EQ(a.value, c.error) << c.key << " " << c.args.dump();
    }
    // Unlike the other tests, the log is not checked here.
    expect_running();
}

// The custom handler throws something different on each call, and each call must get one answer
// and one Warn record, including the call that had already been answered.
TEST_F(PageCalls, WhatAHandlerThrowsIsAnsweredOnceAndLoggedOnce) {
    // Counts calls so each one takes the next switch case; atomic because the handler runs on the
    // app's thread while this lambda is owned by the test.
    std::atomic<int> calls{0};
    start([&](host::Invocation& inv) {
        // Every other command keeps the shell's own behaviour.
        if (inv.command != "updater_state") return shell::handle_shell_command(inv);
        // Post-increment, so the switch sees 0, then 1, then 2 and above take the default branch.
        switch (calls++) {
            case 0:
                throw std::runtime_error("the record broke");
            case 1:
                // Answered, then failed: the page keeps the first answer.
                inv.responder.resolve("first");
                throw std::logic_error("after the answer");
            default:
                // Not derived from std::exception, so no message can be read from it; the answer
                // and log say "an unknown error".
                throw 42;
        }
    });
    auto thrown = call("updater_state", json::object());
    EXPECT_EQ(thrown.count, 1);
    EXPECT_FALSE(thrown.ok);
    // The page's message begins with "Command", while the log record checked below begins with
    // "command".
    EXPECT_EQ(thrown.value, "Command updater_state failed: the record broke");

    // Resolved before throwing: the count of 1 and ok true show the exception after the answer was
    // not sent to the page as a second answer.
    auto answered = call("updater_state", json::object());
    EXPECT_EQ(answered.count, 1);
    EXPECT_TRUE(answered.ok);
    EXPECT_EQ(answered.value, "first");

    auto odd = call("updater_state", json::object());
    EXPECT_EQ(odd.count, 1);
    EXPECT_FALSE(odd.ok);
    EXPECT_EQ(odd.value, "Command updater_state failed: an unknown error");

    // One Warn record per failed call, in call order, including the exception thrown after an
    // answer had already been sent.
    EXPECT_EQ(warnings_->messages(),
              (std::vector<std::string>{"command updater_state failed: the record broke",
                                        "command updater_state failed: after the answer",
                                        "command updater_state failed: an unknown error"}));
    // The throwing handler left the host able to answer further calls.
    expect_running();
}

}  // namespace
