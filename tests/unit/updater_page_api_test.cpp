/*
 * Runs a node check script against the page-side opener and updater scripts and passes only when
 * node exits with 0 and its report file holds exactly "ok\n".
 */
#include <gtest/gtest.h>

#include "fixtures/updater/support.hpp"

using namespace morvex::test_updater;

TEST(UpdaterPageApi, OpenerAndUpdaterScriptsSendAndAnswerWhatTheHostExpects) {
    TempDir dir;
    const fs::path src = MORVEX_SOURCE_DIR;
    const fs::path out = dir / "out.txt";
    int rc =
        run_tool({"node", (src / "tests/fixtures/updater/page_api_check.js").string(),
                  (src / "pages/api/opener.js").string(), (src / "pages/api/updater.js").string()},
                 out);
    EXPECT_EQ(rc, 0) << read_file(out);
    EXPECT_EQ(read_file(out), "ok\n");
}
