// The road fixture service (tests/fixtures/road_e2e_service.js) as the program's service, and
// what the road tests read from its record: "launch <pid>", "seen <pid>", "orphaned <pid>".
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "support/e2e.hpp"
#include "support/process_state.hpp"

namespace morvex::e2e {

inline std::filesystem::path road_service() {
    return fixture_file("road_e2e_service.js");
}

// Waits until the service's page has been shown `n` times in all; true once it has.
inline bool wait_seen(const std::filesystem::path& record, std::size_t n) {
    return wait_until([&] { return pids_with(record, "seen").size() == n; }, 180s);
}

// Once the program has ended: every service it started ends too, and none was left behind to
// find itself orphaned.
inline void expect_no_service_left(const std::filesystem::path& record) {
    for (int pid : pids_with(record, "launch"))
        EXPECT_TRUE(wait_until([&] { return !test::process_running(pid); }, 30s)) << pid;
    EXPECT_EQ(pids_with(record, "orphaned"), std::vector<int>{});
}

}  // namespace morvex::e2e
