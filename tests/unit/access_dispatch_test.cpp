// The host tests every page call against the compiled-in authority before any handler runs.
#include <gtest/gtest.h>

#include <atomic>

#include "context/access.hpp"
#include "context/context.hpp"
#include "host/headless/headless.hpp"

namespace {

using namespace morvex;

// One table row: the command to invoke, the page URL the call claims to come from, and whether the
// authority should let it reach a handler.
struct DispatchCase {
    const char* command;
    const char* url;
    bool allowed;
};

// Lets gtest print a row as "command from url" in failure messages instead of dumping its raw
// bytes.
void PrintTo(const DispatchCase& c, std::ostream* os) {
    *os << c.command << " from " << c.url;
}

class AccessDispatch : public ::testing::TestWithParam<DispatchCase> {};

// A fresh host is built for every row, so the handler counter only ever sees that row's single
// call.
TEST_P(AccessDispatch, RefusedCallsReachNoHandler) {
    const auto& c = GetParam();
    host::AppContext ctx;
    ctx.config = context::build_shell_config();
    ctx.authority = context::build_access_authority();
    // Counts runs of the catch-all handler; a refused call must leave it at zero, an allowed one
    // at exactly one.
    std::atomic<int> handled{0};
    host::Builder b;
    // The error page's scheme is registered, so its .localhost form counts as an imitation.
    b.register_asynchronous_uri_scheme_protocol(
        "morvex-error", [](host::AppHandle, const host::SchemeRequest&, host::SchemeResponder) {});
    // The only handler accepts every command and resolves with null, so any count above zero means
    // the authority let the call through.
    b.invoke_handler([&](host::Invocation& inv) {
        ++handled;
        inv.responder.resolve(nullptr);
        return true;
    });
    host::headless::HeadlessApp app(std::move(ctx), std::move(b));
    auto answer = app.invoke(c.command, c.url);
    EXPECT_EQ(answer.ok, c.allowed);
    EXPECT_EQ(handled.load(), c.allowed ? 1 : 0);
    // The expected refusal names the command, e.g. "Command close_app not allowed by ACL"; it is
    // compared only on refused rows.
    nlohmann::json refusal = std::string("Command ") + c.command + " not allowed by ACL";
    if (!c.allowed) {
        EXPECT_EQ(answer.value, refusal);
    }
}

// The shell scheme reaches both kinds of command; plain http on localhost reaches updater commands
// but not daemon ones; the error scheme reaches only daemon commands; https, a bare "shell" host
// and the .localhost imitation of the error scheme reach nothing.
INSTANTIATE_TEST_SUITE_P(
    Calls, AccessDispatch,
    ::testing::Values(DispatchCase{"updater_version", "morvex-app://shell/index.html", true},
                      DispatchCase{"restart_daemon", "morvex-app://shell/index.html", true},
                      DispatchCase{"updater_version", "http://localhost:41900/", true},
                      DispatchCase{"restart_daemon", "http://localhost:41900/", false},
                      DispatchCase{"close_app", "http://127.0.0.1:41900/", false},
                      DispatchCase{"restart_daemon", "morvex-error://localhost/index.html", true},
                      DispatchCase{"updater_version", "morvex-error://localhost/index.html", false},
                      DispatchCase{"updater_state", "http://morvex-error.localhost/index.html",
                                   false},
                      DispatchCase{"restart_daemon", "http://morvex-error.localhost:8123/", false},
                      DispatchCase{"close_app", "http://shell/index.html", false},
                      DispatchCase{"updater_version", "https://localhost:41900/", false}));

}  // namespace
