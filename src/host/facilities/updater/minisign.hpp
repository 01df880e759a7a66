// Verification of minisign signatures (the prehashed "ED" form) with libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace morvex::host::updater {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// The key id as minisign prints it: 16 upper-case hex digits, most significant byte first.
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

// `text` is the public-key file itself ("untrusted comment: ..." then the key line), or the
// key line alone. An error text when it is not a minisign Ed25519 public key.
std::variant<MinisignPublicKey, std::string> parse_public_key(std::string_view text);

// The same, from base64 of the public-key file (the updater's "pubkey" setting).
std::variant<MinisignPublicKey, std::string> parse_public_key_base64(std::string_view b64);

// The parts of a signature file.
struct MinisignSignature {
    std::array<std::uint8_t, 2> algorithm{};
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// `text` is the signature file as minisign writes it.
std::variant<MinisignSignature, std::string> parse_signature(std::string_view text);

// Checks `file` against the signature file text: the prehashed form only, key id, file
// signature and the trusted comment's global signature. Nothing on success, else why not.
std::optional<std::string> verify_file(const MinisignPublicKey& key, std::string_view signature,
                                       const std::filesystem::path& file);

// Decodes standard base64 (whitespace at either end ignored); nullopt when malformed.
std::optional<std::string> decode_base64(std::string_view b64);

}  // namespace morvex::host::updater
