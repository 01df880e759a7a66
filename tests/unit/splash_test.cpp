/*
 * Tests the JSON string quoting helper, the splash scripts built on it, and the splash page file.
 * Quoting is checked against literal output and by decoding it back with nlohmann::json. The
 * status scripts are also run through Node against the real page, and the checker prints what the
 * page received. The page's structure and tip list are checked by searching its HTML text.
 * `run_node` captures merged output through popen, and `TempDir` removes its directory on
 * destruction.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/context.hpp"
#include "host/headless/headless.hpp"
#include "shell/splash.hpp"
#include "support/json_quote.hpp"

using namespace morvex;
namespace fs = std::filesystem;

namespace {

// Both paths come from the MORVEX_SOURCE_DIR compile definition.
const fs::path kSplashPage = fs::path(MORVEX_SOURCE_DIR) / "pages/splash/index.html";
const fs::path kPageCheck = fs::path(MORVEX_SOURCE_DIR) / "tests/unit/splash_page_test.js";

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// UTF-16 code units, as the page's script counts a text's length.
std::size_t utf16_length(const std::string& s) {
    // Reads the sequence length from each lead byte: a 1- to 3-byte sequence counts as one unit
    // and a 4-byte one as two. For example, "a" plus U+1F600 gives 1 + 2 = 3.
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        n += len == 4 ? 2 : 1;
        i += len;
    }
    return n;
}

std::size_t count(const std::string& s, const std::string& what) {
    std::size_t n = 0;
    // Counts non-overlapping matches: each search resumes after the previous match, so "aa" occurs
    // twice in "aaaa".
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
    return n;
}

struct RunResult {
    int exit_code;
    std::string output;
};

RunResult run_node(const std::string& args) {
    // Stderr is merged into the captured output, so a failing script's message appears in the
    // assertion text.
    std::string cmd = "node " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {-1, "popen failed"};
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = pclose(p);
    // The exit status is reported only for a normal exit. A run ended by a signal gives -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

struct TempDir {
    fs::path path;
    TempDir() {
        std::random_device rd;
        // A random number plus the process id makes the directory name unique between runs.
        path = fs::temp_directory_path() /
               ("morvex-splash-" + std::to_string(rd()) + "-" + std::to_string(::getpid()));
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        // Takes an error_code, so a failed removal cannot throw from the destructor.
        fs::remove_all(path, ec);
    }
};

}  // namespace

TEST(JsonQuote, EscapesWhatAJsonStringMust) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"", R"("")"},
        {"Workspace ready. Opening Morvex...", R"("Workspace ready. Opening Morvex...")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\dir\\file", R"("C:\\dir\\file")"},
        {"a\nb\tc\r", R"("a\nb\tc\r")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {std::string("nul\0end", 7), R"("nul\u0000end")"},
        {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
        {"</script><!--", R"("</script><!--")"},
        {"caf\u00e9 \u2026 \u2014 \U0001F600", "\"caf\u00e9 \u2026 \u2014 \U0001F600\""},
        {"bad \xff byte", "\"bad \uFFFD byte\""},
    };
    for (const auto& c : cases) EXPECT_EQ(support::json_quote(c.in), c.out) << c.in;
}

TEST(JsonQuote, ValidTextDecodesBackToItself) {
    const std::string texts[] = {
        "quote \" backslash \\ slash / tab \t",
        std::string("controls \x01\x02\x07\x08\x0b\x0c\x1b\x7f", 16),
        "separators \u2028 and \u2029, mixed \u20ac\u2028\u00e9",
        "Starting the local workspace service...",
    };
    for (const auto& t : texts) {
        std::string q = support::json_quote(t);
        // Parsing the quoted text back must give the original.
        EXPECT_EQ(nlohmann::json::parse(q).get<std::string>(), t);
        // No raw line or paragraph separator survives inside the script text.
        EXPECT_EQ(q.find("\u2028"), std::string::npos);
        EXPECT_EQ(q.find("\u2029"), std::string::npos);
    }
}

TEST(SplashScripts, HaveTheExactForm) {
    // Each script calls the page object through optional chaining, so it does nothing if that
    // object is absent. The argument is the quoted text.
    EXPECT_EQ(shell::splash_status_script("Connecting to the local workspace service..."),
              R"(window.morvexSplash?.setStatus("Connecting to the local workspace service...");)");
    EXPECT_EQ(shell::splash_version_script("v0.27.1"),
              R"(window.morvexSplash?.setVersion("v0.27.1");)");
    EXPECT_EQ(shell::splash_status_script("a \"b\" \\ c"),
              R"(window.morvexSplash?.setStatus("a \"b\" \\ c");)");
}

TEST(SplashScripts, AreEvaluatedInTheWindow) {
    host::AppContext ctx;
    ctx.config = context::build_shell_config();
    host::headless::HeadlessApp app(std::move(ctx), host::Builder{});
    // Both setters run on the main thread, then the test reads the scripts the headless window
    // recorded.
    app.on_main([&] {
        auto w = app.handle().get_window("main");
        ASSERT_TRUE(w);
        shell::set_splash_version(*w, "v0.27.1");
        shell::set_splash_status(*w, "Starting the local workspace service...");
    });
    auto scripts = app.window()->scripts();
    ASSERT_GE(scripts.size(), 2u);
    // The last two recorded scripts must be the version and then the status, in call order.
    EXPECT_EQ(scripts[scripts.size() - 2], R"(window.morvexSplash?.setVersion("v0.27.1");)");
    EXPECT_EQ(scripts.back(),
              R"(window.morvexSplash?.setStatus("Starting the local workspace service...");)");
}

TEST(SplashScripts, StatusReachesThePageUnchanged) {
    TempDir dir;
    // Covers quotes, backslashes, controls, separators, a quote-breaking sequence and a closing
    // script tag. The byte count 19 keeps the trailing \x01.
    const std::string texts[] = {
        "He said \"ready\"",        "C:\\Users\\me\\",  std::string("tab\there\nnew line\x01", 19),
        "para\u2028graph\u2029end", "'); alert(1); ('", "</script>",
    };
    int n = 0;
    for (const auto& t : texts) {
        fs::path script = dir.path / ("s" + std::to_string(n++) + ".js");
        std::ofstream(script, std::ios::binary) << shell::splash_status_script(t);
        // The checker loads the page, runs the script file and prints the status as JSON, which
        // must decode to the original text.
        auto r = run_node(kPageCheck.string() + " " + kSplashPage.string() + " " + script.string());
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(nlohmann::json::parse(r.output).get<std::string>(), t);
    }
}

TEST(SplashPage, ScriptBehaves) {
    // Without a script argument, the checker's whole output must be exactly "ok".
    auto r = run_node(kPageCheck.string() + " " + kSplashPage.string());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output, "ok");
}

TEST(SplashPage, HasTheDesignedStructure) {
    const std::string page = read_file(kSplashPage);
    ASSERT_FALSE(page.empty());
    // rfind with position 0 succeeds only when the page starts with the doctype.
    EXPECT_EQ(page.rfind("<!doctype html>", 0), 0u);
    EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
    EXPECT_NE(page.find("content=\"width=device-width, initial-scale=1.0\""), std::string::npos);
    EXPECT_NE(page.find("<title>Morvex</title>"), std::string::npos);
    // Self-contained: nothing is loaded from elsewhere.
    EXPECT_EQ(page.find(" src="), std::string::npos);
    EXPECT_EQ(page.find("<link"), std::string::npos);
    EXPECT_EQ(page.find("@import"), std::string::npos);

    const char* elements[] = {
        R"(<svg class="logo" aria-hidden="true")",
        R"(<div class="mark">Morvex</div>)",
        R"(<div id="version" class="version">&nbsp;</div>)",
        R"(<div class="tip">)",
        R"(<div class="tip-label">A thought to start with</div>)",
        R"(<div id="tip" class="tip-text">&nbsp;</div>)",
        R"(<div class="spinner"></div>)",
        "<div id=\"status\" class=\"status\">Starting the local workspace service\u2026</div>",
    };
    // Each search starts at the previous match, so the elements must appear in this order.
    std::size_t at = 0;
    for (const char* e : elements) {
        auto found = page.find(e, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << e;
        at = found;
    }
    // Each id the scripts address must occur exactly once.
    EXPECT_EQ(count(page, "id=\"tip\""), 1u);
    EXPECT_EQ(count(page, "id=\"version\""), 1u);
    EXPECT_EQ(count(page, "id=\"status\""), 1u);
}

TEST(SplashPage, TipsFollowTheirRules) {
    const std::string page = read_file(kSplashPage);
    const std::string head = "var TIPS = [";
    auto start = page.find(head);
    ASSERT_NE(start, std::string::npos);
    auto end = page.find("];", start);
    ASSERT_NE(end, std::string::npos);
    // The start offset points at '[' and the length reaches the ']' of "];", so the array,
    // brackets included, must be valid JSON.
    auto tips =
        nlohmann::json::parse(page.substr(start + head.size() - 1, end - start - head.size() + 2));
    ASSERT_TRUE(tips.is_array());
    // The count and the first, second and last tips are fixed.
    ASSERT_EQ(tips.size(), 184u);
    EXPECT_EQ(tips.front(),
              "Start before you feel ready \u2014 motivation follows action, not the other way "
              "around.");
    EXPECT_EQ(tips[1], "Do the hardest thing first. The rest of the day gets lighter.");
    EXPECT_EQ(tips.back(), "Build a life that feels meaningful on ordinary Tuesdays.");

    std::size_t dashed = 0;
    std::vector<std::string> seen;
    for (const auto& j : tips) {
        std::string t = j.get<std::string>();
        // Lengths are measured in UTF-16 units, the way the page counts them, and must lie between
        // 17 and 82.
        std::size_t len = utf16_length(t);
        EXPECT_GE(len, 17u) << t;
        EXPECT_LE(len, 82u) << t;
        EXPECT_EQ(t.find("\u2019"), std::string::npos) << "typographic apostrophe: " << t;
        EXPECT_EQ(t.find('<'), std::string::npos) << t;
        // Every em dash stands between blanks.
        EXPECT_EQ(count(t, "\u2014"), count(t, " \u2014 ")) << t;
        if (t.find(" \u2014 ") != std::string::npos) ++dashed;
        // One to three sentences.
        std::size_t sentences = 0;
        // A sentence ends at '.', '!' or '?' followed by a space or the end of the text. "Do the
        // hardest thing first. The rest of the day gets lighter." counts 2.
        for (std::size_t i = 0; i < t.size(); ++i)
            if ((t[i] == '.' || t[i] == '!' || t[i] == '?') &&
                (i + 1 == t.size() || t[i + 1] == ' '))
                ++sentences;
        EXPECT_GE(sentences, 1u) << t;
        EXPECT_LE(sentences, 3u) << t;
        seen.push_back(t);
    }
    EXPECT_EQ(dashed, 21u);
    // Sorting puts equal tips next to each other, so adjacent_find detects any duplicate.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a tip repeats";
}
