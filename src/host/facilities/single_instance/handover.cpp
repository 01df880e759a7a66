/*
 * Turns a later start's working folder and arguments into the bar-joined, NUL-ended bytes of a
 * hand-over record, and back again. Decoding checks the tag, stops at the first NUL and splits at
 * every bar, so the first piece is always the folder.
 */
#include "host/facilities/single_instance/handover.hpp"

#include <algorithm>

#include "platform/instance.hpp"
#include "support/utf8.hpp"

namespace morvex::host::single_instance {

// An empty cwd with no args encodes to "|" plus a NUL, which decodes to an empty cwd and one empty
// argument.
std::vector<std::uint8_t> encode_handover(std::string_view cwd,
                                          const std::vector<std::string>& args) {
    std::string text(cwd);
    text.push_back('|');
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) text.push_back('|');
        text += args[i];
    }
    std::vector<std::uint8_t> data(text.begin(), text.end());
    data.push_back(0);
    return data;
}

std::optional<Handover> decode_handover(std::uint64_t tag, std::span<const std::uint8_t> data) {
    if (tag != platform::INSTANCE_HANDOVER_TAG) return std::nullopt;
    auto end = std::find(data.begin(), data.end(), std::uint8_t{0});
    std::string text = support::utf8_lossy(std::string_view(
        reinterpret_cast<const char*>(data.data()), static_cast<std::size_t>(end - data.begin())));
    Handover h;
    std::size_t start = 0;
    bool first = true;
    for (;;) {
        std::size_t bar = text.find('|', start);
        std::string piece =
            text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        if (first)
            h.cwd = std::move(piece);
        else
            h.args.push_back(std::move(piece));
        first = false;
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return h;
}

}  // namespace morvex::host::single_instance
