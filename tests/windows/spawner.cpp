// Starts one long-running child through the platform layer, as the shell starts its service,
// prints "child <pid>" and then waits until it is ended itself.
#include <windows.h>

#include <iostream>
#include <variant>

#include "platform/folders.hpp"
#include "platform/process.hpp"

using namespace morvex;

int main() {
    platform::SpawnOptions o;
    o.program = platform::executable_path()->parent_path() / "morvex_win_child.exe";
    o.args = {"sleep"};
    auto spawned = platform::ChildProcess::spawn(o);
    if (auto* error = std::get_if<std::string>(&spawned)) {
        std::cout << "error " << *error << std::endl;
        return 3;
    }
    std::cout << "child " << std::get<platform::ChildProcess>(spawned).pid() << std::endl;
    Sleep(INFINITE);
}
