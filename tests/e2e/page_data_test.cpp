// The service pages' data outlives the program: a page stores a localStorage value and a
// cookie, the window is closed, and the next start's page reads both back.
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

const fs::path kService = fs::path(MORVEX_E2E_PAGES).parent_path().parent_path() / "fixtures" /
                          "page_data_e2e" / "storage_service.js";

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

}  // namespace
