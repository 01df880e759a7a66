// The service port from the environment's text: always a usable port.
#include "check.hpp"
#include "shell/launch_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint16_t port = morvex::shell::parse_daemon_port(morvex::fuzz::as_text(data, size));
    if (port == 0) morvex::fuzz::disagree("port 0 chosen", morvex::fuzz::as_text(data, size), "0");
    return 0;
}
