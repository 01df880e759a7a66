// Page -> host -> page round trips in the real window against raw WebKit script messages, in
// one run on a private Xvfb display. The staged `morvex` runs with a service whose page calls
// `plugin:app|version` through the page API; a bare WebKitGTK window (raw_window.cpp) runs the
// same timing over raw script messages, answered once by evaluating a script in the page and
// once through the message's reply. Runs alternate; the median of the runs is printed.
// Prints figures and ratios; it passes or fails nothing.
//
//   morvex_bench_bridge [runs]   (default 3)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e.hpp"

namespace fs = std::filesystem;
using namespace morvex::e2e;
using nlohmann::json;

namespace {

constexpr int kBatches = 15;
constexpr int kBatchSize = 200;

const fs::path kHere = MORVEX_BENCH_BRIDGE_DIR;

std::optional<json> line_with(const std::string& text, const char* key) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        auto j = json::parse(line, nullptr, false);
        if (j.is_object() && j.contains(key)) return j;
    }
    return std::nullopt;
}

// The page API's figures from one run of morvex.
std::optional<json> run_morvex(const TempHome& home, const Xvfb& x, const fs::path& prog, int n) {
    const auto dir = artefact_dir(home, "morvex-" + std::to_string(n));
    const auto record = dir / "record.jsonl";
    Env env = program_env(home, x.display());
    env["BRIDGE_BENCH_SCRIPT"] = (kHere / "roundtrip.js").string();
    env["BRIDGE_BENCH_RECORD"] = record.string();
    env["BRIDGE_BENCH_BATCHES"] = std::to_string(kBatches);
    env["BRIDGE_BENCH_SIZE"] = std::to_string(kBatchSize);
    Process p({prog.string()}, env, dir / "out.txt", dir / "err.txt");
    std::optional<json> got;
    wait_until(
        [&] {
            if (auto j = line_with(read_text(record), "page_api"))
                got = (*j)["page_api"];
            else if (line_with(read_text(record), "error"))
                return true;
            return got.has_value();
        },
        300s, 100ms);
    if (!got)
        std::fprintf(stderr, "morvex gave no figures: %s%s\n", read_text(record).c_str(),
                     read_text(dir / "err.txt").c_str());
    XDisplay xd(x.display());
    if (auto w = xd.wait_for_window(p.pid(), 10s)) xd.request_close(*w);
    p.wait_exit(60s);
    return got;
}

// The raw script messages' figures from one run of the bare window.
std::optional<json> run_raw(const TempHome& home, const Xvfb& x, const std::string& page, int n) {
    const auto dir = artefact_dir(home, "raw-" + std::to_string(n));
    HtmlServer server(page);
    Env env = program_env(home, x.display());
    Process p({MORVEX_BENCH_RAW_WINDOW, "http://localhost:" + std::to_string(server.port()) + "/"},
              env, dir / "out.txt", dir / "err.txt");
    std::optional<json> got;
    wait_until(
        [&] {
            got = line_with(read_text(dir / "out.txt"), "script_message");
            return got.has_value();
        },
        300s, 100ms);
    if (!got)
        std::fprintf(stderr, "the raw window gave no figures: %s\n",
                     read_text(dir / "err.txt").c_str());
    p.wait_exit(30s);
    return got;
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    TempHome home;
    Xvfb x;
    const auto prog =
        install_program_with_service(home.root(), kHere / "bench_service.js") / "morvex";
    const std::string raw_page =
        "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>"
        "<script>" +
        read_text(kHere / "roundtrip.js") + "</script><script>" + read_text(kHere / "raw_page.js") +
        "\nmorvexRawBench(" + std::to_string(kBatches) + ", " + std::to_string(kBatchSize) +
        ");</script></body></html>";

    std::vector<double> page_api, script_message, with_reply;
    for (int i = 0; i < runs; ++i) {
        // Alternate, so that a slow phase of the machine touches both alike.
        if (auto m = run_morvex(home, x, prog, i)) page_api.push_back((*m)["median_us"]);
        if (auto r = run_raw(home, x, raw_page, i)) {
            script_message.push_back((*r)["script_message"]["median_us"]);
            with_reply.push_back((*r)["with_reply"]["median_us"]);
        }
    }
    const double a = median(page_api), b = median(script_message), c = median(with_reply);
    std::printf(
        "bridge round trip, page -> host -> page, median of %d runs (%d batches of %d "
        "sequential calls each; a run's figure is its median batch mean)\n",
        runs, kBatches, kBatchSize);
    std::printf("  morvex page API, plugin:app|version      %8.1f us\n", a);
    std::printf("  raw script message, answer by script    %8.1f us\n", b);
    std::printf("  raw script message with reply           %8.1f us\n", c);
    if (a > 0 && b > 0 && c > 0)
        std::printf("ratio page API / raw script message: %.2f (with reply: %.2f)\n", a / b, a / c);
    return 0;
}
