// Start-up of morvex against a minimal WebKitGTK program, on a private Xvfb display.
//
// Both programs are measured the same way, from outside and without hooks. First paint: the
// time from the spawn until the window first shows the page, seen through X damage events (the
// X server reports drawing into the program's windows; only then is the window looked at once,
// to tell the page from a flat background, since a window WebKit has not painted yet is one
// flat colour). Memory: RSS and PSS summed over the process tree (the program's process group:
// UI, web and network processes, and for morvex anything it starts) a few seconds later, once
// with and once without the workspace service morvex starts. The baseline also reports its own
// load-finished time, which shows how far the first paint lags the load.
//
//   morvex_bench_startup [runs]   (default 3; the median of the runs is printed)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <dirent.h>
#include <sys/select.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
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

// Distinct colours in the window, sampled on a grid.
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

std::optional<pid_t> window_pid(Display* dpy, Window w) {
    Atom prop = XInternAtom(dpy, "_NET_WM_PID", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::optional<pid_t> out;
    if (XGetWindowProperty(dpy, w, prop, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after,
                           &data) == Success &&
        data && n == 1)
        out = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return out;
}

// Watches every window made on the display for drawing, from before the program starts.
class PaintWatch {
  public:
    explicit PaintWatch(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
        if (!dpy_ || !XDamageQueryExtension(dpy_, &damage_event_, &damage_error_))
            throw std::runtime_error("no X display with the DAMAGE extension");
        // A window can be gone before it is looked at; that is no error of the bench.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
        XSync(dpy_, False);
    }
    ~PaintWatch() {
        for (auto& [w, d] : damages_) XDamageDestroy(dpy_, d);
        XCloseDisplay(dpy_);
    }

    // The time (CLOCK_MONOTONIC) of the first drawing after which a window of `pid` shows more
    // than a flat background, or nothing within `timeout`.
    std::optional<long long> first_paint(pid_t pid, std::chrono::milliseconds timeout) {
        const long long deadline = now_ns() + timeout.count() * 1000000LL;
        const int fd = ConnectionNumber(dpy_);
        while (now_ns() < deadline) {
            while (XPending(dpy_)) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                if (ev.type == CreateNotify) {
                    // Every window the program makes, its web view's own ones among them.
                    watch(ev.xcreatewindow.window);
                } else if (ev.type == damage_event_ + XDamageNotify) {
                    const long long at = now_ns();
                    auto* de = reinterpret_cast<XDamageNotifyEvent*>(&ev);
                    XDamageSubtract(dpy_, de->damage, None, None);
                    Window top = toplevel(de->drawable);
                    if (window_pid(dpy_, top) == pid && colours(dpy_, top) > 8) return at;
                }
            }
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fd, &set);
            timeval tv{0, 100000};
            select(fd + 1, &set, nullptr, nullptr, &tv);
        }
        return std::nullopt;
    }

  private:
    void watch(Window w) {
        if (damages_.count(w)) return;
        // Input-only windows are never drawn into.
        XWindowAttributes a{};
        if (!XGetWindowAttributes(dpy_, w, &a) || a.c_class != InputOutput) return;
        damages_[w] = XDamageCreate(dpy_, w, XDamageReportNonEmpty);
        // Windows made inside this one too.
        XSelectInput(dpy_, w, SubstructureNotifyMask);
    }
    Window toplevel(Window w) {
        for (;;) {
            Window root, parent, *children = nullptr;
            unsigned int n = 0;
            if (!XQueryTree(dpy_, w, &root, &parent, &children, &n)) return w;
            if (children) XFree(children);
            if (parent == root) return w;
            w = parent;
        }
    }

    Display* dpy_;
    int damage_event_ = 0, damage_error_ = 0;
    std::map<Window, Damage> damages_;
};

struct Memory {
    long rss_kib = 0;
    long pss_kib = 0;
    int processes = 0;
};

struct ProcInfo {
    pid_t ppid = 0;
    std::string exe;
    long rss_kib = 0, pss_kib = 0;
};

// The process group's memory, without the subtree of any process whose executable is
// `service_exe` when that is given.
Memory tree_memory(pid_t pgid, const std::optional<fs::path>& service_exe) {
    std::map<pid_t, ProcInfo> procs;
    DIR* proc = opendir("/proc");
    if (!proc) return {};
    while (auto* e = readdir(proc)) {
        pid_t pid = std::atoi(e->d_name);
        if (pid <= 0 || getpgid(pid) != pgid) continue;
        const std::string base = "/proc/" + std::string(e->d_name);
        ProcInfo info;
        std::error_code ec;
        info.exe = fs::read_symlink(base + "/exe", ec).string();
        std::ifstream stat(base + "/stat");
        std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        if (auto close = s.rfind(')'); close != std::string::npos) {
            std::istringstream rest(s.substr(close + 2));
            char state;
            rest >> state >> info.ppid;
        }
        std::ifstream in(base + "/smaps_rollup");
        std::string line;
        bool counted = false;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::string key, unit;
            long value;
            if (!(ls >> key >> value >> unit)) continue;
            if (key == "Rss:") info.rss_kib += value, counted = true;
            if (key == "Pss:") info.pss_kib += value;
        }
        if (counted) procs[pid] = info;
    }
    closedir(proc);
    auto in_service = [&](pid_t pid) {
        for (int depth = 0; service_exe && depth < 64 && procs.count(pid); ++depth) {
            if (procs[pid].exe == service_exe->string()) return true;
            pid = procs[pid].ppid;
        }
        return false;
    };
    Memory m;
    for (auto& [pid, info] : procs) {
        if (in_service(pid)) continue;
        m.rss_kib += info.rss_kib;
        m.pss_kib += info.pss_kib;
        ++m.processes;
    }
    return m;
}

struct Run {
    double first_paint_ms = -1;
    double load_finished_ms = -1;
    Memory memory;        // the whole tree
    Memory shell_memory;  // without the service
};

Run measure(const std::vector<std::string>& argv, const std::optional<fs::path>& service_exe) {
    TempHome home;
    Xvfb x;
    auto dir = artefact_dir(home, "run");
    Env env = program_env(home, x.display());
    PaintWatch watch(x.display());
    long long t0 = now_ns();
    env["MORVEX_BENCH_T0_NS"] = std::to_string(t0);
    Run r;
    Process p(argv, env, dir / "out.txt", dir / "err.txt");
    if (auto at = watch.first_paint(p.pid(), 60s)) r.first_paint_ms = (*at - t0) / 1e6;
    std::this_thread::sleep_for(4s);
    r.memory = tree_memory(p.pid(), std::nullopt);
    r.shell_memory = tree_memory(p.pid(), service_exe);
    std::istringstream out(read_text(dir / "out.txt"));
    std::string word;
    while (out >> word)
        if (word == "load-finished") out >> r.load_finished_ms;
    return r;
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Summary {
    double paint, load, rss, pss, procs, shell_pss, shell_procs;
};

Summary summarize(const std::vector<Run>& runs) {
    std::vector<double> paint, load, rss, pss, procs, shell_pss, shell_procs;
    for (auto& r : runs) {
        paint.push_back(r.first_paint_ms);
        load.push_back(r.load_finished_ms);
        rss.push_back(r.memory.rss_kib / 1024.0);
        pss.push_back(r.memory.pss_kib / 1024.0);
        procs.push_back(r.memory.processes);
        shell_pss.push_back(r.shell_memory.pss_kib / 1024.0);
        shell_procs.push_back(r.shell_memory.processes);
    }
    return {median(paint), median(load),      median(rss),        median(pss),
            median(procs), median(shell_pss), median(shell_procs)};
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const fs::path stage = MORVEX_STAGE_DIR;
    std::error_code ec;
    const fs::path node = fs::canonical(stage / "binaries" / "morvex-node", ec);
    std::vector<Run> morvex, baseline;
    for (int i = 0; i < runs; ++i) {
        // Alternate, so that a slow phase of the machine touches both alike.
        morvex.push_back(measure({(stage / "morvex").string()}, node));
        baseline.push_back(measure({MORVEX_BENCH_MIN_WINDOW, MORVEX_SPLASH_PAGE}, std::nullopt));
    }
    auto m = summarize(morvex);
    auto b = summarize(baseline);
    std::printf(
        "startup, median of %d runs each (first paint: spawn to the first drawing that "
        "shows the page, from X damage events)\n",
        runs);
    std::printf("%-10s %14s %16s %10s %10s %6s %16s %6s\n", "program", "first paint ms",
                "load-finished ms", "RSS MiB", "PSS MiB", "procs", "PSS w/o service", "procs");
    std::printf("%-10s %14.0f %16s %10.1f %10.1f %6.0f %16.1f %6.0f\n", "morvex", m.paint, "-",
                m.rss, m.pss, m.procs, m.shell_pss, m.shell_procs);
    std::printf("%-10s %14.0f %16.0f %10.1f %10.1f %6.0f %16s %6s\n", "baseline", b.paint, b.load,
                b.rss, b.pss, b.procs, "-", "-");
    auto ratio = [](double a, double c) { return c > 0 && a > 0 ? a / c : 0.0; };
    std::printf(
        "ratio morvex/baseline: first paint %.2f, RSS %.2f, PSS %.2f, shell tree PSS "
        "without the service %.2f\n",
        ratio(m.paint, b.paint), ratio(m.rss, b.rss), ratio(m.pss, b.pss),
        ratio(m.shell_pss, b.pss));
    std::printf(
        "note: morvex's whole tree includes the workspace service it starts (the staged "
        "sample service on Node.js, %s).\n",
        node.string().c_str());
    return 0;
}
