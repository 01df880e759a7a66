// Start-up of morvex against a minimal WebKitGTK program, on a private Xvfb display.
//
// Both programs are measured the same way, from outside and without hooks: the time from the
// spawn until the window's content first shows the page (a grab of the window holds more than
// a few colours; a window that WebKit has not painted yet is one flat colour), then the RSS and
// PSS summed over the process tree (the program's process group: UI, web and network processes,
// and for morvex anything it starts) a few seconds later. The baseline also reports its own
// load-finished time, which shows how far the first paint lags the load.
//
//   morvex_bench_startup [runs]   (default 3; the median of the runs is printed)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <unordered_set>

#include "support/e2e.hpp"

using namespace morvex::e2e;
namespace fs = std::filesystem;

namespace {

long long now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Distinct colours in a grab of the window, sampled on a grid.
std::size_t colours(Display* dpy, Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable) return 0;
    XImage* img = XGetImage(dpy, w, 0, 0, static_cast<unsigned>(a.width),
                            static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    if (!img) return 0;
    std::unordered_set<unsigned long> seen;
    for (int y = 0; y < a.height; y += 4)
        for (int x = 0; x < a.width; x += 4) seen.insert(XGetPixel(img, x, y));
    XDestroyImage(img);
    return seen.size();
}

struct Memory {
    long rss_kib = 0;
    long pss_kib = 0;
    int processes = 0;
};

Memory tree_memory(pid_t pgid) {
    Memory m;
    DIR* proc = opendir("/proc");
    if (!proc) return m;
    while (auto* e = readdir(proc)) {
        pid_t pid = std::atoi(e->d_name);
        if (pid <= 0 || getpgid(pid) != pgid) continue;
        std::ifstream in("/proc/" + std::string(e->d_name) + "/smaps_rollup");
        std::string key;
        long value;
        std::string unit;
        bool counted = false;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            if (!(ls >> key >> value >> unit)) continue;
            if (key == "Rss:") m.rss_kib += value, counted = true;
            if (key == "Pss:") m.pss_kib += value;
        }
        if (counted) ++m.processes;
    }
    closedir(proc);
    return m;
}

struct Run {
    double first_paint_ms = -1;
    double load_finished_ms = -1;
    Memory memory;
};

Run measure(const std::vector<std::string>& argv, const Env& extra) {
    TempHome home;
    Xvfb x;
    auto dir = artefact_dir(home, "run");
    Env env = program_env(home, x.display());
    for (auto& [k, v] : extra) env[k] = v;
    long long t0 = now_ns();
    env["MORVEX_BENCH_T0_NS"] = std::to_string(t0);
    Run r;
    Process p(argv, env, dir / "out.txt", dir / "err.txt");
    Display* dpy = XOpenDisplay(x.display().c_str());
    XDisplay xd(x.display());
    auto w = xd.wait_for_window(p.pid(), 60s);
    if (w) {
        if (wait_until([&] { return colours(dpy, *w) > 8; }, 60s, 5ms))
            r.first_paint_ms = (now_ns() - t0) / 1e6;
    }
    std::this_thread::sleep_for(4s);
    r.memory = tree_memory(p.pid());
    std::istringstream out(read_text(dir / "out.txt"));
    std::string word;
    while (out >> word)
        if (word == "load-finished") out >> r.load_finished_ms;
    XCloseDisplay(dpy);
    return r;
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Summary {
    double paint, load, rss, pss, procs;
};

Summary summarize(const std::vector<Run>& runs) {
    std::vector<double> paint, load, rss, pss, procs;
    for (auto& r : runs) {
        paint.push_back(r.first_paint_ms);
        load.push_back(r.load_finished_ms);
        rss.push_back(r.memory.rss_kib / 1024.0);
        pss.push_back(r.memory.pss_kib / 1024.0);
        procs.push_back(r.memory.processes);
    }
    return {median(paint), median(load), median(rss), median(pss), median(procs)};
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::vector<Run> morvex, baseline;
    for (int i = 0; i < runs; ++i) {
        // Alternate, so that a slow phase of the machine touches both alike.
        morvex.push_back(measure({std::string(MORVEX_STAGE_DIR) + "/morvex"}, {}));
        baseline.push_back(measure({MORVEX_BENCH_MIN_WINDOW, MORVEX_SPLASH_PAGE}, {}));
    }
    auto m = summarize(morvex);
    auto b = summarize(baseline);
    std::printf("startup, median of %d runs each (first paint: spawn to a painted window grab)\n",
                runs);
    std::printf("%-10s %14s %16s %10s %10s %6s\n", "program", "first paint ms", "load-finished ms",
                "RSS MiB", "PSS MiB", "procs");
    std::printf("%-10s %14.0f %16s %10.1f %10.1f %6.0f\n", "morvex", m.paint, "-", m.rss, m.pss,
                m.procs);
    std::printf("%-10s %14.0f %16.0f %10.1f %10.1f %6.0f\n", "baseline", b.paint, b.load, b.rss,
                b.pss, b.procs);
    auto ratio = [](double a, double c) { return c > 0 && a > 0 ? a / c : 0.0; };
    std::printf("ratio morvex/baseline: first paint %.2f, RSS %.2f, PSS %.2f\n",
                ratio(m.paint, b.paint), ratio(m.rss, b.rss), ratio(m.pss, b.pss));
    std::printf(
        "note: morvex's tree includes the workspace service it starts (the staged sample service "
        "on Node.js).\n");
    return 0;
}
