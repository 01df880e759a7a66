/*
 * Tests the opener plugin in three ways: the scope check that decides which URLs may be opened,
 * its commands driven through a headless app, and the page script that turns link clicks into open
 * calls. `call` builds an invocation on the app's main thread, hands it to the plugin, and blocks
 * on a promise that the responder fulfils, so each answer is read synchronously. The command
 * fixture replaces the system opener with a shell script that appends its arguments to a file, and
 * `wait_opened` polls that file. The click tests write the interceptor script to disk, run a Node
 * checker over it and parse one "<case> <outcome>" line per case.
 */
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <sstream>

#include "context/context.hpp"
#include "fixtures/updater/support.hpp"
#include "host/facilities/opener/opener.hpp"
#include "host/headless/headless.hpp"

using namespace morvex;
using namespace morvex::test_updater;
namespace op = morvex::host::opener;
using nlohmann::json;

namespace {

// Builds a scope from its allowed and denied entries. Deny defaults to empty, so most cases only
// list allowances.
host::ResolvedScope scope(std::vector<json> allow, std::vector<json> deny = {}) {
    return host::ResolvedScope{std::move(allow), std::move(deny)};
}

// Wraps a pattern as an object entry keyed "url". The last scope case shows that a bare string
// entry also matches, while an object keyed "path" does not.
json url(const char* pattern) {
    return json{{"url", pattern}};
}

// `ok` is the flag the responder was called with, and `value` is its payload: the result, or the
// rejection message.
struct Answer {
    bool ok;
    json value;
};

// A call of the opener's command from the window `main` of a headless application.
Answer call(host::headless::HeadlessApp& app, op::OpenerPlugin& plugin, const std::string& command,
            json args, std::vector<host::ResolvedScope> scopes = {}) {
    // The promise is shared because the responder lambda keeps its own copy and may run after the
    // main-thread closure has returned.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    // Runs on the app's main thread. The references it captures stay valid because this frame
    // waits on the future below until the responder has answered.
    app.on_main([&] {
        host::Invocation inv;
        // The invocation carries the prefixed command, while the plugin is handed the bare name.
        inv.command = "plugin:opener|" + command;
        inv.args = std::move(args);
        inv.window = app.handle().get_window("main");
        inv.webview_label = "main";
        inv.page_url = "http://localhost:41900/";
        // Scopes default to none, and with no scope every address is refused.
        inv.scopes = std::move(scopes);
        inv.responder = host::Responder([promise](bool ok, json v) {
            promise->set_value({ok, std::move(v)});
        });
        // A command the plugin does not claim is rejected here, so the future always receives a
        // value.
        if (!plugin.handle_command(command, inv)) inv.responder.reject("not handled");
    });
    // Blocks until the responder fires. A handler that claims a command but never answers would
    // hang here.
    return future.get();
}

}  // namespace

// Denials are checked before allowances, and a denial in any scope wins. With no scope, or only
// empty scopes, nothing is allowed.
TEST(OpenerScope, DeniedFirstThenAllowedAndNothingAllowedRefuses) {
    // Allows mail, phone, http and https only, so the file: and javascript: addresses below are
    // refused.
    const std::vector<host::ResolvedScope> defaults = {
        scope({url("mailto:*"), url("tel:*"), url("http://*"), url("https://*")})};
    struct Case {
        const char* address;
        std::vector<host::ResolvedScope> scopes;
        bool allowed;
    } cases[] = {
        {"https://example.org/", {}, false},
        {"https://example.org/", {scope({}, {})}, false},
        {"https://example.org/a/b?c#d", defaults, true},
        {"mailto:someone@example.org", defaults, true},
        {"tel:+4912345", defaults, true},
        {"file:///etc/passwd", defaults, false},
        {"javascript:alert(1)", defaults, false},
        {"https://example.org/",
         {scope({url("https://*")}, {url("https://example.org/*")})},
         false},
        // A denial in one scope wins over an allowance in another.
        {"https://example.org/x",
         {scope({url("https://*")}), scope({}, {url("https://example.org/*")})},
         false},
        {"https://other.example/x",
         {scope({url("https://*")}, {url("https://example.org/*")})},
         true},
        {"https://example.org/x", {scope({json("https://example.org/*")})}, true},
        {"https://example.org/x", {scope({json{{"path", "https://*"}}})}, false},
    };
    // On failure the address is streamed out, so the failing case can be identified.
    for (const auto& c : cases)
        EXPECT_EQ(op::url_allowed(c.address, c.scopes), c.allowed) << c.address;
}

// The launcher appends each argument followed by "|" to opened.txt, so the file's text shows how
// many arguments the plugin passed.
class OpenerCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        out_ = dir_ / "opened.txt";
        launcher_ = dir_ / "fake-open";
        write_file(launcher_, "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + out_.string() + "'\n");
        // owner_all gives the owner read, write and execute, so the plugin can run the script.
        fs::permissions(launcher_, fs::perms::owner_all);
        // The raw pointer is taken before the unique_ptr moves into the builder. The app then owns
        // the plugin, and plugin_ is valid only while app_ lives.
        auto p = std::make_unique<op::OpenerPlugin>(op::OpenerOptions{launcher_.string()});
        plugin_ = p.get();
        host::Builder b;
        b.plugin(std::move(p));
        host::AppContext ctx;
        ctx.config = context::build_shell_config();
        app_ = std::make_unique<host::headless::HeadlessApp>(std::move(ctx), std::move(b));
    }

    // The launcher writes its arguments once it has run.
    std::string wait_opened() {
        // Polls every 20 ms for up to 30 s. An empty return means the launcher had not written
        // anything by then.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            std::string text = read_file(out_);
            if (!text.empty()) return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return {};
    }

    // Members are destroyed in reverse order, so app_ goes first and the temporary directory,
    // removed last, outlives the app.
    TempDir dir_;
    fs::path out_, launcher_;
    op::OpenerPlugin* plugin_ = nullptr;
    std::unique_ptr<host::headless::HeadlessApp> app_;
};

// The refusal text is "Not allowed to open url <address>", and a "with" argument appends " with
// <name>". The output file never existing shows the launcher never ran.
TEST_F(OpenerCommands, WithoutAScopeEveryAddressIsRefused) {
    for (const char* address : {"https://example.org/", "mailto:a@example.org", "tel:123"}) {
        auto a = call(*app_, *plugin_, "open_url", {{"url", address}});
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, std::string("Not allowed to open url ") + address);
    }
    auto a =
        call(*app_, *plugin_, "open_url", {{"url", "https://example.org/"}, {"with", "firefox"}});
    EXPECT_EQ(a.value, "Not allowed to open url https://example.org/ with firefox");
    EXPECT_FALSE(fs::exists(out_));
}

TEST_F(OpenerCommands, AnAllowedAddressGoesToTheLauncherAsOneArgument) {
    // The address contains a space, a semicolon, $(...) and &. The expected "address|" shows it
    // arrived as exactly one argument, and the missing file x shows no shell ran any part of it.
    const std::string address = "https://example.org/a b;$(touch x)?q=1&r=2";
    auto a = call(*app_, *plugin_, "open_url", {{"url", address}}, {scope({url("https://*")})});
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(wait_opened(), address + "|");
    EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(OpenerCommands, BadArgumentsAndFileCommandsAnswerClearErrors) {
    // The missing-argument error must name the key `url`.
    auto no_url = call(*app_, *plugin_, "open_url", json::object());
    EXPECT_FALSE(no_url.ok);
    EXPECT_NE(no_url.value.get<std::string>().find("`url`"), std::string::npos);
    // Both file commands are refused, each with a message that names the command.
    for (const char* cmd : {"open_path", "reveal_item_in_dir"}) {
        auto a = call(*app_, *plugin_, cmd, {{"path", "/etc"}});
        EXPECT_FALSE(a.ok);
        EXPECT_NE(a.value.get<std::string>().find(cmd), std::string::npos) << a.value;
    }
    EXPECT_FALSE(call(*app_, *plugin_, "open_urls", json::object()).ok);
}

namespace {

// Output of the click-rule runner: "<case> <outcome>" per line.
std::map<std::string, std::string> run_click_rule(const fs::path& dir, const std::string& mode) {
    // Copies the plugin's interceptor script into click.js. The checker reads it from the path
    // passed as its second argument.
    const fs::path script = dir / "click.js";
    write_file(script, std::string(op::click_interceptor_script()));
    const fs::path out = dir / ("clicks-" + mode + ".txt");
    std::vector<std::string> args = {
        "node", (fs::path(MORVEX_FIXTURES_DIR) / "updater" / "click_rule_check.js").string(),
        script.string()};
    // An empty mode adds no argument. The second test passes "no-api".
    if (!mode.empty()) args.push_back(mode);
    // A non-zero exit fails the test and prints whatever the checker wrote.
    EXPECT_EQ(run_tool(args, out), 0) << read_file(out);
    std::map<std::string, std::string> result;
    std::istringstream in(read_file(out));
    for (std::string line; std::getline(in, line);) {
        auto sp = line.find(' ');
        result[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
    }
    return result;
}

}  // namespace

TEST(OpenerPageScript, TurnsNewWindowLinkClicksIntoOpenUrlCalls) {
    op::OpenerPlugin plugin;
    ASSERT_EQ(plugin.page_script(), std::string(op::click_interceptor_script()));
    TempDir dir;
    auto got = run_click_rule(dir.path(), "");
    const std::map<std::string, std::string> expected = {
        {"blank-https", "open https://example.org/x"},
        {"blank-http", "open http://example.org/"},
        {"blank-mailto", "open mailto:a@example.org"},
        {"blank-tel", "open tel:+491234"},
        {"blank-file", "page"},
        {"blank-javascript", "page"},
        {"blank-relative", "open http://localhost:41900/guide.html"},
        {"plain-https", "page"},
        {"plain-https-ctrl", "open https://example.org/"},
        {"plain-https-shift", "open https://example.org/"},
        {"blank-alt", "page"},
        {"blank-meta", "page"},
        {"blank-middle-button", "page"},
        {"blank-prevented", "page"},
        {"a-without-href", "page"},
        {"span-in-blank-link", "open https://example.org/in"},
        {"text-in-blank-link", "open https://example.org/text"},
        {"div", "page"},
    };
    // The whole map is compared, so an extra or missing case fails as well.
    EXPECT_EQ(got, expected);
}

// In "no-api" mode, every case the checker reports must stay with the page.
TEST(OpenerPageScript, WithoutTheBridgeClicksStayThePages) {
    TempDir dir;
    for (const auto& [name, outcome] : run_click_rule(dir.path(), "no-api"))
        EXPECT_EQ(outcome, "page") << name;
}
