// The test of each page call against the compiled-in table.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "context/access.hpp"

namespace {

using morvex::host::AccessAuthority;
using morvex::host::OriginContext;

const AccessAuthority& authority() {
    static const AccessAuthority a = morvex::context::build_access_authority();
    return a;
}

const OriginContext& origins() {
    static const OriginContext o{"morvex-app", "shell", {"morvex-error"}};
    return o;
}

bool allowed(const std::string& url, const std::string& key, const std::string& window = "main") {
    return authority().check(key, window, window, url, origins()).allowed;
}

std::vector<std::string> all_keys() {
    std::vector<std::string> keys;
    for (const auto& [k, _] : authority().data()->table.allowed) keys.push_back(k);
    return keys;
}

constexpr const char* kSplash = "morvex-app://shell/index.html";
constexpr const char* kService = "http://localhost:41900/";
constexpr const char* kErrorScheme = "morvex-error://localhost/index.html";

enum class Expect { All, WorkspaceOnly, DaemonOnly, None };

// Which of the 109 granted keys each kind of page may call.
struct PageCase {
    const char* url;
    const char* window;
    Expect expect;
};

void PrintTo(const PageCase& c, std::ostream* os) {
    *os << c.url << " in " << c.window;
}

class AccessPages : public ::testing::TestWithParam<PageCase> {};

TEST_P(AccessPages, GrantedKeysByPage) {
    const PageCase& c = GetParam();
    for (const auto& key : all_keys()) {
        bool daemon = key == "restart_daemon" || key == "close_app";
        bool want = c.expect == Expect::All || (c.expect == Expect::WorkspaceOnly && !daemon) ||
                    (c.expect == Expect::DaemonOnly && daemon);
        auto r = authority().check(key, c.window, c.window, c.url, origins());
        EXPECT_EQ(r.allowed, want) << c.url << " " << c.window << " " << key;
        EXPECT_EQ(r.error, want ? "" : "Command " + key + " not allowed by ACL");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, AccessPages,
    ::testing::Values(
        // The local page of main: both capabilities grant to it.
        PageCase{kSplash, "main", Expect::All},
        // Our content host and the error page's scheme over http or https are never our own
        // pages here, whatever port: whoever listens there gets nothing.
        PageCase{"http://morvex-error.localhost/index.html", "main", Expect::None},
        PageCase{"https://morvex-error.localhost/index.html", "main", Expect::None},
        PageCase{"http://morvex-error.localhost:8123/", "main", Expect::None},
        PageCase{"https://morvex-error.localhost:8443/index.html", "main", Expect::None},
        PageCase{"http://shell/index.html", "main", Expect::None},
        PageCase{"https://shell:8443/", "main", Expect::None},
        PageCase{"HTTP://SHELL:80/", "main", Expect::None},
        // The service's pages on localhost or 127.0.0.1, any port or none, any path.
        PageCase{kService, "main", Expect::WorkspaceOnly},
        PageCase{"http://127.0.0.1:41900/", "main", Expect::WorkspaceOnly},
        PageCase{"http://localhost:5173/projects/a/b?tab=1#top", "main", Expect::WorkspaceOnly},
        PageCase{"http://localhost/", "main", Expect::WorkspaceOnly},
        PageCase{"HTTP://LOCALHOST:41900/", "main", Expect::WorkspaceOnly},
        // The error page in its own scheme is remote and gets the two service commands.
        PageCase{kErrorScheme, "main", Expect::DaemonOnly},
        // Everything else is refused.
        PageCase{"https://localhost:41900/", "main", Expect::None},
        PageCase{"http://example.com:41900/", "main", Expect::None},
        PageCase{"http://localhost.example.com:41900/", "main", Expect::None},
        PageCase{"http://localhost:41900@example.com/", "main", Expect::None},
        PageCase{"http://192.168.1.20:41900/", "main", Expect::None},
        PageCase{"ws://localhost:41900/", "main", Expect::None},
        PageCase{"morvex-app://shell:8080/index.html", "main", Expect::None},
        PageCase{"morvex-error://elsewhere/index.html", "main", Expect::None},
        PageCase{"about:blank", "main", Expect::None}, PageCase{"", "main", Expect::None},
        PageCase{"not a url", "main", Expect::None},
        // Only the window main is granted.
        PageCase{kSplash, "other", Expect::None}, PageCase{kService, "main2", Expect::None},
        PageCase{kErrorScheme, "Main", Expect::None}, PageCase{kSplash, "", Expect::None}));

TEST(AccessCheck, UngrantedCommandsAreRefusedEverywhere) {
    for (const char* url : {kSplash, kService, kErrorScheme, "http://127.0.0.1:41900/",
                            "http://morvex-error.localhost/index.html"}) {
        for (const char* key :
             {"plugin:log|log", "plugin:shell|execute", "plugin:shell|spawn", "plugin:shell|open",
              "plugin:shell|kill", "plugin:shell|stdin_write", "plugin:window|set_title",
              "plugin:opener|open_path", "plugin:opener|reveal_item_in_dir",
              "plugin:window|no_such_command", "no_such_command", "",
              "plugin:", "plugin:window|"}) {
            auto r = authority().check(key, "main", "main", url, origins());
            EXPECT_FALSE(r.allowed) << url << " " << key;
            EXPECT_EQ(r.error, std::string("Command ") + key + " not allowed by ACL");
        }
    }
}

TEST(AccessCheck, RefusalNamesTheKeyAsSent) {
    auto r = authority().check("restart_daemon", "main", "main", kService, origins());
    EXPECT_FALSE(r.allowed);
    EXPECT_EQ(r.error, "Command restart_daemon not allowed by ACL");
}

TEST(AccessCheck, AllowedCallsCarryNoScope) {
    for (const char* key : {"plugin:opener|open_url", "plugin:window|is_maximized"}) {
        auto r = authority().check(key, "main", "main", kService, origins());
        EXPECT_TRUE(r.allowed) << key;
        EXPECT_TRUE(r.scopes.empty()) << key;
    }
}

TEST(AccessCheck, WebviewLabelAloneDoesNotGrant) {
    // The table names no web-view patterns: only the window label counts.
    EXPECT_FALSE(authority().check("updater_version", "other", "main", kSplash, origins()).allowed);
    EXPECT_TRUE(authority().check("updater_version", "main", "other", kSplash, origins()).allowed);
}

TEST(AccessCheck, OriginRulesFollowTheRegisteredSchemes) {
    // With morvex-error registered, its http form imitates the error page and gets nothing;
    // without, it is an ordinary remote page that the error page's address patterns match.
    const std::string page = "http://morvex-error.localhost/index.html";
    OriginContext bare{"morvex-app", "shell", {}};
    for (const char* key : {"restart_daemon", "close_app", "plugin:app|version"})
        EXPECT_FALSE(authority().check(key, "main", "main", page, origins()).allowed) << key;
    EXPECT_TRUE(authority().check("restart_daemon", "main", "main", page, bare).allowed);
    EXPECT_FALSE(authority().check("plugin:app|version", "main", "main", page, bare).allowed);
}

TEST(AccessCheck, AnswersFollowEveryChangeOfAddressAndWindow) {
    // One authority keeps a decision per window: each call must still be judged by the address
    // and labels it comes with, the first call after a change included.
    struct Step {
        const char* url;
        const char* window;
        const char* key;
        bool allowed;
    } steps[] = {
        {kSplash, "main", "restart_daemon", true},
        {kService, "main", "restart_daemon", false},
        {kService, "main", "updater_version", true},
        {"http://localhost:41900/other#x", "main", "updater_version", true},
        {"http://localhost:41900/other#x", "main", "close_app", false},
        {kErrorScheme, "main", "close_app", true},
        {kErrorScheme, "main", "updater_version", false},
        {"http://morvex-error.localhost:41900/", "main", "updater_version", false},
        {kSplash, "main", "updater_version", true},
        {kSplash, "other", "updater_version", false},
        {kSplash, "main", "plugin:window|is_maximized", true},
        {"https://example.com/", "main", "plugin:window|is_maximized", false},
    };
    AccessAuthority a = morvex::context::build_access_authority();
    for (int round = 0; round < 2; ++round) {
        for (const auto& s : steps) {
            auto r = a.check(s.key, s.window, s.window, s.url, origins());
            EXPECT_EQ(r.allowed, s.allowed) << s.url << " " << s.window << " " << s.key;
        }
    }
    // More windows than the authority keeps decisions for: each is still judged by its own page.
    for (int round = 0; round < 3; ++round) {
        for (int w = 0; w < 20; ++w) {
            std::string label = w == 0 ? "main" : "w" + std::to_string(w);
            EXPECT_EQ(a.check("updater_version", label, label, kService, origins()).allowed, w == 0)
                << label;
        }
    }
}

TEST(AccessCheck, AppCommandsUntestedForLocalPagesOnlyWhenTheTableSaysSo) {
    morvex::host::CommandAccessTable table;
    table.app_commands_checked = false;
    auto local =
        morvex::host::check_command_access(table, "anything", "x", "x", kSplash, origins());
    EXPECT_TRUE(local.allowed);
    EXPECT_FALSE(
        morvex::host::check_command_access(table, "anything", "x", "x", kService, origins())
            .allowed);
    EXPECT_FALSE(
        morvex::host::check_command_access(table, "plugin:app|name", "x", "x", kSplash, origins())
            .allowed);
}

TEST(AccessCheck, DenialWinsOverAGrant) {
    auto manifests = morvex::context::build_permission_manifests();
    morvex::host::AccessCapability cap;
    cap.windows = {"*"};
    cap.local = true;
    cap.permissions = {{"core:window", "allow-close"},
                       {"core:window", "deny-close"},
                       {"core:window", "allow-minimize"}};
    auto table = morvex::host::resolve_capabilities({cap}, manifests);
    EXPECT_FALSE(morvex::host::check_command_access(table, "plugin:window|close", "any", "any",
                                                    kSplash, origins())
                     .allowed);
    EXPECT_TRUE(morvex::host::check_command_access(table, "plugin:window|minimize", "any", "any",
                                                   kSplash, origins())
                    .allowed);
}

// A pattern whose expression backtracks past the engine's limit cannot say whether it matches:
// the page then gets nothing, neither by the grant nor past the denial.
TEST(AccessCheck, APatternThatGivesUpRefusesThePage) {
#ifdef _WIN32
    GTEST_SKIP() << "the Windows build's expression engine has no step limit to give up at";
#endif
    auto manifests = morvex::context::build_permission_manifests();
    morvex::host::AccessCapability grant;
    grant.windows = {"main"};
    grant.remote_urls = {"https://h/((?:a|a)*c)", "https://h/*"};
    grant.permissions = {{"core:window", "allow-minimize"}};
    morvex::host::AccessCapability deny = grant;
    deny.permissions = {{"core:window", "deny-close"}};
    grant.permissions.push_back({"core:window", "allow-close"});
    auto table = morvex::host::resolve_capabilities({grant, deny}, manifests);
    const std::string hostile = "https://h/" + std::string(40, 'a') + "cx";
    for (const char* key : {"plugin:window|minimize", "plugin:window|close"})
        EXPECT_FALSE(
            morvex::host::check_command_access(table, key, "main", "main", hostile, origins())
                .allowed)
            << key;
    // An ordinary address under the same patterns is decided as usual.
    EXPECT_TRUE(morvex::host::check_command_access(table, "plugin:window|minimize", "main", "main",
                                                   "https://h/x", origins())
                    .allowed);
    EXPECT_FALSE(morvex::host::check_command_access(table, "plugin:window|close", "main", "main",
                                                    "https://h/x", origins())
                     .allowed);
}

TEST(AccessCheck, DefaultAuthorityRefusesEverything) {
    AccessAuthority none;
    auto r = none.check("updater_version", "main", "main", kSplash, origins());
    EXPECT_FALSE(r.allowed);
    EXPECT_EQ(r.error, "Command updater_version not allowed by ACL");
}

TEST(AccessCheck, ConcurrentChecksAgree) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (!allowed(kService, "plugin:window|is_maximized")) ++wrong;
                if (allowed(kService, "close_app")) ++wrong;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
