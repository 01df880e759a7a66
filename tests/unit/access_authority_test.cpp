// The authority makes its table only for the instance that will check calls with it: not when
// it is built, but on the thread the host starts once the start goes on, or at the first check.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "context/access.hpp"
#include "context/context.hpp"
#include "host/headless/headless.hpp"
#include "host/log.hpp"

namespace {

using namespace morvex;

constexpr const char* kSplash = "morvex-app://shell/index.html";
const host::OriginContext kOrigins{"morvex-app", "shell", {"morvex-error"}};

// Counts the resolutions and notes the thread of the last.
struct Resolutions {
    std::atomic<int> count{0};
    std::mutex mutex;
    std::thread::id thread;

    host::AccessAuthority::Resolver resolver() {
        return [this] {
            {
                std::lock_guard lock(mutex);
                thread = std::this_thread::get_id();
            }
            ++count;
            return context::resolve_access_data();
        };
    }
};

TEST(AccessAuthority, ResolvesOnceOnTheFirstCheckWhenNothingStartedIt) {
    Resolutions r;
    host::AccessAuthority a(r.resolver());
    EXPECT_EQ(r.count.load(), 0);
    EXPECT_TRUE(a.check("updater_version", "main", "main", kSplash, kOrigins).allowed);
    EXPECT_FALSE(a.check("plugin:log|log", "main", "main", kSplash, kOrigins).allowed);
    ASSERT_NE(a.data(), nullptr);
    EXPECT_EQ(a.data()->table.allowed.size(), 109u);
    EXPECT_EQ(r.count.load(), 1);
    EXPECT_EQ(r.thread, std::this_thread::get_id());
}

TEST(AccessAuthority, PrepareResolvesOnAThreadOfItsOwnAndTheFirstCheckWaitsForIt) {
    Resolutions r;
    host::AccessAuthority a(r.resolver());
    a.prepare();
    a.prepare();  // once is enough
    EXPECT_TRUE(a.check("restart_daemon", "main", "main", kSplash, kOrigins).allowed);
    EXPECT_EQ(r.count.load(), 1);
    EXPECT_NE(r.thread, std::this_thread::get_id());
    // A copy shares the table.
    host::AccessAuthority copy = a;
    EXPECT_EQ(copy.data(), a.data());
    EXPECT_EQ(r.count.load(), 1);
}

TEST(AccessAuthority, ATableThatCannotBeMadeRefusesEveryCallAndSaysSoOnce) {
    struct Errors : host::log::Sink {
        std::atomic<int> n{0};
        void write(host::log::Level level, std::string_view, std::string_view) override {
            if (level == host::log::Level::Error) ++n;
        }
        void flush() override {}
    };
    auto errors = std::make_shared<Errors>();
    host::log::install(errors, host::log::Level::Warn);
    host::AccessAuthority a([]() -> host::AuthorityData { throw std::runtime_error("bad"); });
    a.prepare();
    for (int i = 0; i < 3; ++i) {
        auto result = a.check("updater_version", "main", "main", kSplash, kOrigins);
        EXPECT_FALSE(result.allowed);
        EXPECT_EQ(result.error, "Command updater_version not allowed by ACL");
    }
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(errors->n.load(), 1);
    host::log::uninstall();
}

// A facility that stops the build, as a later start's single-instance facility ends it.
class Stop : public host::Plugin {
  public:
    std::string name() const override { return "stop"; }
    host::MaybeError initialize(host::AppHandle) override { return "handed over"; }
};

TEST(AccessAuthority, TheHostStartsTheTableOnlyOnceTheFacilitiesLetTheStartGoOn) {
    Resolutions stopped;
    {
        host::AppContext ctx;
        ctx.config = context::build_shell_config();
        ctx.authority = host::AccessAuthority(stopped.resolver());
        host::Builder b;
        b.plugin(std::make_unique<Stop>());
        EXPECT_THROW(host::headless::HeadlessApp(std::move(ctx), std::move(b)), std::runtime_error);
    }
    EXPECT_EQ(stopped.count.load(), 0);

    Resolutions started;
    host::AppContext ctx;
    ctx.config = context::build_shell_config();
    ctx.authority = host::AccessAuthority(started.resolver());
    host::headless::HeadlessApp app(std::move(ctx), host::Builder{});
    // Made by the build's own thread for it, neither by this one (which built the application)
    // nor by the event loop's.
    ASSERT_NE(app.handle().core().context().authority.data(), nullptr);
    EXPECT_EQ(started.count.load(), 1);
    std::thread::id loop;
    app.on_main([&] { loop = std::this_thread::get_id(); });
    EXPECT_NE(started.thread, std::this_thread::get_id());
    EXPECT_NE(started.thread, loop);
}

}  // namespace
