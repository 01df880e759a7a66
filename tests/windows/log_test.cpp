// The log file on Windows: rotations within one second move each earlier file aside to a name
// of its own, since a rename there must not replace a file either.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "host/facilities/log/log_facility.hpp"
#include "support.hpp"

namespace morvex {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> files_in(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        out[e.path().filename().string()] = s.str();
    }
    return out;
}

TEST(WinLog, EveryRotationInOneSecondKeepsAFileOfItsOwn) {
    wintest::TempDir tmp;
    const auto second = std::chrono::system_clock::from_time_t(1801663509);
    const std::string r = "Morvex_2027-02-03_14-05-09.log";
    std::ofstream(tmp.path() / (r + ".1.bak"), std::ios::binary) << "someone else's";
    host::logging::RotatingLogFile f(tmp.path(), "Morvex", 4, 8, [second] { return second; });
    ASSERT_EQ(f.open(), std::nullopt);
    for (const char* line : {"l1\n", "l2\n", "l3\n", "l4\n"})
        ASSERT_EQ(f.write(line), std::nullopt) << line;
    EXPECT_EQ(files_in(tmp.path()), (std::map<std::string, std::string>{
                                        {r + ".bak", "l1\n"},
                                        {r + ".1.bak", "someone else's"},
                                        {r + ".2.bak", "l2\n"},
                                        {r, "l3\n"},
                                        {"Morvex.log", "l4\n"},
                                    }));
}

}  // namespace
}  // namespace morvex
