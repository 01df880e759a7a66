// The error page's script, run in Node against a stand-in document: the page is the one the
// shell serves after a failure, written to a file for tests/unit/error_page_script_test.js.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "context/context.hpp"
#include "host/headless/headless.hpp"
#include "shell/error_page.hpp"
#include "shell/state.hpp"
#include "support/temp_dir.hpp"

using namespace morvex;
namespace fs = std::filesystem;

namespace {

const fs::path kPageCheck = fs::path(MORVEX_SOURCE_DIR) / "tests/unit/error_page_script_test.js";

// The body the error-page scheme answers with once a page has been shown.
std::string served_error_page() {
    host::AppContext ctx;
    ctx.config = context::build_shell_config();
    host::headless::HeadlessApp app{std::move(ctx), host::Builder{}};
    app.handle().state().manage(std::make_shared<shell::ErrorPageHolder>());
    std::string body;
    app.on_main([&] {
        auto main = app.handle().get_window("main");
        ASSERT_TRUE(main);
        shell::show_error_page(*main, "The background service exited (code 1).",
                               {"Error: listen EADDRINUSE", "  at <anonymous>"});
        host::SchemeRequest req{"GET", std::string(shell::ERROR_PAGE_URL), {}, {}};
        shell::serve_error_page(app.handle(), req, host::SchemeResponder([&](auto r) {
                                    body.assign(r.body.begin(), r.body.end());
                                }));
    });
    return body;
}

}  // namespace

TEST(ErrorPageScript, ButtonsBehaveInAStandInDocument) {
    const std::string page = served_error_page();
    ASSERT_NE(page.find("Restart daemon"), std::string::npos) << page;
    test::TempDir dir;
    const fs::path file = dir.path() / "error.html";
    std::ofstream(file, std::ios::binary) << page;

    const std::string cmd = "node '" + kPageCheck.string() + "' '" + file.string() + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int status = ::pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(out, "ok");
}
