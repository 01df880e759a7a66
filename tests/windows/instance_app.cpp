// The single-instance facility with the shell's callback on the headless host, as the program
// assembles it, for the Windows instance tests. The identifier comes from
// MORVEX_TEST_IDENTIFIER so that tests running at once do not meet. Prints one line each:
//   ready                     the setup hook ran: this is a full instance
//   handover <cwd>|<args...>  the callback ran, then what the window `main` was asked to do
// A full instance runs until terminated.
#include <windows.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "context/context.hpp"
#include "host/facilities/single_instance/single_instance.hpp"
#include "host/headless/headless.hpp"
#include "shell/second_instance.hpp"

using namespace morvex;

namespace {

void on_second_instance(host::AppHandle app, std::vector<std::string> args, std::string cwd) {
    std::string line = "handover " + cwd;
    for (const auto& a : args) line += "|" + a;
    shell::on_second_instance(app, std::move(args), std::move(cwd));
    if (auto w = app.get_window("main")) {
        if (auto* hw = dynamic_cast<host::headless::HeadlessWindow*>(&w->backend())) {
            for (const auto& j : hw->journal()) line += " ; " + j;
            hw->clear_journal();
        }
    }
    std::cout << line << std::endl;
}

}  // namespace

int main() {
    host::AppContext ctx;
    ctx.config = context::build_shell_config();
    if (const char* id = std::getenv("MORVEX_TEST_IDENTIFIER")) ctx.config.identifier = id;
    host::Builder builder;
    builder.plugin(host::single_instance::init(on_second_instance));
    builder.setup([](host::AppHandle app) -> host::MaybeError {
        app.core().listen(std::string(shell::LAUNCH_INTENT_EVENT), "main", 7);
        std::cout << "ready" << std::endl;
        return std::nullopt;
    });
    host::headless::HeadlessApp app(std::move(ctx), std::move(builder));
    Sleep(INFINITE);
}
