// Reading a page call from the JSON text the page API posts: keys and arguments keep every
// character UTF-8 can carry, NUL included; a lone UTF-16 surrogate arrives as U+FFFD.
#include <gtest/gtest.h>

#include "host/page_call.hpp"

using namespace morvex;
using nlohmann::json;
using namespace std::string_literals;

namespace {

// The UTF-8 bytes of U+FFFD, the replacement character.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(PageCall, LoneSurrogateEscapesBecomeTheReplacementCharacterAndNothingElseChanges) {
    struct Case {
        const char* why;
        std::string text;
        std::string expected;
    } cases[] = {
        {"high alone", R"(["a\ud800b"])", R"(["a\ufffdb"])"},
        {"low alone", R"(["a\udc00b"])", R"(["a\ufffdb"])"},
        {"low before high", R"(["\udc00\ud800"])", R"(["\ufffd\ufffd"])"},
        {"high at the string's end", R"(["a\ud83d"])", R"(["a\ufffd"])"},
        {"high before another escape", R"(["\ud83d\n"])", R"(["\ufffd\n"])"},
        {"high before a quotation mark", R"(["\ud83d\""])", R"(["\ufffd\""])"},
        {"two highs", R"(["\ud83d\ud83d\ude00"])", R"(["\ufffd\ud83d\ude00"])"},
        {"a pair", R"(["\ud83d\ude00"])", R"(["\ud83d\ude00"])"},
        {"a pair in capitals", R"(["\uD83D\uDE00"])", R"(["\uD83D\uDE00"])"},
        {"an escaped backslash, then text", R"(["\\ud800"])", R"(["\\ud800"])"},
        {"in a member name", R"({"\ud800":1})", R"({"\ufffd":1})"},
        {"a cut escape", R"(["\ud8"])", R"(["\ud8"])"},
    };
    for (auto& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(host::replace_lone_surrogates(text), c.text != c.expected) << c.why;
        EXPECT_EQ(text, c.expected) << c.why;
    }
}

// The message the page API posts for a call of `key` and `args` (each as JSON text).
std::string message(const std::string& key, const std::string& args) {
    // The call lead is followed by key, comma, args and a closing bracket.
    return host::call_message_lead("5ec2e7") + key + "," + args + "]";
}

TEST(PageCall, KeysAndArgumentsKeepNulAndCarryLoneSurrogatesAsReplacementCharacters) {
    auto call = host::read_page_call(
        message(R"("plugin:window|is_maximized\u0000x")", R"({"paths":["a\ud800","b\u0000c"]})"));
    ASSERT_TRUE(std::holds_alternative<host::PageCall>(call));
    auto& read = std::get<host::PageCall>(call);
    EXPECT_EQ(read.command, "plugin:window|is_maximized\0x"s);
    EXPECT_EQ(read.args, (json{{"paths", {"a" + kFffd, "b\0c"s}}}));

    // A lone low surrogate at the end of the key arrives as U+FFFD appended to it.
    auto lone_key = host::read_page_call(message(R"("plugin:app|version\udfff")", "{}"));
    ASSERT_TRUE(std::holds_alternative<host::PageCall>(lone_key));
    EXPECT_EQ(std::get<host::PageCall>(lone_key).command, "plugin:app|version" + kFffd);
    // The host takes the key's and the arguments' length as the message's without the rest.
    EXPECT_EQ(message(R"("k")", "{}").size(), host::call_envelope_length(6) + 3 + 2);
}

// A non-string key reports the JSON type it found. Arguments that do not parse, a missing argument
// element and an extra element all give the same form error.
TEST(PageCall, AKeyThatIsNoStringAndAMessageOfAnotherFormAreAnsweredWithTheirError) {
    const std::string lead = host::call_message_lead("5ec2e7");
    struct Case {
        std::string message;
        std::string error;
    } cases[] = {
        {message("7", "{}"), "invalid command: expected a string, got a number"},
        {message(R"({"a":1})", "{}"), "invalid command: expected a string, got an object"},
        {message(R"("plugin:app|version")", "{"), "the call is not in the page API's form"},
        {lead + R"("plugin:app|version"])", "the call is not in the page API's form"},
        {lead + R"("plugin:app|version",{},1])", "the call is not in the page API's form"},
    };
    for (auto& c : cases) {
        auto call = host::read_page_call(c.message);
        ASSERT_TRUE(std::holds_alternative<std::string>(call)) << c.message;
        EXPECT_EQ(std::get<std::string>(call), c.error) << c.message;
    }
}

// The too-large text is the lead, the decimal size and the tail, concatenated.
TEST(PageCall, TheHostsTooLargeTextIsTheOneThePageApiPutsTogether) {
    EXPECT_EQ(std::string(host::kCallTooLargeLead) + "4194305" + host::call_too_large_tail(),
              host::call_too_large_text(4194305));
}

}  // namespace
