// The access check as the host makes it for each page call: the program's authority, the window
// `main` and its page's address, a key with ten entries (plugin:window|is_maximized). The
// anchor is a hashed look-up of the key alone, the least any check can cost.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_set>

#include "context/access.hpp"

namespace {

const morvex::host::AccessAuthority& authority() {
    static const morvex::host::AccessAuthority a = [] {
        auto built = morvex::context::build_access_authority();
        built.data();  // resolved before the figures start
        return built;
    }();
    return a;
}

const morvex::host::OriginContext kOrigins{"morvex-app", "shell", {"morvex-error"}};
constexpr const char* kKey = "plugin:window|is_maximized";
constexpr const char* kService = "http://localhost:41900/workspace";
constexpr const char* kSplash = "morvex-app://shell/index.html";
constexpr const char* kRefused = "https://example.com/";

void BM_AnchorKeyLookup(benchmark::State& state) {
    std::unordered_set<std::string> keys;
    for (const auto& [k, _] : authority().data()->table.allowed) keys.insert(k);
    const std::string key = kKey;
    for (auto _ : state) benchmark::DoNotOptimize(keys.find(key));
}

// Calls of one page: the decision for its document is made on the first and kept.
void check(benchmark::State& state, const char* url) {
    const auto& a = authority();
    const std::string key = kKey, window = "main", page = url;
    for (auto _ : state) {
        auto r = a.check(key, window, window, page, kOrigins);
        benchmark::DoNotOptimize(r);
    }
}

void BM_CheckServicePage(benchmark::State& s) {
    check(s, kService);
}
void BM_CheckSplashPage(benchmark::State& s) {
    check(s, kSplash);
}
void BM_CheckRefusedPage(benchmark::State& s) {
    check(s, kRefused);
}

// The first call after each navigation: every call comes from a new address, so each pays for
// a new decision.
void BM_FirstCallAfterNavigation(benchmark::State& state) {
    const auto& a = authority();
    const std::string key = kKey, window = "main";
    const std::string pages[] = {kService, "http://127.0.0.1:41900/workspace"};
    std::size_t i = 0;
    for (auto _ : state) {
        auto r = a.check(key, window, window, pages[i++ & 1], kOrigins);
        benchmark::DoNotOptimize(r);
    }
}

void BM_ResolveTable(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(morvex::context::resolve_access_data());
}

BENCHMARK(BM_AnchorKeyLookup);
BENCHMARK(BM_CheckServicePage);
BENCHMARK(BM_CheckSplashPage);
BENCHMARK(BM_CheckRefusedPage);
BENCHMARK(BM_FirstCallAfterNavigation)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResolveTable)->Unit(benchmark::kMillisecond);

}  // namespace
