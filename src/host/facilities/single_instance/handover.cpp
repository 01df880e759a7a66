#include "host/facilities/single_instance/handover.hpp"

#include <algorithm>

#include "platform/instance.hpp"

namespace morvex::host::single_instance {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s`, or, when there is none, the length
// of the maximal prefix of one (at least 1) as a negative number.
int sequence_length(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return 1;
    int need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 == 0xE0) {
        need = 2;
        lo = 0xA0;
    } else if (b0 == 0xED) {
        need = 2;
        hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xE1 && b0 <= 0xEF) {
        need = 2;
    } else if (b0 == 0xF0) {
        need = 3;
        lo = 0x90;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
        need = 3;
    } else if (b0 == 0xF4) {
        need = 3;
        hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        if (static_cast<std::size_t>(k) >= s.size()) return -k;
        const auto b = static_cast<unsigned char>(s[k]);
        if (b < lo || b > hi) return -k;
        lo = 0x80;
        hi = 0xBF;
    }
    return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        int n = sequence_length(bytes);
        if (n > 0) {
            out.append(bytes.substr(0, static_cast<std::size_t>(n)));
        } else {
            out.append(kReplacement);
            n = -n;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        int n = sequence_length(bytes);
        if (n < 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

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
    std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(data.data()),
                                                   static_cast<std::size_t>(end - data.begin())));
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
