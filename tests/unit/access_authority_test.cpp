// The authority makes its table only for the instance that will check calls with it: not when
// it is built, but on the thread the host starts once the start goes on, or at the first check.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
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

TEST(AccessAuthority, ATableThatCannotBeMadeIsReportedAndGrantsNothing) {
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
    EXPECT_FALSE(a.failed());  // not made yet
    a.prepare();
    // The host stops the start on it (the program with 101, as for a context that cannot be
    // made); an authority asked all the same grants nothing.
    EXPECT_EQ(a.settle(), std::optional<std::string>("bad"));
    EXPECT_TRUE(a.failed());
    for (int i = 0; i < 3; ++i) {
        auto result = a.check("updater_version", "main", "main", kSplash, kOrigins);
        EXPECT_FALSE(result.allowed);
        EXPECT_EQ(result.error, "Command updater_version not allowed by ACL");
    }
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(errors->n.load(), 1);
    host::log::uninstall();

    // An authority without a table has nothing to fail.
    host::AccessAuthority none;
    EXPECT_EQ(none.settle(), std::nullopt);
    EXPECT_FALSE(none.failed());
}

TEST(AccessAuthority, TheBuildStopsBeforeAnyWindowWhenTheTableCannotBeMade) {
    host::AppContext ctx;
    ctx.config = context::build_shell_config();
    ctx.authority =
        host::AccessAuthority([]() -> host::AuthorityData { throw std::runtime_error("bad"); });
    bool setup_ran = false;
    host::Builder b;
    b.setup([&](host::AppHandle) -> host::MaybeError {
        setup_ran = true;
        return std::nullopt;
    });
    try {
        host::headless::HeadlessApp app(std::move(ctx), std::move(b));
        ADD_FAILURE() << "the build went on";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "the capability table could not be built: bad");
    }
    EXPECT_FALSE(setup_ran);
}

#if !defined(__SANITIZE_ADDRESS__)
namespace {

// Lets the process grow by a few megabytes at most, until the guard goes.
class LittleRoomLeft {
  public:
    LittleRoomLeft() {
        std::ifstream status("/proc/self/status");
        unsigned long long vm_kib = 0;
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoull(line.substr(7));
        getrlimit(RLIMIT_AS, &before_);
        rlimit limit = before_;
        limit.rlim_cur = (vm_kib + 64 * 1024) * 1024;
        setrlimit(RLIMIT_AS, &limit);
    }
    ~LittleRoomLeft() { setrlimit(RLIMIT_AS, &before_); }

  private:
    rlimit before_{};
};

}  // namespace
#endif

TEST(AccessAuthorityDeathTest, ADecisionThatCannotBeMadeRefusesItsCallAndLeavesNothingBehind) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtime needs address space of its own";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A window label too long to copy in the room left makes the decision fail part-way, once
    // in a cache with room for it and once in a full cache, where it would replace the oldest.
    auto run = [] {
        host::AccessAuthority a(context::resolve_access_data);
        if (!a.data()) return false;
        const std::string huge(256u << 20, 'w');
        bool ok = true;
        for (int full : {0, 1}) {
            if (full)
                for (int i = 0; i < 8; ++i)
                    ok &= !a.check("updater_version", "w" + std::to_string(i), "main", kSplash,
                                   kOrigins)
                               .allowed;
            host::AccessResult refused;
            {
                LittleRoomLeft guard;
                refused = a.check("updater_version", huge, "main", kSplash, kOrigins);
            }
            ok &= !refused.allowed && refused.error == "Command updater_version not allowed by ACL";
            // The calls after it are decided as ever.
            ok &= a.check("updater_version", "main", "main", kSplash, kOrigins).allowed;
            ok &= !a.check("plugin:log|log", "main", "main", kSplash, kOrigins).allowed;
            for (int i = 0; i < 8; ++i)
                ok &=
                    !a.check("updater_version", "w" + std::to_string(i), "main", kSplash, kOrigins)
                         .allowed;
        }
        return ok;
    };
    EXPECT_EXIT(std::_Exit(run() ? 0 : 1), testing::ExitedWithCode(0), "");
#endif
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
    // Made by the build's own thread for it, not by this one (which built the application), and
    // ready once the build is done, before the event loop opens any window. (That thread has
    // ended by then, so the loop's thread may carry its id again.)
    EXPECT_EQ(started.count.load(), 1);
    ASSERT_NE(app.handle().core().context().authority.data(), nullptr);
    EXPECT_EQ(started.count.load(), 1);
    EXPECT_NE(started.thread, std::this_thread::get_id());
}

}  // namespace
