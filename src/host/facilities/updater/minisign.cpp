/*
 * Checks minisign signatures on a downloaded update package with libsodium. Keys and signature
 * files are base64 text that decode_base64 turns into bytes and parse_public_key and
 * parse_signature split into fixed-size fields. verify_file then hashes the package with
 * crypto_generichash and checks two Ed25519 signatures: one over that digest, one over the
 * signature and its trusted comment.
 */
#include "host/facilities/updater/minisign.hpp"

#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <vector>

namespace morvex::host::updater {
namespace {

// std::call_once runs sodium_init once even when threads arrive together; later calls return the
// stored outcome, so a failed init stays failed.
bool sodium_ready() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = sodium_init() >= 0; });
    return ok;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() &&
           (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Lines without their line ends; a final empty line is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // Handles both \n and \r\n endings by cutting the \r left before each \n; for example
    // "a\r\nb\n" gives ["a", "b"].
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

std::optional<std::string> decode_base64(std::string_view b64) {
    if (!sodium_ready()) return std::nullopt;
    b64 = trim(b64);
    // Every four base64 characters give at most three bytes, plus three spare: 56 characters get
    // room for 45 bytes, of which a 42-byte key uses 42.
    std::string out(b64.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(),
                          b64.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    // sodium_base642bin stops at the first character it cannot use; anything left after that point
    // makes the whole text invalid.
    if (end != b64.data() + b64.size()) return std::nullopt;
    out.resize(len);
    return out;
}

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
    // Stored little-endian; printed as a 64-bit number without leading zeros, as minisign
    // prints it in the public key's comment, so that the two can be compared by eye.
    std::uint64_t value = 0;
    // Example: stored bytes 0x10 0x32 followed by six zeros build the value 0x3210 and print
    // "3210"; sixteen hex digits and the NUL fit in buf.
    for (int i = 7; i >= 0; --i) value = (value << 8) | id[static_cast<std::size_t>(i)];
    char buf[17];
    std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(value));
    return buf;
}

std::variant<MinisignPublicKey, std::string> parse_public_key(std::string_view text) {
    auto lines = split_lines(trim(text));
    std::string_view key_line;
    if (lines.size() == 1) {
        key_line = lines[0];
    } else if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) {
        key_line = lines[1];
    } else {
        return std::string("the public key is not a minisign public key");
    }
    auto raw = decode_base64(key_line);
    if (!raw) return std::string("the public key is not valid base64");
    // The 42 bytes split as two algorithm bytes, eight key-id bytes and 32 key bytes, the layout
    // the copies below take.
    if (raw->size() != 42) return std::string("the public key has the wrong length");
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd')
        return std::string("the public key is not an Ed25519 minisign key");
    MinisignPublicKey key;
    std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
    std::copy(raw->begin() + 10, raw->end(), key.key.begin());
    return key;
}

std::variant<MinisignPublicKey, std::string> parse_public_key_base64(std::string_view b64) {
    // The setting holds the key file's text, comment line included, base64-encoded once more.
    auto text = decode_base64(b64);
    if (!text) return std::string("the public key setting is not valid base64");
    return parse_public_key(*text);
}

std::variant<MinisignSignature, std::string> parse_signature(std::string_view text) {
    auto lines = split_lines(text);
    while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return std::string("malformed signature: not a minisign signature file");
    auto raw = decode_base64(lines[1]);
    if (!raw) return std::string("malformed signature: the signature line is not valid base64");
    // 74 bytes: two algorithm bytes, an eight-byte key id and a 64-byte signature.
    if (raw->size() != 74)
        return std::string("malformed signature: the signature line has the wrong length");
    auto global = decode_base64(lines[3]);
    if (!global || global->size() != 64)
        return std::string("malformed signature: the trusted comment's signature is invalid");
    MinisignSignature sig;
    std::copy(raw->begin(), raw->begin() + 2, sig.algorithm.begin());
    std::copy(raw->begin() + 2, raw->begin() + 10, sig.key_id.begin());
    std::copy(raw->begin() + 10, raw->end(), sig.signature.begin());
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::copy(global->begin(), global->end(), sig.global_signature.begin());
    return sig;
}

std::optional<std::string> verify_file(const MinisignPublicKey& key, std::string_view signature,
                                       const std::filesystem::path& file) {
    if (!sodium_ready()) return std::string("the signature library could not be initialized");
    auto parsed = parse_signature(signature);
    if (auto* err = std::get_if<std::string>(&parsed)) return *err;
    const auto& sig = std::get<MinisignSignature>(parsed);
    // "Ed" is refused as legacy; only "ED", which the check below verifies against the file's
    // hash, is accepted.
    if (sig.algorithm[0] == 'E' && sig.algorithm[1] == 'd')
        return std::string(
            "legacy signature refused: the package must be signed in the prehashed form");
    if (sig.algorithm[0] != 'E' || sig.algorithm[1] != 'D')
        return std::string("malformed signature: unknown signature algorithm");
    // The key id is compared before the file is read, so a package signed by another key is turned
    // away without hashing it.
    if (sig.key_id != key.key_id)
        return "wrong key id: the package was signed with key " + key_id_text(sig.key_id) +
               ", but updates are trusted only from key " + key_id_text(key.key_id);

    std::ifstream in(file, std::ios::binary);
    if (!in) return "cannot read the downloaded package " + file.string();
    crypto_generichash_state st;
    // No key and the longest output length; the file is fed in 64 KiB pieces, so its size never
    // sets the memory used.
    crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<char> buf(1 << 16);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        auto n = in.gcount();
        if (n > 0)
            crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(buf.data()),
                                      static_cast<unsigned long long>(n));
    }
    // Reaching end of file sets eof and fail but not bad, so only a real read error stops here.
    if (in.bad()) return "cannot read the downloaded package " + file.string();
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&st, digest, sizeof digest);

    if (crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.key.data()) !=
        0)
        return std::string("bad signature: the package does not match its signature");

    // The second signature covers the 64 signature bytes followed by the trusted comment text, so
    // the comment cannot change without failing here.
    std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                    key.key.data()) != 0)
        return std::string("bad signature: the trusted comment does not match its signature");
    return std::nullopt;
}

}  // namespace morvex::host::updater
