/*
 * Tests two supervisor formatters: exit statuses as signed decimal plus eight uppercase hex
 * digits, and the local page URL.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shell/supervisor.hpp"

using morvex::shell::daemon_page_url;
using morvex::shell::exit_code_text;

// The decimal part treats the status as signed 32-bit, so 4294967295 gives -1. The hex part is
// zero-padded to eight digits, so 137 gives 0x00000089.
TEST(ExitCodeText, SignedDecimalThenEightHexDigits) {
    struct Case {
        std::uint32_t status;
        const char* text;
    };
    for (const Case& c : std::vector<Case>{{1, "1 (0x00000001)"},
                                           {0, "0 (0x00000000)"},
                                           {3221225477u, "-1073741819 (0xC0000005)"},
                                           {4294967295u, "-1 (0xFFFFFFFF)"},
                                           {2147483648u, "-2147483648 (0x80000000)"},
                                           {137, "137 (0x00000089)"}})
        EXPECT_EQ(exit_code_text(c.status), c.text) << c.status;
}

// Only port 80 is dropped. 443 stays because the scheme is http.
TEST(DaemonPageUrl, LocalhostWithThePortExceptTheDefault) {
    EXPECT_EQ(daemon_page_url(41900), "http://localhost:41900/");
    EXPECT_EQ(daemon_page_url(8080), "http://localhost:8080/");
    EXPECT_EQ(daemon_page_url(80), "http://localhost/");
    EXPECT_EQ(daemon_page_url(443), "http://localhost:443/");
}
