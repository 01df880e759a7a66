// Minisign public keys and signature files, as text and as base64.
#include "host/facilities/updater/minisign.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace up = morvex::host::updater;
    std::string_view text = morvex::fuzz::as_text(data, size);
    (void)up::parse_public_key(text);
    (void)up::parse_public_key_base64(text);
    (void)up::parse_signature(text);
    if (auto decoded = up::decode_base64(text)) {
        (void)up::parse_signature(*decoded);
        (void)up::parse_public_key(*decoded);
    }
    return 0;
}
