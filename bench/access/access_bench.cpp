// One check of a key with ten entries (plugin:window|is_maximized), for the pages that meet the
// most and the fewest of them before an answer.
#include <benchmark/benchmark.h>

#include "context/access.hpp"

namespace {

const morvex::host::AccessAuthority& authority() {
    static const morvex::host::AccessAuthority a = morvex::context::build_access_authority();
    return a;
}

const morvex::host::OriginContext kOrigins{"morvex-app", "shell", {"morvex-error"}};

void check(benchmark::State& state, const char* url) {
    const auto& a = authority();
    for (auto _ : state) {
        auto r = a.check("plugin:window|is_maximized", "main", "main", url, kOrigins);
        benchmark::DoNotOptimize(r);
    }
}

void BM_CheckServicePage(benchmark::State& s) {
    check(s, "http://localhost:41900/workspace");
}
void BM_CheckSplashPage(benchmark::State& s) {
    check(s, "morvex-app://shell/index.html");
}
void BM_CheckRefusedPage(benchmark::State& s) {
    check(s, "https://example.com/");
}
void BM_BuildAuthority(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(morvex::context::build_access_authority());
}

BENCHMARK(BM_CheckServicePage);
BENCHMARK(BM_CheckSplashPage);
BENCHMARK(BM_CheckRefusedPage);
BENCHMARK(BM_BuildAuthority)->Unit(benchmark::kMillisecond);

}  // namespace
