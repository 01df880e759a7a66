/*
 * Tests how the error page is built and served. error_page_text joins a fixed head, an escaped
 * reason in a paragraph, escaped output lines in a pre block, and a fixed tail. show_error_page
 * stores that text in the ErrorPageHolder kept in app state and sends the window to the error URL.
 * serve_error_page answers with the stored text, or with the fallback when the holder is missing,
 * empty or poisoned.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "host/headless/headless.hpp"
#include "shell/error_page.hpp"
#include "shell/state.hpp"

using namespace morvex;
using shell::error_page_text;
using shell::html_escape;

namespace {

// The text between "<pre>" and "</pre>" of the body (the style sheet names `pre` too).
std::string output_block(const std::string& page) {
    auto start = page.find("</p><pre>");
    // end is searched from start, so only the closing tag of this block counts.
    auto end = page.find("</pre>", start);
    EXPECT_NE(start, std::string::npos);
    EXPECT_NE(end, std::string::npos);
    start += std::string("</p><pre>").size();
    return page.substr(start, end - start);
}

std::string reason_paragraph(const std::string& page) {
    // The search starts after the fixed head so any <p> inside the head is skipped; the 3 skips
    // "<p>" itself.
    auto start = page.find("<p>", shell::ERROR_PAGE_HEAD.size());
    auto end = page.find("</p><pre>", start);
    EXPECT_NE(start, std::string::npos);
    EXPECT_NE(end, std::string::npos);
    return page.substr(start + 3, end - start - 3);
}

}  // namespace

// Quotes are left alone, an existing entity is escaped again ("&lt;" becomes "&amp;lt;"), and
// multibyte UTF-8 passes through unchanged.
TEST(HtmlEscape, ReplacesOnlyAmpersandAndAngleBrackets) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"plain text", "plain text"},
        {"a & b", "a &amp; b"},
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"&lt;", "&amp;lt;"},
        {"\"double\" and 'single'", "\"double\" and 'single'"},
        {"x<y>z&", "x&lt;y&gt;z&amp;"},
        {"caf\xc3\xa9 \xe2\x80\xa6", "caf\xc3\xa9 \xe2\x80\xa6"},
    };
    for (const auto& c : cases) EXPECT_EQ(html_escape(c.in), c.out) << c.in;
}

TEST(ErrorPageText, IsHeadReasonBlockTail) {
    std::string page = error_page_text("why", {"line"});
    EXPECT_EQ(page, std::string(shell::ERROR_PAGE_HEAD) + "<p>why</p><pre>line</pre>" +
                        std::string(shell::ERROR_PAGE_TAIL));
}

// No lines at all gives a placeholder, but a single empty line gives an empty block, as the next
// test shows.
TEST(ErrorPageText, WithoutLinesShowsTheNoOutputText) {
    std::string page = error_page_text("The background service exited (code 1).", {});
    EXPECT_EQ(output_block(page), "(no output was captured from the background service)");
}

TEST(ErrorPageText, MarkupInTheReasonAndLinesIsShownAsText) {
    std::string page =
        error_page_text("<b>bold</b> & \"quoted\" 'x'", {"a < b", "&lt;", "say \"hi\" it's"});
    EXPECT_EQ(reason_paragraph(page), "&lt;b&gt;bold&lt;/b&gt; &amp; \"quoted\" 'x'");
    EXPECT_EQ(output_block(page), "a &lt; b\n&amp;lt;\nsay \"hi\" it's");
    EXPECT_EQ(page.find("<b>"), std::string::npos);
}

TEST(ErrorPageText, LinesAreJoinedOnePerRow) {
    // Lines are joined with \n, with no trailing newline.
    EXPECT_EQ(output_block(error_page_text("r", {"a", "b", "c"})), "a\nb\nc");
    EXPECT_EQ(output_block(error_page_text("r", {""})), "");
}

TEST(ErrorPageText, FixedTextsOfThePage) {
    const std::string head(shell::ERROR_PAGE_HEAD);
    const std::string tail(shell::ERROR_PAGE_TAIL);
    // rfind at position 0 is a prefix test: the head must begin with the doctype.
    EXPECT_EQ(head.rfind("<!doctype html>", 0), 0u);
    EXPECT_NE(head.find("<meta charset=\"utf-8\">"), std::string::npos);
    EXPECT_NE(head.find("<h1>Morvex couldn't start</h1>"), std::string::npos);
    EXPECT_EQ(head.find("<title"), std::string::npos);
    for (const char* text : {
             "id=\"restart-btn\">Restart daemon</button>",
             "id=\"close-btn\">Close Morvex</button>",
             "<p id=\"restart-error\" style=\"display: none\"></p>",
             "<p class=\"hint\">Restart tries to bring the workspace service back without closing "
             "this window. Close Morvex exits the app completely.</p>",
             "window.__MORVEX__?.core?.invoke",
             "\"restart_daemon\"",
             "\"close_app\"",
             "\"Restarting...\"",
             "\"Restarting... waiting for the workspace service\"",
             "\"Restart failed: \"",
             "\"Closing...\"",
             "\"Close failed: \"",
         })
        EXPECT_NE(tail.find(text), std::string::npos) << text;
    // The tail must end with "</html>" and one newline, 8 characters in all.
    EXPECT_EQ(tail.substr(tail.size() - 8), "</html>\n");
    // Nothing is loaded from elsewhere.
    for (const char* ref : {"src=", "href=", "@import", "url("}) {
        EXPECT_EQ(head.find(ref), std::string::npos) << ref;
        EXPECT_EQ(tail.find(ref), std::string::npos) << ref;
    }
}

namespace {

// The immediately invoked lambda sets the shell config on the context before the app is
// constructed from it.
struct App {
    host::headless::HeadlessApp app{[] {
                                        host::AppContext ctx;
                                        ctx.config = context::build_shell_config();
                                        return ctx;
                                    }(),
                                    host::Builder{}};

    // Runs serve_error_page on the main thread and returns what the responder received; answered
    // catches a handler that never responds.
    host::SchemeResponse request(const std::string& method, const std::string& uri) {
        host::SchemeResponse out;
        bool answered = false;
        app.on_main([&] {
            host::SchemeRequest req{method, uri, {}, {}};
            shell::serve_error_page(app.handle(), req, host::SchemeResponder([&](auto r) {
                                        out = std::move(r);
                                        answered = true;
                                    }));
        });
        EXPECT_TRUE(answered);
        return out;
    }
};

std::string body_of(const host::SchemeResponse& r) {
    return std::string(r.body.begin(), r.body.end());
}

void expect_html_200(const host::SchemeResponse& r) {
    EXPECT_EQ(r.status, 200);
    // Exactly one header is allowed, the HTML content type.
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].first, "Content-Type");
    EXPECT_EQ(r.headers[0].second, "text/html; charset=utf-8");
}

}  // namespace

// A missing holder and an empty holder give the same fallback body.
TEST(ServeErrorPage, FallbackWhileNoPageIsAvailable) {
    App a;
    const std::string fallback =
        "<!doctype html><html><body>(no error page content is available yet)</body></html>";
    // No record registered yet.
    auto r = a.request("GET", "morvex-error://localhost/index.html");
    expect_html_200(r);
    EXPECT_EQ(body_of(r), fallback);
    // Registered but still empty (before the first failure).
    a.app.handle().state().manage(std::make_shared<shell::ErrorPageHolder>());
    r = a.request("GET", "morvex-error://localhost/index.html");
    expect_html_200(r);
    EXPECT_EQ(body_of(r), fallback);
}

// Method, host and path are ignored: a favicon path, a query string, POST and HEAD all get the
// stored page with status 200.
TEST(ServeErrorPage, EveryPathAndMethodGetsTheCurrentPage) {
    App a;
    auto holder = std::make_shared<shell::ErrorPageHolder>();
    a.app.handle().state().manage(holder);
    const std::string page = error_page_text("reason", {"x"});
    *holder->lock() = page;
    for (const auto& [method, uri] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "morvex-error://localhost/index.html"},
             {"GET", "morvex-error://localhost/favicon.ico"},
             {"POST", "morvex-error://localhost/second/page.html?q=1"},
             {"HEAD", "morvex-error://other/"}}) {
        auto r = a.request(method, uri);
        expect_html_200(r);
        EXPECT_EQ(body_of(r), page) << method << " " << uri;
    }
}

TEST(ServeErrorPage, PoisonedHolderGivesTheFallback) {
    App a;
    auto holder = std::make_shared<shell::ErrorPageHolder>();
    a.app.handle().state().manage(holder);
    *holder->lock() = error_page_text("reason", {});
    // Throwing while the guard is held poisons the holder, so serving falls back instead of
    // returning the page stored before.
    try {
        auto guard = holder->lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(holder->is_poisoned());
    auto r = a.request("GET", "morvex-error://localhost/index.html");
    expect_html_200(r);
    EXPECT_EQ(body_of(r), shell::ERROR_PAGE_FALLBACK);
}

// Each call replaces the stored text and navigates again, so two calls give two navigations to the
// same URL.
TEST(ShowErrorPage, StoresThenNavigatesAndAgainReplaces) {
    App a;
    auto holder = std::make_shared<shell::ErrorPageHolder>();
    a.app.handle().state().manage(holder);
    a.app.on_main([&] {
        auto main = a.app.handle().get_window("main");
        ASSERT_TRUE(main);
        shell::show_error_page(*main, "first", {});
    });
    EXPECT_EQ(*holder->lock(), error_page_text("first", {}));
    a.app.on_main(
        [&] { shell::show_error_page(*a.app.handle().get_window("main"), "second <x>", {"l"}); });
    EXPECT_EQ(*holder->lock(), error_page_text("second <x>", {"l"}));
    EXPECT_EQ(a.app.window()->navigations(),
              (std::vector<std::string>{"morvex-error://localhost/index.html",
                                        "morvex-error://localhost/index.html"}));
}

// With no holder the text is not kept, yet the window still navigates and the served body is the
// fallback.
TEST(ShowErrorPage, WithoutHolderStillNavigates) {
    App a;
    a.app.on_main([&] { shell::show_error_page(*a.app.handle().get_window("main"), "r", {}); });
    EXPECT_EQ(a.app.window()->navigations(),
              std::vector<std::string>{"morvex-error://localhost/index.html"});
    EXPECT_EQ(body_of(a.request("GET", "morvex-error://localhost/index.html")),
              shell::ERROR_PAGE_FALLBACK);
}
