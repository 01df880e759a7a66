// Helpers for end-to-end tests: a private X server (Xvfb) and window manager, the program
// under test in a temporary home with its own XDG folders, its windows seen through Xlib, and
// screenshots. Everything a helper starts, it ends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morvex::e2e {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// Polls `condition` until it holds or `timeout` has passed; true when it held.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval = 50ms);

std::string read_text(const std::filesystem::path& path);

// A fresh folder with home/ and the XDG folders inside; removed with everything in it.
class TempHome {
  public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    // HOME, XDG_DATA_HOME, XDG_STATE_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR.
    Env env() const;

  private:
    std::filesystem::path root_;
};

// A child process in a process group of its own, so that it and everything it starts can be
// ended together. Its standard output and error go to files.
class Process {
  public:
    // `env` is the whole environment of the child (PATH is added when missing).
    Process(std::vector<std::string> argv, Env env, const std::filesystem::path& stdout_path,
            const std::filesystem::path& stderr_path);
    ~Process();  // ends the whole group and reaps the child
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // The exit code (128 + N for a signal N) once the child has ended within `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    bool running();
    // True once no process of the child's group is left (its helpers included).
    bool group_gone() const;
    void kill_group(int signal);

  private:
    pid_t pid_ = -1;
    std::optional<int> code_;
};

// Xvfb on a free display number, 1920x1080x24.
class Xvfb {
  public:
    Xvfb();
    ~Xvfb();
    const std::string& display() const { return display_; }

  private:
    std::unique_ptr<Process> process_;
    std::string display_;
    std::filesystem::path log_dir_;
};

// openbox on a display; ready once it has announced itself on the root window.
class WindowManager {
  public:
    explicit WindowManager(const std::string& display, const std::filesystem::path& log_dir);
    ~WindowManager();

  private:
    std::unique_ptr<Process> process_;
};

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};
struct SizeHints {
    bool has_min = false;
    int min_width = 0, min_height = 0;
    bool has_max = false;
    int max_width = 0, max_height = 0;
};

// A connection to the X server, for finding and inspecting windows.
class XDisplay {
  public:
    explicit XDisplay(const std::string& display);
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    // Mapped top-level client windows of process `pid` (by _NET_WM_PID), or of any process.
    std::vector<unsigned long> client_windows(std::optional<pid_t> pid = std::nullopt);
    std::optional<unsigned long> wait_for_window(pid_t pid, std::chrono::milliseconds timeout);
    std::string title(unsigned long window);                      // _NET_WM_NAME, else WM_NAME
    std::optional<bool> motif_decorations(unsigned long window);  // nothing: no hint set
    SizeHints size_hints(unsigned long window);
    Geometry geometry(unsigned long window);  // size, position on the root window
    bool has_frame(unsigned long window);     // parent is not the root
    std::vector<std::string> net_wm_state(unsigned long window);
    // _NET_FRAME_EXTENTS (left, right, top, bottom) set by the window manager, if any.
    std::vector<unsigned long> frame_extents(unsigned long window);
    bool is_maximized(unsigned long window);  // both maximized states set
    // Asks for a new size, as a user dragging the border would.
    void request_size(unsigned long window, int width, int height);
    // Asks the window to close as a window manager's close button does (WM_DELETE_WINDOW).
    void request_unmaximize(unsigned long window);
    void request_close(unsigned long window);

  private:
    void* dpy_ = nullptr;
};

// `import` of a window ("root" for the whole screen) into a PNG; true on success.
bool screenshot(const std::string& display, const std::string& window,
                const std::filesystem::path& png);
// Number of distinct colours in an image (0 when it cannot be read).
long distinct_colours(const std::filesystem::path& image);

// The environment for the program under test: the temp home's folders, the display, PATH.
// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_tcp_port();

Env program_env(const TempHome& home, const std::optional<std::string>& display);

// A tiny HTTP server on 127.0.0.1 that answers every request with one HTML page.
class HtmlServer {
  public:
    explicit HtmlServer(std::string html);
    ~HtmlServer();
    HtmlServer(const HtmlServer&) = delete;
    HtmlServer& operator=(const HtmlServer&) = delete;
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::string html_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Where a test writes its files: a fresh folder under the temp home.
std::filesystem::path artefact_dir(const TempHome& home, const std::string& name);

// A file of the tests' fixtures: tests/fixtures/`relative`.
std::filesystem::path fixture_file(const std::string& relative);

// A copy of the staged program under `root`/prog whose bundled service is `service_script`
// (with the fixtures' shared page serving beside it). Returns the copy's folder.
std::filesystem::path install_program_with_service(const std::filesystem::path& root,
                                                   const std::filesystem::path& service_script);

// The lines of a text file (none when it does not exist).
std::vector<std::string> lines_of(const std::filesystem::path& path);
// Whether the text file holds the line `line`.
bool has_line(const std::filesystem::path& path, const std::string& line);
// The pids of a record's lines "<what> <pid>", in order.
std::vector<int> pids_with(const std::filesystem::path& record, const std::string& what);

// Whether a screenshot of the window (saved as `png`) holds the error page's heading colour.
bool shows_error_heading(const std::string& display, unsigned long window,
                         const std::filesystem::path& png);

// A copy of the program with a fixture service as its bundled service, in a fresh temp home
// on a private display: what a test of the real program with a service of its own sets up.
class ServiceProgram {
  public:
    // `name` names the test's folder; the service finds its record file in `record_var`.
    ServiceProgram(const std::string& name, const std::filesystem::path& service_script,
                   const std::string& record_var);

    // The copy started with `env` and `args`; its output goes to out.txt and err.txt.
    std::unique_ptr<Process> start(std::vector<std::string> args = {}) const;
    // What the program wrote to its standard error so far.
    std::string err() const;
    // The program's log file.
    std::filesystem::path log_file() const;

    TempHome home;
    Xvfb x;
    const std::filesystem::path dir;     // the test's files
    const std::filesystem::path exe;     // the copy's program
    const std::filesystem::path record;  // what the service writes
    Env env;                             // the program's environment, `record_var` in it
};

}  // namespace morvex::e2e
