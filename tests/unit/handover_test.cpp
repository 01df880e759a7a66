/*
 * Tests the text a later start hands to the running instance: encode_handover joins the working
 * folder and each argument with '|' and ends the text with a NUL, and decode_handover checks the
 * tag, then splits the text back and replaces ill-formed UTF-8 with U+FFFD. A table of byte
 * strings drives one parameterised decode test. A round trip, a set of refused tags and a direct
 * UTF-8 validity check follow.
 */
#include <gtest/gtest.h>

#include "host/facilities/single_instance/handover.hpp"
#include "platform/instance.hpp"
#include "support/utf8.hpp"

using namespace morvex;
using host::single_instance::decode_handover;
using host::single_instance::encode_handover;
using host::single_instance::Handover;

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// Fails the test when decoding gives no value, yet still returns an empty Handover, so the field
// comparisons that follow run and report as well.
Handover decode(std::string_view data) {
    auto b = bytes(data);
    auto h = decode_handover(platform::INSTANCE_HANDOVER_TAG, b);
    EXPECT_TRUE(h.has_value());
    return h.value_or(Handover{});
}

TEST(HandoverText, EncodesWorkingFolderThenArgumentsEndedByNul) {
    using namespace std::string_view_literals;
    EXPECT_EQ(encode_handover("C:\\Work", {"C:\\Apps\\app.exe", "--workspace", "D:\\ws"}),
              bytes("C:\\Work|C:\\Apps\\app.exe|--workspace|D:\\ws\0"sv));
    EXPECT_EQ(encode_handover("", {"/usr/bin/morvex"}), bytes("|/usr/bin/morvex\0"sv));
}

struct DecodeCase {
    const char* name;
    std::string data;
    std::string cwd;
    std::vector<std::string> args;
};

using namespace std::string_literals;
// Each case is built with the s suffix so that its embedded NULs stay in the string. Decoding
// stops at the first NUL, or at the end of the data if there is none. A bar always splits, so an
// argument that holds a '|' cannot come back whole.
const DecodeCase kDecodeCases[] = {
    {"example",
     "C:\\Work|C:\\Apps\\app.exe|--workspace|D:\\ws\0"s,
     "C:\\Work",
     {"C:\\Apps\\app.exe", "--workspace", "D:\\ws"}},
    {"no nul within the count", "/w|/bin/app|x"s, "/w", {"/bin/app", "x"}},
    {"bytes after the nul are ignored", "/w|app\0|more|args"s, "/w", {"app"}},
    {"bar inside an argument splits it", "/w|app|a|b\0"s, "/w", {"app", "a", "b"}},
    {"empty working folder", "|app\0"s, "", {"app"}},
    {"empty pieces kept", "/w|app||\0"s, "/w", {"app", "", ""}},
    {"empty text", ""s, "", {}},
    {"only a nul", "\0"s, "", {}},
    {"invalid bytes", "/w|\xff\xfe|x\xc3\0"s, "/w", {"\uFFFD\uFFFD", "x\uFFFD"}},
    {"truncated sequence is one replacement",
     "/w|\xe2\x82|\xf0\x9f\x98\0"s,
     "/w",
     {"\uFFFD", "\uFFFD"}},
    {"overlong and surrogate forms",
     "/w|\xc0\xaf|\xed\xa0\x80\0"s,
     "/w",
     {"\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD"}},
    {"valid multibyte kept",
     "/h\xc3\xa9|\xe6\x97\xa5|\xf0\x9f\x98\x80\0"s,
     "/h\xc3\xa9",
     {"\xe6\x97\xa5", "\xf0\x9f\x98\x80"}},
    {"invalid byte next to a bar", "/w|a\x80|b\0"s, "/w", {"a\uFFFD", "b"}},
};

// Makes gtest print a case by its name rather than dumping its raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

class DecodeHandover : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeHandover, SplitsTheDecodedText) {
    const DecodeCase& c = GetParam();
    Handover h = decode(c.data);
    EXPECT_EQ(h.cwd, c.cwd);
    EXPECT_EQ(h.args, c.args);
}

// Builds each test name from the case name, turning every character that is not a letter or digit
// into '_'; for example "empty text" becomes empty_text.
INSTANTIATE_TEST_SUITE_P(Table, DecodeHandover, ::testing::ValuesIn(kDecodeCases),
                         [](const ::testing::TestParamInfo<DecodeCase>& p) {
                             std::string n;
                             for (char ch : std::string(p.param.name))
                                 n.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch
                                                                                          : '_');
                             return n;
                         });

// The round trip holds only because no argument contains '|' or a NUL. The empty last argument
// survives because empty pieces are kept.
TEST(HandoverText, RoundTripsArgumentsWithoutBars) {
    std::vector<std::string> args = {"/usr/bin/morvex", "--workspace", "/home/a b/ws",
                                     "morvex://open?x=1", ""};
    auto data = encode_handover("/home/a b", args);
    auto h = decode_handover(platform::INSTANCE_HANDOVER_TAG, data);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->cwd, "/home/a b");
    EXPECT_EQ(h->args, args);
}

TEST(HandoverText, AnotherTagCarriesNoHandover) {
    auto data = encode_handover("/w", {"app"});
    // Encoded data offered under each of these tags must yield no Handover; the last one differs
    // in a bit above the low 32, so the tag comparison must use all 64 bits.
    for (std::uint64_t tag : {std::uint64_t{0}, std::uint64_t{1541}, std::uint64_t{1543},
                              std::uint64_t{1542} + (std::uint64_t{1} << 32)})
        EXPECT_FALSE(decode_handover(tag, data).has_value()) << tag;
}

TEST(Utf8, ValidityCheck) {
    using support::is_valid_utf8;
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("/home/\xc3\xa9t\xc3\xa9/\xf4\x8f\xbf\xbf"));
    EXPECT_FALSE(is_valid_utf8("/tmp/\xff"));
    EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(is_valid_utf8("\xe2\x82"));
}

}  // namespace
