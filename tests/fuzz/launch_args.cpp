// Launch arguments as a later start hands them over: NUL-separated, each decoded as the
// hand-over decodes it (invalid UTF-8 replaced), then read and turned into the event the
// pages get.
#include "check.hpp"
#include "shell/second_instance.hpp"
#include "support/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args;
    for (std::string_view a : morvex::fuzz::split(morvex::fuzz::as_text(data, size), '\0'))
        args.push_back(morvex::support::utf8_lossy(a));
    auto intent = morvex::shell::parse_launch_args(args);
    (void)morvex::shell::launch_intent_json(intent).dump();
    return 0;
}
