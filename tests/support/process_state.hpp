// Whether a process still runs, as /proc tells it: for tests that watch processes they did not
// start themselves (a service, a relaunched program).
#pragma once

#include <fstream>
#include <ios>
#include <string>

namespace morvex::test {

// Whether `pid` still runs; a zombie (ended, not yet reaped) counts as ended.
inline bool process_running(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    try {
        if (!std::getline(stat, s)) return false;
    } catch (const std::ios_base::failure&) {
        return false;  // the read fails once the process has ended meanwhile
    }
    // The state follows the command name in parentheses, which may itself hold ')'.
    auto close = s.rfind(')');
    return close != std::string::npos && close + 2 < s.size() && s[close + 2] != 'Z' &&
           s[close + 2] != 'X';
}

}  // namespace morvex::test
