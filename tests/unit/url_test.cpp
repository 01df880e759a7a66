// WHATWG URL parsing: the forms the access check and the pattern canonicalization rely on.
#include <gtest/gtest.h>

#include "support/url.hpp"

namespace {

using morvex::support::parse_url;

struct UrlCase {
    const char* input;
    const char* base;  // nullptr: none
    const char* href;  // nullptr: the parse fails
};

void PrintTo(const UrlCase& c, std::ostream* os) {
    *os << c.input;
}

class UrlParse : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlParse, Href) {
    const auto& c = GetParam();
    std::optional<morvex::support::Url> base;
    if (c.base) base = parse_url(c.base);
    auto url = parse_url(c.input, base ? &*base : nullptr);
    if (!c.href) {
        EXPECT_FALSE(url.has_value()) << c.input << " -> " << url->href();
        return;
    }
    ASSERT_TRUE(url.has_value()) << c.input;
    EXPECT_EQ(url->href(), c.href) << c.input;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlParse,
    ::testing::Values(
        UrlCase{"HTTP://LocalHost:80/a/../b/./c?q=1#f", nullptr, "http://localhost/b/c?q=1#f"},
        UrlCase{"  http://localhost:41900  ", nullptr, "http://localhost:41900/"},
        UrlCase{"http://local\thost/", nullptr, "http://localhost/"},
        UrlCase{"https://example.com:443/x", nullptr, "https://example.com/x"},
        UrlCase{"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
        UrlCase{"http://2130706433/", nullptr, "http://127.0.0.1/"},
        UrlCase{"http://[0:0:0:0:0:0:0:1]:8080/", nullptr, "http://[::1]:8080/"},
        UrlCase{"http://[1:0:0:2::3:0]/", nullptr, "http://[1::2:0:0:3:0]/"},
        UrlCase{"http://[::ffff:192.168.0.1]/", nullptr, "http://[::ffff:c0a8:1]/"},
        UrlCase{"http://b\xc3\xbc"
                "cher.de/",
                nullptr, "http://xn--bcher-kva.de/"},
        UrlCase{"http://EXAMPLE.%63om/", nullptr, "http://example.com/"},
        UrlCase{"http://h/a b/\xc3\xa9?x y#z w", nullptr, "http://h/a%20b/%C3%A9?x%20y#z%20w"},
        UrlCase{"http://u:p@h/", nullptr, "http://u:p@h/"},
        UrlCase{"http://h\\a\\b", nullptr, "http://h/a/b"},
        UrlCase{"morvex-error://localhost/index.html", nullptr,
                "morvex-error://localhost/index.html"},
        UrlCase{"morvex-app://shell/index.html", nullptr, "morvex-app://shell/index.html"},
        UrlCase{"mailto:Someone@Example.com", nullptr, "mailto:Someone@Example.com"},
        UrlCase{"file:///C|/x/../y", nullptr, "file:///C:/y"},
        UrlCase{"file://localhost/etc", nullptr, "file:///etc"},
        UrlCase{"../c?d", "http://h/a/b/x", "http://h/a/c?d"},
        UrlCase{"//other/p", "https://h/a", "https://other/p"},
        UrlCase{"#frag", "data:text/plain,hi", "data:text/plain,hi#frag"},
        UrlCase{"http://", nullptr, nullptr}, UrlCase{"http://exa mple.com/", nullptr, nullptr},
        UrlCase{"http://[::1/", nullptr, nullptr}, UrlCase{"http://h:65536/", nullptr, nullptr},
        UrlCase{"http://h:8o/", nullptr, nullptr}, UrlCase{"http://1.2.3.256/", nullptr, nullptr},
        UrlCase{"relative/path", nullptr, nullptr}, UrlCase{"x", "data:text/plain,hi", nullptr},
        UrlCase{"", nullptr, nullptr}));

TEST(Url, Components) {
    auto u = parse_url("https://user:pw@Example.com:8443/a/b?q#h");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->protocol(), "https:");
    EXPECT_EQ(u->username, "user");
    EXPECT_EQ(u->password, "pw");
    EXPECT_EQ(u->hostname(), "example.com");
    EXPECT_EQ(u->port_text(), "8443");
    EXPECT_EQ(u->pathname(), "/a/b");
    EXPECT_EQ(u->search(), "?q");
    EXPECT_EQ(u->hash(), "#h");
}

}  // namespace

namespace {

using morvex::support::parse_url_with_override;
using morvex::support::UrlState;

// A space in an opaque path right before "?" or "#" is written as "%20", so that taking the
// query or fragment away later cannot leave the path ending in a space.
TEST(Url, OpaquePathSpaceBeforeQueryOrFragment) {
    struct Case {
        const char* input;
        const char* href;
        const char* href_without_query_and_fragment;
    };
    const Case cases[] = {
        {"non-special:opaque  ?hi", "non-special:opaque %20?hi", "non-special:opaque %20"},
        {"non-special:opaque  #hi", "non-special:opaque %20#hi", "non-special:opaque %20"},
        {"data:space ?query", "data:space%20?query", "data:space%20"},
        {"data:space #fragment", "data:space%20#fragment", "data:space%20"},
        {"data:space ?query#fragment", "data:space%20?query#fragment", "data:space%20"},
        {"sc: ?x", "sc:%20?x", "sc:%20"},
        // Spaces elsewhere stay as they are; trailing ones of the whole input are trimmed.
        {"sc:a b?c d", "sc:a b?c%20d", "sc:a b"},
        {"sc:a  b", "sc:a  b", "sc:a  b"},
        {"sc:a b ", "sc:a b", "sc:a b"},
        {"sc:a ? #", "sc:a%20?%20#", "sc:a%20"},
    };
    for (const auto& c : cases) {
        auto url = parse_url(c.input);
        ASSERT_TRUE(url.has_value()) << c.input;
        EXPECT_EQ(url->href(), c.href) << c.input;
        // The search and hash setters with "" take the query and fragment away.
        url->query.reset();
        url->fragment.reset();
        EXPECT_EQ(url->href(), c.href_without_query_and_fragment) << c.input;
    }
    // Run as an opaque path on its own (no query or fragment can follow), a final space stays.
    morvex::support::Url u;
    u.opaque_path = true;
    u.path = {""};
    ASSERT_TRUE(parse_url_with_override("a ", u, UrlState::OpaquePath));
    EXPECT_EQ(u.pathname(), "a ");
}

// An all-ASCII domain is only lower-cased: a label that starts with "xn--" but is not valid
// Punycode does not make it fail. Non-ASCII domains still go through IDNA in full.
TEST(Url, AsciiDomainsWithAcePrefix) {
    struct Case {
        const char* input;
        const char* href;  // nullptr: the parse fails
    };
    const Case cases[] = {
        {"http://a.b.c.xn--pokxncvks", "http://a.b.c.xn--pokxncvks/"},
        {"https://xn--/", "https://xn--/"},
        {"http://XN--POKXNCVKS.Example/", "http://xn--pokxncvks.example/"},
        {"http://xn--ls8h.la/", "http://xn--ls8h.la/"},
        {"http://xn--bcher-kva.de/", "http://xn--bcher-kva.de/"},
        {"http://a.xn--.b/", "http://a.xn--.b/"},
        {"http://b\xc3\xbc"
         "cher.xn--pokxncvks/",
         nullptr},
        {"http://xn--a%2F/", nullptr},
    };
    for (const auto& c : cases) {
        auto url = parse_url(c.input);
        if (!c.href) {
            EXPECT_FALSE(url.has_value()) << c.input << " -> " << url->href();
            continue;
        }
        ASSERT_TRUE(url.has_value()) << c.input;
        EXPECT_EQ(url->href(), c.href) << c.input;
    }
}

TEST(Url, HostSetterTakesAsciiAceLabels) {
    struct Case {
        const char* value;
        const char* host;  // nullptr: the setter leaves the URL as it was
    };
    const Case cases[] = {
        {"xn--", "xn--"},
        {"XN--Pokxncvks", "xn--pokxncvks"},
        {"xn--bcher-kva.de", "xn--bcher-kva.de"},
        {"b\xc3\xbc"
         "cher.xn--",
         nullptr},
    };
    for (const auto& c : cases) {
        auto url = parse_url("https://example.com/p");
        ASSERT_TRUE(url.has_value());
        morvex::support::Url copy = *url;
        bool ok = parse_url_with_override(c.value, copy, UrlState::Host);
        if (!c.host) {
            EXPECT_FALSE(ok) << c.value;
            continue;
        }
        ASSERT_TRUE(ok) << c.value;
        EXPECT_EQ(copy.hostname(), c.host) << c.value;
        EXPECT_EQ(copy.href(), "https://" + std::string(c.host) + "/p") << c.value;
    }
}

}  // namespace
