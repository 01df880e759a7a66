/*
 * Checks the updater's release manifest parser and its https address test. parse_release_manifest
 * returns a variant holding either a ReleaseManifest or a string naming what is wrong, so each
 * test first asks which alternative it got. Refusals are matched by a fragment of that string, and
 * is_https_url is checked on its own against a table of addresses.
 */
#include <gtest/gtest.h>

#include "host/facilities/updater/manifest.hpp"

namespace up = morvex::host::updater;

TEST(ReleaseManifest, ParsesAllFields) {
    auto r = up::parse_release_manifest(R"({
      "version": "0.28.0-beta.2+build.7", "notes": "Faster start", "pub_date": "2026-12-01T09:00:00Z",
      "platforms": {
        "linux-x86_64": {"url": "https://releases.example/morvex-0.28.0.tar.gz", "signature": "c2ln"},
        "windows-x86_64": {"url": "https://releases.example/morvex-0.28.0.msi", "signature": "c2ln"}
      }})");
    // On a failed parse the variant holds the error text, which is streamed so the assertion shows
    // why.
    ASSERT_TRUE(std::holds_alternative<up::ReleaseManifest>(r)) << std::get<std::string>(r);
    const auto& m = std::get<up::ReleaseManifest>(r);
    EXPECT_EQ(m.version_text, "0.28.0-beta.2+build.7");
    // The parsed version splits the pre-release part at dots, so "beta.2" gives {"beta", "2"},
    // while version_text keeps the whole text, build suffix included.
    EXPECT_EQ(m.version.pre, (std::vector<std::string>{"beta", "2"}));
    EXPECT_EQ(m.version.minor, 28u);
    EXPECT_EQ(m.notes, "Faster start");
    EXPECT_EQ(m.pub_date, "2026-12-01T09:00:00Z");
    // count is asserted before at() so that a missing platform fails here and does not throw out
    // of the test.
    ASSERT_EQ(m.platforms.count("linux-x86_64"), 1u);
    EXPECT_EQ(m.platforms.at("linux-x86_64").url, "https://releases.example/morvex-0.28.0.tar.gz");
    EXPECT_EQ(m.platforms.at("windows-x86_64").signature, "c2ln");
}

TEST(ReleaseManifest, NotesAndDateMayBeLeftOut) {
    // With notes and pub_date absent the parse still succeeds: notes falls back to an empty
    // string, while pub_date is an optional that stays unset.
    auto r = up::parse_release_manifest(R"({"version": "1.0.0", "platforms": {}})");
    ASSERT_TRUE(std::holds_alternative<up::ReleaseManifest>(r));
    EXPECT_EQ(std::get<up::ReleaseManifest>(r).notes, "");
    EXPECT_FALSE(std::get<up::ReleaseManifest>(r).pub_date.has_value());
}

TEST(ReleaseManifest, RefusalsNameWhatIsWrong) {
    // A valid platforms member, added to entries that break one other rule each, so that rule is
    // the only thing left to refuse.
    const std::string linux_ok =
        R"("platforms": {"linux-x86_64": {"url": "https://r.example/p.tar.gz", "signature": "c2ln"}})";
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"not json", "not valid JSON"},
        {"[1, 2]", "not a JSON object"},
        {"{" + linux_ok + "}", "has no \"version\""},
        {R"({"version": 28, )" + linux_ok + "}", "\"version\" is not a string"},
        {R"({"version": "0.28", )" + linux_ok + "}", "\"0.28\" is not a semantic version"},
        {R"({"version": "v0.28.0", )" + linux_ok + "}", "is not a semantic version"},
        {R"({"version": "0.28.0"})", "has no \"platforms\""},
        {R"({"version": "0.28.0", "platforms": []})", "\"platforms\" is not an object"},
        {R"({"version": "0.28.0", "notes": 5, )" + linux_ok + "}", "\"notes\" is not a string"},
        {R"({"version": "0.28.0", "platforms": {"linux-x86_64": {"signature": "c2ln"}}})",
         "platform \"linux-x86_64\" has no \"url\""},
        {R"({"version": "0.28.0", "platforms": {"linux-x86_64": {"url": "https://r.example/p"}}})",
         "has no \"signature\""},
        {R"({"version": "0.28.0", "platforms": {"linux-x86_64": {"url": "http://r.example/p.tar.gz", "signature": "c2ln"}}})",
         "package address that is not https: http://r.example/p.tar.gz"},
        {R"({"version": "0.28.0", "platforms": {"linux-x86_64": {"url": "file:///tmp/p.tar.gz", "signature": "c2ln"}}})",
         "not https"},
    };
    // Each expected text need only appear inside the error, so the message may carry more around
    // it, such as the refused value.
    for (const auto& c : cases) {
        auto r = up::parse_release_manifest(c.text);
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.text;
        EXPECT_NE(std::get<std::string>(r).find(c.expected), std::string::npos)
            << c.text << " -> " << std::get<std::string>(r);
    }
}

TEST(ReleaseManifest, HttpsAddressTest) {
    struct Case {
        const char* url;
        bool https;
    };
    const Case cases[] = {
        {"https://releases.example/latest.json", true},
        {"HTTPS://127.0.0.1:8443/x", true},
        {"https://[::1]:8443/p?q#f", true},
        {"https://user@releases.example/x", true},
        {"https://xn--bcher-kva.de/x", true},
        {"http://releases.example/latest.json", false},
        {"https://", false},
        {"https:///path", false},
        // Forms the URL parser reads leniently but a fetcher might read otherwise.
        {"https:releases.example/x", false},
        {"https:/releases.example/x", false},
        {"https://releases.example\\x", false},
        {"ftp://x/y", false},
        {"https://exa mple/", false},
        {"releases.example/latest.json", false},
        {"https://[", false},
        {"https://%", false},
        {"https://a:99999/", false},
        {"https://@", false},
        {"https://@/x", false},
        {"https://a:b@/x", false},
        {"https://exa%00mple/", false},
        {"https://[::1/", false},
        {"https://a/\tb", false},
        {" https://a/", false},
        {"https://a/\x7f", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(up::is_https_url(c.url), c.https) << c.url;
}
