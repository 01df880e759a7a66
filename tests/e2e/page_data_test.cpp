// The pages' data outlives the program: a service page stores a localStorage value and a
// cookie, the window is closed, and the next start's page reads both back; an incognito window
// keeps nothing.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/e2e.hpp"

using namespace morvex::e2e;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const fs::path kService = fixture_file("page_data_e2e/storage_service.js");

// The reports of the service's page, in order.
std::vector<json> reports(const fs::path& record) {
    std::vector<json> out;
    for (auto& line : lines_of(record)) out.push_back(json::parse(line, nullptr, false));
    return out;
}

bool has_report(const fs::path& record, const char* key) {
    for (auto& r : reports(record))
        if (r.is_object() && r.contains(key)) return true;
    return false;
}

json report(const fs::path& record, const char* key) {
    for (auto& r : reports(record))
        if (r.is_object() && r.contains(key)) return r[key];
    return nullptr;
}

// The probe page's reports are {"name": ..., "value": ...} lines.
bool has_report(const fs::path& record, const char* key, const char* name) {
    for (auto& r : reports(record))
        if (r.is_object() && r.value(key, json()) == name) return true;
    return false;
}

json value_of(const fs::path& record, const char* name) {
    for (auto& r : reports(record))
        if (r.is_object() && r.value("name", json()) == name) return r.value("value", json());
    return "no report";
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST(PageData, ALocalStorageValueAndACookieAreReadBackAfterARestart) {
    TempHome home;
    Xvfb x;
    auto dir = artefact_dir(home, "page-data");
    WindowManager wm(x.display(), dir);
    const auto prog = install_program_with_service(home.root(), kService) / "morvex";
    Env env = program_env(home, x.display());
    // Both runs serve the page on one port: the stored data belongs to its origin.
    const std::string port = std::to_string(free_tcp_port());
    env["MORVEX_HTTP_PORT"] = port;

    auto run_once = [&](const std::string& name) {
        const auto record = dir / (name + ".jsonl");
        env["PAGE_DATA_E2E_RECORD"] = record.string();
        Process p({prog.string()}, env, dir / (name + ".out"), dir / (name + ".err"));
        EXPECT_TRUE(wait_until([&] { return has_report(record, "stored"); }, 90s))
            << read_text(record) << read_text(dir / (name + ".err"));
        XDisplay xd(x.display());
        auto w = xd.wait_for_window(p.pid(), 60s);
        EXPECT_TRUE(w);
        if (w) xd.request_close(*w);
        auto code = p.wait_exit(60s);
        EXPECT_EQ(code, std::optional<int>(0)) << read_text(dir / (name + ".err"));
        EXPECT_TRUE(wait_until([&] { return p.group_gone(); }, 30s));
        return record;
    };

    const auto first = run_once("first");
    EXPECT_EQ(report(first, "found"), (json{{"local", nullptr}, {"cookie", nullptr}}))
        << read_text(first);

    const auto second = run_once("second");
    EXPECT_EQ(report(second, "found"),
              (json{{"local", "local-" + port}, {"cookie", "cookie-" + port}}))
        << read_text(second);

    // The data stays in the application's own folders, which only their owner may enter.
    const auto data = home.root() / "data" / "com.morvex.desktop" / "webview";
    const auto cache = home.root() / "cache" / "com.morvex.desktop";
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(cache), 0700u);
    EXPECT_TRUE(fs::exists(data / "cookies.sqlite"));
}

// The same page of the application's own content through runs one after another: a window
// that is not incognito finds what the one before it stored; an incognito one finds nothing
// and leaves nothing behind.
TEST(PageData, AnIncognitoWindowNeitherSeesNorKeepsStoredData) {
    TempHome home;
    Xvfb x;
    auto dir = artefact_dir(home, "incognito");
    struct Step {
        bool incognito;
        json found;
    };
    const std::vector<Step> steps = {
        {false, nullptr}, {false, "stored"}, {true, nullptr}, {true, nullptr}, {false, "stored"}};
    int n = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE("run " + std::to_string(++n));
        const auto out = dir / ("reports-" + std::to_string(n) + ".txt");
        Env env = program_env(home, x.display());
        env["MORVEX_PROBE_PAGE"] = std::string(MORVEX_E2E_PAGES) + "/storage.html";
        env["MORVEX_PROBE_OUT"] = out.string();
        if (step.incognito) env["MORVEX_PROBE_INCOGNITO"] = "1";
        Process p({MORVEX_E2E_PROBE}, env, dir / "out.txt", dir / "err.txt");
        ASSERT_TRUE(wait_until([&] { return has_report(out, "name", "stored"); }, 90s))
            << read_text(out) << read_text(dir / "err.txt");
        EXPECT_EQ(value_of(out, "found"), step.found) << read_text(out);
        XDisplay xd(x.display());
        auto w = xd.wait_for_window(p.pid(), 60s);
        ASSERT_TRUE(w);
        xd.request_close(*w);
        EXPECT_EQ(p.wait_exit(60s), std::optional<int>(0)) << read_text(dir / "err.txt");
        EXPECT_TRUE(wait_until([&] { return p.group_gone(); }, 30s));
    }
}

}  // namespace
