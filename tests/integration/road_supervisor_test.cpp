// The supervisor's phases against a real fixture service on a loopback port.
#include <gtest/gtest.h>

#include <fstream>

#include "road_support.hpp"
#include "shell/commands.hpp"

using namespace morvex;
using namespace morvex::roadtest;
using host::log::Level;

namespace {

// Journal entries are compared as "eval " plus these scripts, so the expected texts must match
// what the supervisor evaluates exactly.
const std::string kConnecting = status_script("Connecting to the local workspace service...");
const std::string kReady = status_script("Workspace ready. Opening Morvex...");

}  // namespace

// Runs with the program's own timings: the quick road of a service that listens at once.
TEST(RoadSupervisor, ServiceListeningAtOnceIsOpenedAfterTheSettleDelay) {
    // Uses the default SupervisorTimings, so this test waits out the real settle delay before the
    // pages open.
    Road road;
    road.register_records();
    // Wrapped in ASSERT_NO_FATAL_FAILURE so that a fatal assertion inside open ends this test
    // before the journal is read.
    ASSERT_NO_FATAL_FAILURE(road.open(shell::SupervisorTimings{}));
    // The whole journal is compared, so any extra status script or a second navigation fails the
    // test.
    EXPECT_EQ(road.journal(), (std::vector<std::string>{"eval " + kConnecting, "eval " + kReady,
                                                        "navigate " + road.page_url()}));
    EXPECT_EQ(road.page_url(), "http://localhost:" + std::to_string(road.port) + "/");
    // A first start writes no record of its own.
    EXPECT_EQ(road.log->shell_records(), std::vector<Record>{});
    // A start that went well leaves the flag unset, so a later end of the service may still try
    // its one recovery.
    EXPECT_EQ(road.recovery_state().recovery_attempted, false);
}

TEST(RoadSupervisor, RecoveringSupervisorReportsReadiness) {
    Road road;
    road.register_records();
    // The second argument marks this supervisor as recovering, the same flag that supervise takes
    // further down; the only record is then the Info line saying the recovery succeeded.
    ASSERT_NO_FATAL_FAILURE(road.open(fast_timings(), true));
    EXPECT_EQ(road.log->shell_records(),
              (std::vector<Record>{{Level::Info, "app_lib",
                                    "[shell] daemon recovery succeeded: service is ready"}}));
}

TEST(RoadSupervisor, ServiceEndingBeforeItListensIsReportedWithItsOutput) {
    // The same early end is checked for a first start and for a recovery; only the prefix of the
    // error record differs between them.
    for (bool recovering : {false, true}) {
        SCOPED_TRACE(recovering ? "recovering" : "first start");
        TempDir gate_dir;
        auto gate = gate_dir.path() / "gate";
        // Exit mode with code 1. The expected output further down has two lines, so the '|' splits
        // the stderr text into lines. The service holds off its exit until the gate file exists.
        Road road({{"ROAD_MODE", "exit"},
                   {"ROAD_EXIT_CODE", "1"},
                   {"ROAD_STDERR", "first line|a <b>bold</b> & \"quoted\" line"},
                   {"ROAD_EXIT_GATE", gate.string()}});
        road.register_records();
        road.spawn();
        road.supervise(fast_timings(), recovering);
        // The output is in the tail before the service ends, so the report carries it.
        ASSERT_TRUE(road.wait_tail_has("a <b>bold</b> & \"quoted\" line"));
        // Creating the gate lets the service end only once its output is already in the tail.
        std::ofstream(gate).put('x');
        ASSERT_TRUE(road.wait_navigations(std::string(shell::ERROR_PAGE_URL), 1));

        // The reason text is built by the same helper for both runs, from the exit code and the
        // port.
        const std::string reason = ended_before_serving(1, road.port);
        EXPECT_EQ(road.log->shell_records(),
                  (std::vector<Record>{
                      {Level::Error, "app_lib",
                       (recovering ? "[shell] daemon recovery failed: " : "[shell] ") + reason}}));
        EXPECT_EQ(
            road.error_page(),
            shell::error_page_text(reason, {"first line", "a <b>bold</b> & \"quoted\" line"}));
        // Checks the HTML form: the reason sits in a paragraph and the output lines sit in a pre
        // block joined by a newline, with <, > and & escaped and the double quotes left as they
        // are.
        EXPECT_NE(road.error_page().find("<p>" + reason +
                                         "</p><pre>first line\na &lt;b&gt;bold&lt;/"
                                         "b&gt; &amp; \"quoted\" line</pre>"),
                  std::string::npos);
        // No ready script: the page goes straight from the connecting status to the error page.
        EXPECT_EQ(road.journal(),
                  (std::vector<std::string>{"eval " + kConnecting,
                                            "navigate " + std::string(shell::ERROR_PAGE_URL)}));
        // A service that never became ready is not restarted, and the flags stay as they were.
        EXPECT_EQ(road.recovery_state().recovery_attempted, false);
        EXPECT_EQ(road.recovery_state().intended_shutdown, false);
        // A single launch means nothing was spawned again after the early end.
        EXPECT_EQ(road.launched_pids().size(), 1u);
    }
}

// Idle mode starts a service that never accepts a connection, so every probe attempt fails.
TEST(RoadSupervisor, ServiceThatNeverListensTimesOut) {
    Road road({{"ROAD_MODE", "idle"}});
    road.register_records();
    road.spawn();
    auto timings = fast_timings();
    // Three attempts make the message read "within 3s". The seconds follow the attempt count: the
    // full count used further down reads "within 60s".
    timings.ready_attempts = 3;
    road.supervise(timings);
    ASSERT_TRUE(road.wait_navigations(std::string(shell::ERROR_PAGE_URL), 1));
    const std::string reason =
        "The background service did not start on port " + std::to_string(road.port) + " within 3s.";
    EXPECT_EQ(road.log->shell_records(),
              (std::vector<Record>{{Level::Error, "app_lib", "[shell] " + reason}}));
    // Empty output gives a page with the placeholder line checked next, not an empty pre block.
    EXPECT_EQ(road.error_page(), shell::error_page_text(reason, {}));
    EXPECT_NE(road.error_page().find("(no output was captured from the background service)"),
              std::string::npos);
    // The process, still running, stays in the slot untouched.
    EXPECT_EQ(road.slot_status(), std::nullopt);
    // slot_status empty means no exit status, so the process is still alive, as the next check
    // confirms.
    ASSERT_GT(road.slot_pid(), 0);
    EXPECT_TRUE(process_running(road.slot_pid()));
}

TEST(RoadSupervisor, ServiceListeningOnlyOnIpv6LoopbackIsNeverReady) {
    // A listener on ::1 alone, on the port the probe tries.
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The socket is IPv6-only, so it accepts nothing sent to the IPv4 loopback on the same port.
    ASSERT_GE(fd, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    // The Road is built before the bind because the port to occupy comes from it.
    Road road({{"ROAD_MODE", "idle"}});
    addr.sin6_port = htons(road.port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        // Hosts without an IPv6 loopback cannot bind ::1, so the test is skipped there instead of
        // failing.
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    road.register_records();
    road.spawn();
    auto timings = fast_timings();
    timings.ready_attempts = 3;
    road.supervise(timings);
    ASSERT_TRUE(road.wait_navigations(std::string(shell::ERROR_PAGE_URL), 1));
    ::close(fd);
    // The timeout report shows that the ::1 listener never counted as the service being ready.
    EXPECT_TRUE(road.log->has("[shell] The background service did not start on port " +
                              std::to_string(road.port) + " within 3s."));
}

TEST(RoadSupervisor, EndAfterThePagesOpenedRecoversOnceThenShowsTheErrorPage) {
    Road road;
    road.register_records();
    ASSERT_NO_FATAL_FAILURE(road.open());
    const int first_pid = road.slot_pid();
    // A line from the first service, used below to check that the respawn starts with an empty
    // tail.
    ASSERT_TRUE(http_get(road.port, "/say?line=first-life"));
    ASSERT_TRUE(road.wait_tail_has("first-life"));
    // The fixture's exit route ends the service with code 1 after its pages have opened.
    ASSERT_TRUE(http_get(road.port, "/exit?code=1"));

    // One recovery: a second service, opened again.
    ASSERT_TRUE(road.wait_navigations(road.page_url(), 2));
    // Waits for the last recovery record first, so the full comparison does not race the logging.
    ASSERT_TRUE(wait_until([&] { return road.log->has(kRecoveredRecords.back().message); }));
    EXPECT_EQ(road.log->shell_records(), kRecoveredRecords);
    EXPECT_EQ(road.count_navigations(std::string(shell::ERROR_PAGE_URL)), 0u);
    EXPECT_TRUE(road.recovery_state().recovery_attempted);
    EXPECT_NE(road.slot_pid(), first_pid);
    EXPECT_EQ(road.launched_pids().size(), 2u);
    // The tail was emptied before the respawn.
    EXPECT_EQ(road.tail_lines(), std::vector<std::string>{});

    // A second end: no recovery, the error page with the new service's output.
    ASSERT_TRUE(http_get(road.port, "/say?line=second-life"));
    ASSERT_TRUE(road.wait_tail_has("second-life"));
    ASSERT_TRUE(http_get(road.port, "/exit?code=1"));
    ASSERT_TRUE(road.wait_navigations(std::string(shell::ERROR_PAGE_URL), 1));
    // The exit code appears both in decimal and as eight hex digits.
    const std::string reason =
        "The background service stopped unexpectedly (code 1 (0x00000001)) after Morvex had "
        "already started.";
    auto records = road.log->shell_records();
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records.back(),
              (Record{Level::Error, "app_lib",
                      "[shell] " + reason + "; automatic recovery is not permitted"}));
    // Only the second service's line is on the page, because the tail was emptied at the respawn.
    EXPECT_EQ(road.error_page(), shell::error_page_text(reason, {"second-life"}));
    EXPECT_EQ(road.launched_pids().size(), 2u);
    // The ended process stays in the slot.
    EXPECT_EQ(road.slot_status(), std::optional<std::uint32_t>(1));
}

TEST(RoadSupervisor, StopDuringTheBackoffCancelsTheRecovery) {
    Road road;
    road.register_records();
    // The stop arrives the moment the recovery announces itself, before its back-off ends.
    road.log->on_record([&](const Record& r) {
        if (r.message == kAttemptWarn.message)
            road.app->on_main([&] { shell::stop_daemon(road.handle()); });
    });
    ASSERT_NO_FATAL_FAILURE(road.open());
    ASSERT_TRUE(http_get(road.port, "/exit?code=1"));
    ASSERT_TRUE(wait_until([&] { return road.log->has(kCancelledRecords.back().message); }));
    EXPECT_EQ(road.log->shell_records(), kCancelledRecords);
    EXPECT_EQ(road.launched_pids().size(), 1u);
    // The stop empties the slot, and the single launch shows that no second service was spawned.
    EXPECT_TRUE(road.slot_empty());
    EXPECT_EQ(road.count_navigations(std::string(shell::ERROR_PAGE_URL)), 0u);
}

TEST(RoadSupervisor, IntendedStopWhileWatchedIsNotReported) {
    Road road;
    road.register_records();
    ASSERT_NO_FATAL_FAILURE(road.open());
    const int pid = road.slot_pid();
    // An intended stop: the watch must take the process's end as wanted, with no report and no
    // recovery.
    road.app->on_main([&] { shell::stop_daemon(road.handle()); });
    ASSERT_TRUE(wait_until([&] { return !process_running(pid); }));
    // The watch keeps polling the empty slot; give it many polls to (not) react.
    road.expect_nothing_follows();
    EXPECT_EQ(road.launched_pids().size(), 1u);
}

TEST(RoadSupervisor, TwoSupervisorsAfterARestartShareTheRecordsAndOneRecovers) {
    Road road;
    road.register_records();
    ASSERT_NO_FATAL_FAILURE(road.open());

    // A restart leaves the first supervisor watching beside the new one.
    const int first_pid = road.slot_pid();
    // restart_and_wait returning nullopt is taken as a successful restart.
    ASSERT_EQ(restart_and_wait(*road.app), std::nullopt);
    const int restarted_pid = road.slot_pid();
    ASSERT_TRUE(road.wait_launched(restarted_pid));
    // The first service is gone, so only the restarted one can answer on the shared port.
    ASSERT_TRUE(wait_until([&] { return !process_running(first_pid); }));
    // Only the restarted service can answer now.
    ASSERT_TRUE(wait_until([&] { return http_get(road.port, "/say?line=restarted"); }));
    ASSERT_TRUE(road.wait_tail_has("restarted"));
    ASSERT_TRUE(road.wait_navigations(road.page_url(), 2));

    // Both see the same end; the test and set of the flags lets only one of them recover.
    ASSERT_TRUE(http_get(road.port, "/exit?code=1"));
    ASSERT_TRUE(wait_until([&] { return road.log->has(kRecoveredRecords.back().message); }));
    ASSERT_TRUE(road.wait_launches(3));
    std::size_t recoveries = 0;
    // Counts the recovery announcements by their text: two supervisors see the same end, but only
    // one may start a recovery.
    for (auto& r : road.log->shell_records())
        if (r.message.find("starting one recovery attempt") != std::string::npos) ++recoveries;
    EXPECT_EQ(recoveries, 1u);
    EXPECT_TRUE(road.recovery_state().recovery_attempted);
    EXPECT_NE(road.slot_pid(), restarted_pid);
    EXPECT_TRUE(process_running(road.slot_pid()));
    // The recovered service's pages are opened again (whatever the other supervisor showed).
    ASSERT_TRUE(road.wait_navigations(road.page_url(), 3));
    // Three launches: the first service, the restarted one and the single recovered one.
    EXPECT_EQ(road.launched_pids().size(), 3u);
}

// The probe with the program's timings in their real proportions: every attempt is made, and
// the failure waits out the pause after the last one.
TEST(RoadSupervisor, ServiceThatNeverListensIsProbedEveryAttemptThenReported) {
    Road road({{"ROAD_MODE", "idle"}});
    road.register_records();
    road.spawn();
    auto timings = proportional_timings();
    // The connect hook and the record callback run on other threads, so the counters and time
    // points are all guarded by this mutex.
    std::mutex mutex;
    int attempts = 0;
    std::optional<std::chrono::steady_clock::time_point> first_attempt, last_attempt, reported;
    timings.connect = [&](std::uint16_t port, std::chrono::milliseconds timeout) {
        // Wraps the real loopback connect, so the probe behaves as usual while every attempt is
        // counted and timed.
        auto connection = platform::connect_loopback(port, timeout);
        std::lock_guard lock(mutex);
        ++attempts;
        last_attempt = std::chrono::steady_clock::now();
        if (!first_attempt) first_attempt = last_attempt;
        return connection;
    };
    road.log->on_record([&](const Record& r) {
        std::lock_guard lock(mutex);
        if (r.level == Level::Error) reported = std::chrono::steady_clock::now();
    });
    road.supervise(timings);
    ASSERT_TRUE(road.wait_navigations(std::string(shell::ERROR_PAGE_URL), 1));

    // Held while reading, because a late hook call could still write these values.
    std::lock_guard lock(mutex);
    EXPECT_EQ(attempts, shell::DAEMON_READY_ATTEMPTS);
    ASSERT_TRUE(first_attempt && reported);
    // Each attempt, the last one included, is followed by one retry delay, so the report comes at
    // least attempts times that delay after the first try.
    EXPECT_GE(*reported - *first_attempt, shell::DAEMON_READY_ATTEMPTS * timings.ready_retry_delay);
    // The last attempt is followed by its pause too, before the report.
    EXPECT_GE(*reported - *last_attempt, timings.ready_retry_delay);
    EXPECT_TRUE(road.log->has("[shell] The background service did not start on port " +
                              std::to_string(road.port) + " within 60s."));
}

TEST(RoadSupervisor, PagesOpenOneSettleDelayAfterTheFirstAcceptedConnection) {
    Road road;
    road.register_records();
    auto timings = proportional_timings();
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> accepted;
    timings.connect = [&](std::uint16_t port, std::chrono::milliseconds timeout) {
        auto connection = platform::connect_loopback(port, timeout);
        std::lock_guard lock(mutex);
        // Only the first connection that succeeds sets the time; later probes leave it unchanged.
        if (connection && !accepted) accepted = std::chrono::steady_clock::now();
        return connection;
    };
    ASSERT_NO_FATAL_FAILURE(road.open(timings));

    std::optional<std::chrono::steady_clock::time_point> ready, navigated;
    for (auto& e : road.window()->timed_journal()) {
        if (e.what == "eval " + kReady) ready = e.at;
        if (e.what == "navigate " + road.page_url()) navigated = e.at;
    }
    std::lock_guard lock(mutex);
    ASSERT_TRUE(accepted && ready && navigated);
    // Both the ready script and the navigation must wait at least one settle delay after that
    // first accepted connection.
    EXPECT_GE(*ready - *accepted, timings.ready_settle_delay);
    EXPECT_GE(*navigated - *accepted, timings.ready_settle_delay);
}

TEST(RoadSupervisor, ServiceEndingRightAfterTheProbesConnectionIsRecoveredOnce) {
    TempDir marker;
    // The marker file sits in a temp folder of its own, so each run of the test starts without it.
    Road road({{"ROAD_MODE", "probed"}, {"ROAD_PROBED_ONCE", (marker.path() / "probed").string()}});
    road.register_records();
    road.spawn();
    road.supervise(proportional_timings());
    // The first service ends when the probe lets go of its connection; the recovered one stays.
    ASSERT_TRUE(road.wait_navigations(road.page_url(), 2));
    ASSERT_TRUE(wait_until([&] { return road.log->has(kRecoveredRecords.back().message); }));
    // The same records as a recovery after an end, with no error page: an end right after the
    // probe's connection closes is recovered once.
    EXPECT_EQ(road.log->shell_records(), kRecoveredRecords);
    EXPECT_EQ(road.count_navigations(std::string(shell::ERROR_PAGE_URL)), 0u);
    EXPECT_EQ(road.launched_pids().size(), 2u);
}

TEST(RoadSupervisor, PoisonedSlotDuringTheProbeSkipsTheEarlyEndCheck) {
    Road road({{"ROAD_MODE", "exit"}, {"ROAD_EXIT_CODE", "1"}});
    road.register_records();
    road.spawn();
    // Waits until the service's exit status is visible in the slot before poisoning it.
    ASSERT_TRUE(wait_until([&] { return road.slot_status().has_value(); }));
    // With the slot poisoned, the probe cannot read the ended service's status and keeps trying.
    poison(*road.slot);
    auto timings = fast_timings();
    timings.ready_attempts = 3;
    road.supervise(timings);
    // The ended service cannot be seen, so the probe runs out of attempts.
    ASSERT_TRUE(road.wait_navigations(std::string(shell::ERROR_PAGE_URL), 1));
    // The report is the timeout, not the early-end message, because the end was never seen.
    EXPECT_EQ(road.log->shell_records(),
              (std::vector<Record>{{Level::Error, "app_lib",
                                    "[shell] The background service did not start on port " +
                                        std::to_string(road.port) + " within 3s."}}));
}

TEST(RoadSupervisor, PoisonedSlotDuringTheExitWatchSkipsEveryPoll) {
    Road road;
    road.register_records();
    ASSERT_NO_FATAL_FAILURE(road.open());
    const int pid = road.slot_pid();
    // Poisoned after the pages opened, so every poll of the exit watch skips the slot.
    poison(*road.slot);
    ASSERT_TRUE(http_get(road.port, "/exit?code=1"));
    ASSERT_TRUE(wait_until([&] { return !process_running(pid); }));
    // Many polls later: no report, no recovery.
    road.expect_nothing_follows();
    EXPECT_EQ(road.launched_pids().size(), 1u);
    // The flag stays unset, since the watch never saw the end it would have recovered from.
    EXPECT_FALSE(road.recovery_state().recovery_attempted);
}
