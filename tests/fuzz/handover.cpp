// The hand-over record a later start sends: eight bytes of tag (little-endian), then the
// data. What decodes with at least the program path must encode to a record that decodes to
// the same (a later start always sends its program path).
#include "host/facilities/single_instance/handover.hpp"
#include "check.hpp"
#include "support/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace si = morvex::host::single_instance;
    std::uint64_t tag = 0;
    std::size_t head = size < 8 ? size : 8;
    for (std::size_t i = 0; i < head; ++i) tag |= std::uint64_t(data[i]) << (8 * i);
    auto handover =
        si::decode_handover(tag, std::span<const std::uint8_t>(data + head, size - head));
    (void)morvex::support::utf8_lossy(morvex::fuzz::as_text(data, size));
    if (!handover || handover->args.empty()) return 0;
    auto record = si::encode_handover(handover->cwd, handover->args);
    auto again = si::decode_handover(tag, record);
    if (!again || again->cwd != handover->cwd || again->args != handover->args)
        morvex::fuzz::disagree("a decoded hand-over does not survive encoding", handover->cwd,
                               again ? again->cwd : "(nothing)");
    return 0;
}
