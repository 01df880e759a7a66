/*
 * Tests the minisign checks used by the updater. A fixture makes two signing keys and a package of
 * 70,000 bytes, parses the release key's public key file, and verifies signature texts against the
 * package through verify_file. Each case expects either nullopt for acceptance or an error text
 * containing a stated cause, so the wording of those causes is part of what is checked. Other
 * tests cover the printed form of key ids, malformed public keys and the project's shipped key
 * file.
 */
#include <gtest/gtest.h>

#include "fixtures/updater/support.hpp"
#include "host/facilities/updater/minisign.hpp"

using namespace morvex;
using namespace morvex::test_updater;
namespace up = morvex::host::updater;

namespace {

class MinisignVectors : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both keys are made in the same folder under different names, so signatures from "other"
        // carry a different key id.
        key_ = SigningKey::make(dir_ / "keys", "release");
        other_ = SigningKey::make(dir_ / "keys", "other");
        std::string content;
        // The content is fixed, so each run signs the same package; every byte is below 251.
        for (int i = 0; i < 70000; ++i) content.push_back(static_cast<char>((i * 7919) % 251));
        package_ = dir_ / "package.tar.gz";
        write_file(package_, content);
        // A failed parse is a fatal failure in SetUp, so gtest skips the test body.
        auto parsed = up::parse_public_key(key_.pub_text());
        ASSERT_TRUE(std::holds_alternative<up::MinisignPublicKey>(parsed));
        pub_ = std::get<up::MinisignPublicKey>(parsed);
    }

    // Returns nullopt when sig is a valid signature of package_ by pub_; otherwise it returns the
    // reason.
    std::optional<std::string> verify(const std::string& sig) {
        return up::verify_file(pub_, sig, package_);
    }

    TempDir dir_;
    SigningKey key_, other_;
    fs::path package_;
    up::MinisignPublicKey pub_;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
}

}  // namespace

TEST_F(MinisignVectors, PublicKeyFileAndItsBase64GiveTheSameKeyAndId) {
    auto from_b64 = up::parse_public_key_base64(key_.pub_base64());
    ASSERT_TRUE(std::holds_alternative<up::MinisignPublicKey>(from_b64));
    EXPECT_EQ(std::get<up::MinisignPublicKey>(from_b64).key, pub_.key);
    // minisign names the key id in the public key's comment.
    EXPECT_NE(key_.pub_text().find(up::key_id_text(pub_.key_id)), std::string::npos);
    // The setting holds the whole public key file (its comment line too), whose length follows
    // the printed key id.
    EXPECT_EQ(up::decode_base64(key_.pub_base64()), key_.pub_text());
}

// Key ids whose high bytes are zero print shorter, as minisign prints them.
TEST(MinisignKeyId, PrintedAsMinisignPrintsIt) {
    struct Case {
        std::array<std::uint8_t, 8> id;  // little-endian, as stored
        const char* text;
    } cases[] = {
        {{0x9C, 0x90, 0x51, 0x91, 0x7A, 0xFF, 0x75, 0x10}, "1075FF7A9151909C"},
        {{0x9F, 0x20, 0xD4, 0x8A, 0xCC, 0xC9, 0x7C, 0x00}, "7CC9CC8AD4209F"},
        {{0x8D, 0x65, 0xEE, 0xE7, 0xE5, 0xBD, 0x67, 0x0A}, "A67BDE5E7EE658D"},
        {{0x01, 0, 0, 0, 0, 0, 0, 0}, "1"},
    };
    for (const auto& c : cases) EXPECT_EQ(up::key_id_text(c.id), c.text) << c.text;
}

TEST_F(MinisignVectors, GoodPrehashedSignatureIsAccepted) {
    EXPECT_EQ(verify(key_.sign(package_)), std::nullopt);
}

// Each bad signature changes one line of a good one: index 2 is the trusted comment and index 1
// the signature's base64. lines_of drops the line feeds, and join_lines adds them back.
TEST_F(MinisignVectors, RefusalsNameTheirCause) {
    const std::string good = key_.sign(package_);
    auto tampered_comment = lines_of(good);
    tampered_comment[2] = "trusted comment: timestamp:1 file:other-package";
    auto bad_b64 = lines_of(good);
    bad_b64[1] = "RU*not-base64*";
    auto short_sig = lines_of(good);
    // A shortened signature line must be refused as malformed, just as text that is not base64 is.
    short_sig[1] = short_sig[1].substr(0, 40);

    struct Case {
        const char* name;
        std::string signature;
        std::string expected;
    } cases[] = {
        {"other key", other_.sign(package_), "wrong key id"},
        {"legacy form", key_.sign(package_, true), "legacy signature refused"},
        {"tampered trusted comment", join_lines(tampered_comment),
         "bad signature: the trusted comment"},
        {"malformed base64", join_lines(bad_b64), "malformed signature"},
        {"truncated signature line", join_lines(short_sig), "malformed signature"},
        {"not a signature file", "hello\n", "malformed signature"},
    };
    for (const auto& c : cases) {
        auto err = verify(c.signature);
        ASSERT_TRUE(err.has_value()) << c.name;
        EXPECT_NE(err->find(c.expected), std::string::npos) << c.name << ": " << *err;
    }
}

TEST_F(MinisignVectors, TamperedPackageIsRefused) {
    const std::string sig = key_.sign(package_);
    std::string content = read_file(package_);
    // Flipping one bit of the middle byte changes the package after it was signed.
    content[content.size() / 2] ^= 0x01;
    write_file(package_, content);
    auto err = verify(sig);
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->find("bad signature: the package does not match"), std::string::npos) << *err;
}

TEST_F(MinisignVectors, SignatureWithWindowsLineEndsIsAccepted) {
    std::string sig = key_.sign(package_);
    std::string crlf;
    for (char c : sig) {
        // Each \n becomes \r\n.
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    EXPECT_EQ(verify(crlf), std::nullopt);
}

TEST(MinisignKeys, MalformedPublicKeysAreRefused) {
    const char* cases[] = {
        "",
        "not base64 at all!",
        "untrusted comment: x\nRWQ=\n",  // too short
        // A valid base64 line of 42 bytes whose algorithm is not "Ed".
        "untrusted comment: x\nWFgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n",
    };
    // Failure comes back as the string alternative of the variant, not as an exception.
    for (auto text : cases)
        EXPECT_TRUE(std::holds_alternative<std::string>(up::parse_public_key(text))) << text;
    EXPECT_TRUE(std::holds_alternative<std::string>(up::parse_public_key_base64("%%%")));
}

TEST(MinisignKeys, ProjectKeyIsAMinisignKeyOf152Base64Characters) {
    std::string text = read_file(fs::path(MORVEX_SOURCE_DIR) / "packaging" / "updater.pub");
    // The length counted is that of the whole key file text in base64, the form the setting holds.
    EXPECT_EQ(base64(text).size(), 152u);
    EXPECT_TRUE(std::holds_alternative<up::MinisignPublicKey>(up::parse_public_key(text)));
}
