// The real program under Xvfb where its start or its end meets the world outside: another
// program on the service's port, and the program told to end (or killed) from outside.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstring>

#include "support/e2e.hpp"
#include "support/foreign_listener.hpp"
#include "support/road_service.hpp"

using namespace morvex::e2e;
using morvex::test::ForeignListener;
namespace fs = std::filesystem;

TEST(RoadEnd, PortTakenByAnotherProgramShowsTheErrorPageAndSendsItNothing) {
    ServiceProgram run("port", road_service(), "ROAD_E2E_RECORD");
    const auto log = run.log_file();
    ForeignListener foreign;
    run.env["MORVEX_HTTP_PORT"] = std::to_string(foreign.port());

    auto program = run.start();
    XDisplay xd(run.x.display());
    auto w = xd.wait_for_window(program->pid(), 180s);
    ASSERT_TRUE(w) << run.err();
    const std::string reason = "Another program is already using port " +
                               std::to_string(foreign.port()) +
                               ", so the background service cannot start.";
    ASSERT_TRUE(wait_until(
        [&] { return read_text(log).find("[ERROR] [shell] " + reason) != std::string::npos; },
        120s))
        << read_text(log);
    ASSERT_TRUE(wait_until(
        [&] { return shows_error_heading(run.x.display(), *w, run.dir / "e.png"); }, 120s, 500ms));
    // Our service was never started, and the window never asked the other program for a page.
    EXPECT_EQ(pids_with(run.record, "launch"), std::vector<int>{});
    EXPECT_EQ(foreign.received(), "");
    EXPECT_LE(foreign.connections(), 1u);

    xd.request_close(*w);
    auto code = program->wait_exit(120s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(foreign.received(), "");
}

TEST(RoadEnd, TerminationSignalsEndTheProgramAsClosingTheWindowDoes) {
    ServiceProgram run("signals", road_service(), "ROAD_E2E_RECORD");
    // A service left behind would stay to say so.
    run.env["ROAD_E2E_KEEP"] = "1";
    XDisplay xd(run.x.display());

    std::size_t runs = 0;
    for (int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        // Each start after the first shows that the one before let go of everything.
        auto program = run.start();
        ASSERT_TRUE(xd.wait_for_window(program->pid(), 180s)) << run.err();
        ASSERT_TRUE(wait_seen(run.record, ++runs)) << run.err();

        ASSERT_EQ(::kill(program->pid(), sig), 0);
        auto code = program->wait_exit(120s);
        ASSERT_TRUE(code) << "the program did not end";
        EXPECT_EQ(*code, 0) << run.err();
        expect_no_service_left(run.record);
    }
}

TEST(RoadEnd, KilledProgramTakesItsServiceAlong) {
    ServiceProgram run("killed", road_service(), "ROAD_E2E_RECORD");
    run.env["ROAD_E2E_KEEP"] = "1";

    auto program = run.start();
    XDisplay xd(run.x.display());
    ASSERT_TRUE(xd.wait_for_window(program->pid(), 180s)) << run.err();
    ASSERT_TRUE(wait_seen(run.record, 1));

    ASSERT_EQ(::kill(program->pid(), SIGKILL), 0);
    auto code = program->wait_exit(120s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 128 + SIGKILL);
    expect_no_service_left(run.record);
}
