// The text a later start hands to the running instance: its working folder, then its
// arguments (program path first), joined with "|" and ended by one NUL byte.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvex::host::single_instance {

struct Handover {
    std::string cwd;
    std::vector<std::string> args;
};

// The record's data for a later start in `cwd` with `args`.
std::vector<std::uint8_t> encode_handover(std::string_view cwd,
                                          const std::vector<std::string>& args);

// The hand-over a record carries, or nothing when its tag is not the hand-over tag. The text
// is the data up to its first NUL byte (all of it when it holds none), decoded as UTF-8 with
// every invalid sequence replaced by U+FFFD, and split at every "|"; the first piece is the
// working folder, the others are the arguments. So an argument that holds "|" arrives as two.
std::optional<Handover> decode_handover(std::uint64_t tag, std::span<const std::uint8_t> data);

}  // namespace morvex::host::single_instance
