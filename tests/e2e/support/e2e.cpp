/*
 * Supports end-to-end tests by running a private Xvfb server and openbox, starting the program
 * under test as a child process group whose output goes to files, inspecting its windows over
 * Xlib, and checking screenshots with ImageMagick's import, identify and convert. Process is the
 * shared building block: Xvfb, the window manager, the image tools and the program each run as
 * one, and destroying a Process kills its whole group. wait_until is the polling loop behind every
 * wait, from a child's exit to a window appearing. ServiceProgram ties the pieces together, and
 * its members are built in declaration order: the temp home first, then the display, then the
 * paths and environment that depend on both.
 */
#include "support/e2e.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace morvex::e2e {

namespace fs = std::filesystem;

// The condition is checked before the deadline, so a condition that already holds returns true
// even with a zero timeout. After each sleep the condition is checked once more before the
// deadline test, so the last check may land up to one interval late. For example, timeout 100ms
// and interval 50ms give checks at about 0, 50 and 100ms.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(interval);
    }
}

// A missing or unreadable file yields an empty string, because the stream's iterators then produce
// nothing.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// --- TempHome --------------------------------------------------------------------------------

TempHome::TempHome() {
    // mkdtemp rewrites the six X's in place, so the template must be a writable string; the result
    // becomes root_.
    std::string tmpl = (fs::temp_directory_path() / "morvex-e2e-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    for (auto d : {"home", "data", "state", "config", "cache", "run"})
        fs::create_directories(root_ / d);
    // The runtime folder is limited to its owner, as the XDG base directory rules ask of
    // XDG_RUNTIME_DIR.
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
}

// The error_code overload keeps the destructor from throwing if removal fails.
TempHome::~TempHome() {
    std::error_code ec;
    fs::remove_all(root_, ec);
}

Env TempHome::env() const {
    return {{"HOME", (root_ / "home").string()},
            {"XDG_DATA_HOME", (root_ / "data").string()},
            {"XDG_STATE_HOME", (root_ / "state").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"XDG_CACHE_HOME", (root_ / "cache").string()},
            {"XDG_RUNTIME_DIR", (root_ / "run").string()}};
}

// Binding to port 0 lets the kernel choose a free loopback port; getsockname reads it back, and
// closing the socket releases it for the program to bind.
std::uint16_t free_tcp_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Any socket or bind failure aborts the test binary rather than throwing.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

Env program_env(const TempHome& home, const std::optional<std::string>& display) {
    Env env = home.env();
    // A port of its own, so that tests running side by side never share a service.
    env["MORVEX_HTTP_PORT"] = std::to_string(free_tcp_port());
    // Process passes this map as the child's whole environment, so without a display the program
    // gets no DISPLAY at all.
    if (display) env["DISPLAY"] = *display;
    const char* path = std::getenv("PATH");
    env["PATH"] = path ? path : "/usr/local/bin:/usr/bin:/bin";
    // A fixed UTF-8 C locale keeps the program's output independent of the host's locale.
    env["LANG"] = "C.UTF-8";
    return env;
}

// create_directories does not fail on an existing folder, so calling twice with the same name
// reuses it.
fs::path artefact_dir(const TempHome& home, const std::string& name) {
    auto d = home.root() / "artefacts" / name;
    fs::create_directories(d);
    return d;
}

// Listens on a kernel-chosen loopback port and serves from one background thread, one connection
// at a time.
HtmlServer::HtmlServer(std::string html) : html_(std::move(html)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
    // The thread reads stop_, fd_ and html_, all of which are set before it starts.
    thread_ = std::thread([this] {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 100ms poll timeout lets the loop notice stop_ within about that long, which
            // bounds how long the destructor's join waits.
            if (::poll(&p, 1, 100) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string request;
            char buf[4096];
            // Reads only up to the blank line that ends the headers. The request is never parsed
            // and any body is ignored, so every path gets the same page.
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                // A client that stays silent for 5s still receives the page.
                if (::poll(&q, 1, 5000) <= 0) break;
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            // Content-Length is the byte size of html_, and Connection: close tells the client the
            // socket ends after the page.
            std::string reply =
                "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                "Content-Length: " +
                std::to_string(html_.size()) + "\r\nConnection: close\r\n\r\n" + html_;
            std::size_t off = 0;
            while (off < reply.size()) {
                // MSG_NOSIGNAL makes a send to a client that has already closed return an error
                // instead of raising SIGPIPE in the test process.
                ssize_t n = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
            ::close(c);
        }
    });
}

// The thread is stopped and joined before the listening socket is closed, so it never polls a
// closed descriptor.
HtmlServer::~HtmlServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

// --- Process ---------------------------------------------------------------------------------

Process::Process(std::vector<std::string> argv, Env env, const fs::path& stdout_path,
                 const fs::path& stderr_path) {
    // When the caller gave no PATH, the test runner's PATH is added so the child can run programs
    // by name.
    if (!env.count("PATH")) {
        const char* path = std::getenv("PATH");
        env["PATH"] = path ? path : "/usr/bin:/bin";
    }
    // args and envp point into the strings of argv and env_text, so both must stay alive until
    // posix_spawnp returns.
    std::vector<std::string> env_text;
    for (auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null, so the child never waits on the terminal. Its output
    // files are created with mode 0644, or truncated if they already exist.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A process group of 0 makes the child the leader of a new group whose id is its own pid,
    // which is what lets kill(-pid_) reach it and everything it starts. The empty mask and full
    // default set clear any blocked signals and ignore settings inherited from the test runner.
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // posix_spawnp returns an error number rather than setting errno, hence strerror(rc). If the
    // constructor throws, the destructor does not run.
    int rc = posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
}

// The leader is reaped only if wait_exit has not already reaped it; the destructor then waits up
// to 10s for the rest of the group to vanish.
Process::~Process() {
    if (pid_ <= 0) return;
    kill_group(SIGKILL);
    if (!code_) {
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    // The group's other members are reparented and reaped by init once killed.
    wait_until([this] { return group_gone(); }, 10s);
}

// The cached code_ is returned without calling waitpid again, since the child has already been
// reaped. waitpid is polled every 20ms. A child killed by SIGTERM (15) reports 128 + 15 = 143.
std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
    if (code_) return code_;
    wait_until(
        [this] {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            }
            return false;
        },
        timeout, 20ms);
    return code_;
}

// A zero timeout means a single non-blocking waitpid, which also reaps the child if it has ended.
bool Process::running() {
    return !wait_exit(0ms).has_value();
}

// Signal 0 sends nothing and only tests for existence; ESRCH means no process with this group id
// remains.
bool Process::group_gone() const {
    if (pid_ <= 0) return true;
    return ::kill(-pid_, 0) != 0 && errno == ESRCH;
}

// A negative pid addresses the whole process group, which Process made with the child as leader.
void Process::kill_group(int signal) {
    if (pid_ > 0) ::kill(-pid_, signal);
}

// --- Xvfb and openbox ------------------------------------------------------------------------

Xvfb::Xvfb() {
    // Xvfb picks a free display number itself and writes it to the -displayfd descriptor, ending
    // with a newline.
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    // The write end must survive exec; the read end must not.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    std::string tmpl = (fs::temp_directory_path() / "morvex-xvfb-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    log_dir_ = tmpl;
    // Xvfb's environment is empty apart from the PATH that Process adds. -noreset keeps the server
    // from resetting when its last client disconnects.
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                 "1920x1080x24", "-nolisten", "tcp", "-noreset"},
        Env{}, log_dir_ / "xvfb.out", log_dir_ / "xvfb.err");
    // The parent closes its own copy of the write end, so the read below sees end-of-file if Xvfb
    // exits without writing instead of blocking forever.
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    // An empty number means Xvfb wrote nothing before closing the pipe; its stderr log goes into
    // the error. For example, "1\n" gives display ":1".
    if (number.empty())
        throw std::runtime_error("Xvfb did not start: " + read_text(log_dir_ / "xvfb.err"));
    display_ = ":" + number;
}

// Xvfb is killed before its log folder is removed.
Xvfb::~Xvfb() {
    process_.reset();
    std::error_code ec;
    fs::remove_all(log_dir_, ec);
}

// openbox's HOME is the log folder, so whatever it looks up or writes under HOME stays there.
WindowManager::WindowManager(const std::string& display, const fs::path& log_dir) {
    process_ = std::make_unique<Process>(std::vector<std::string>{"openbox"},
                                         Env{{"DISPLAY", display}, {"HOME", log_dir.string()}},
                                         log_dir / "openbox.out", log_dir / "openbox.err");
    // A separate connection is opened only for the readiness check and closed afterwards.
    auto* dpy = XOpenDisplay(display.c_str());
    if (!dpy) throw std::runtime_error("cannot open display " + display);
    // An EWMH window manager sets this root-window property to a window of its own once it is
    // managing the screen.
    Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
    bool ready = wait_until(
        [&] {
            Atom type;
            int format;
            unsigned long n, after;
            unsigned char* data = nullptr;
            // Asks for one 32-bit item of type WINDOW; n == 1 means the property is present with
            // that type.
            bool found =
                XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, XA_WINDOW,
                                   &type, &format, &n, &after, &data) == Success &&
                n == 1;
            if (data) XFree(data);
            return found;
        },
        30s);
    XCloseDisplay(dpy);
    // If this throws, the already constructed process_ member is still destroyed, so openbox is
    // killed.
    if (!ready) throw std::runtime_error("openbox did not start");
}

WindowManager::~WindowManager() = default;

// --- XDisplay --------------------------------------------------------------------------------

namespace {

// The header stores the connection as void*, which keeps Xlib types out of it; D casts it back.
Display* D(void* p) {
    return static_cast<Display*>(p);
}

// Reads up to 64 32-bit items of the named property when its type is `kind`. Xlib hands back
// format-32 data as an array of unsigned long. The result is empty when the property is missing,
// has another type or has another format.
std::vector<unsigned long> cardinals(Display* dpy, Window w, const char* name, Atom kind) {
    Atom prop = XInternAtom(dpy, name, False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(dpy, w, prop, 0, 64, False, kind, &type, &format, &n, &after, &data) ==
            Success &&
        data && format == 32) {
        auto* values = reinterpret_cast<unsigned long*>(data);
        out.assign(values, values + n);
    }
    if (data) XFree(data);
    return out;
}

// Returning 0 replaces Xlib's default handler, which would end the process on errors such as
// BadWindow.
int ignore_errors(Display*, XErrorEvent*) {
    return 0;
}

}  // namespace

XDisplay::XDisplay(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) throw std::runtime_error("cannot open display " + display);
    // Windows can vanish between a query and the next; such errors are expected.
    XSetErrorHandler(ignore_errors);
}

XDisplay::~XDisplay() {
    if (dpy_) XCloseDisplay(D(dpy_));
}

// Walks the tree depth-first from the root. A viewable, non-override-redirect window with
// WM_PROTOCOLS counts as a client, and its subtree is not searched. When a pid is given, the first
// _NET_WM_PID value must match, so windows without that property are skipped. With openbox, a
// client typically sits at root(0) → frame(1) → client(2).
std::vector<unsigned long> XDisplay::client_windows(std::optional<pid_t> pid) {
    Display* dpy = D(dpy_);
    std::vector<unsigned long> out;
    std::function<void(Window, int)> walk = [&](Window w, int depth) {
        XWindowAttributes attrs;
        if (XGetWindowAttributes(dpy, w, &attrs) && attrs.map_state == IsViewable &&
            !attrs.override_redirect) {
            auto pids = cardinals(dpy, w, "_NET_WM_PID", XA_CARDINAL);
            auto protocols = cardinals(dpy, w, "WM_PROTOCOLS", XA_ATOM);
            if (!protocols.empty() &&
                (!pid || (!pids.empty() && static_cast<pid_t>(pids[0]) == *pid))) {
                out.push_back(w);
                return;
            }
        }
        // Windows at depth 4 are still checked, but the search does not descend below them.
        if (depth > 3) return;
        Window root, parent, *children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(dpy, w, &root, &parent, &children, &n)) {
            for (unsigned int i = 0; i < n; ++i) walk(children[i], depth + 1);
            if (children) XFree(children);
        }
    };
    walk(DefaultRootWindow(dpy), 0);
    return out;
}

// Returns the first match in the walk's order, polling at wait_until's default 50ms.
std::optional<unsigned long> XDisplay::wait_for_window(pid_t pid,
                                                       std::chrono::milliseconds timeout) {
    std::optional<unsigned long> found;
    wait_until(
        [&] {
            auto ws = client_windows(pid);
            if (ws.empty()) return false;
            found = ws.front();
            return true;
        },
        timeout);
    return found;
}

// The length of 1024 is in 32-bit units, so up to 4096 bytes of UTF8_STRING are read; for format-8
// data, n is a byte count. An empty or missing _NET_WM_NAME falls back to WM_NAME.
std::string XDisplay::title(unsigned long window) {
    Display* dpy = D(dpy_);
    Atom prop = XInternAtom(dpy, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(dpy, window, prop, 0, 1024, False, utf8, &type, &format, &n, &after,
                           &data) == Success &&
        data) {
        out.assign(reinterpret_cast<char*>(data), n);
    }
    if (data) XFree(data);
    if (out.empty()) {
        char* name = nullptr;
        if (XFetchName(dpy, window, &name) && name) {
            out = name;
            XFree(name);
        }
    }
    return out;
}

// The property's type atom is _MOTIF_WM_HINTS itself, hence prop is passed as the type. Only when
// bit 1 of v[0] is set is v[2] read: {2,0,0} gives false, {2,0,1} gives true, and {1,0,0} or fewer
// than three items give nothing.
std::optional<bool> XDisplay::motif_decorations(unsigned long window) {
    Display* dpy = D(dpy_);
    Atom prop = XInternAtom(dpy, "_MOTIF_WM_HINTS", False);
    auto v = cardinals(dpy, window, "_MOTIF_WM_HINTS", prop);
    constexpr unsigned long kDecorationsFlag = 1UL << 1;
    if (v.size() < 3 || !(v[0] & kDecorationsFlag)) return std::nullopt;
    return v[2] != 0;
}

// Without WM_NORMAL_HINTS every field stays false or zero, and only the sizes whose flag bits are
// set are copied.
SizeHints XDisplay::size_hints(unsigned long window) {
    XSizeHints hints{};
    long supplied = 0;
    SizeHints out;
    if (!XGetWMNormalHints(D(dpy_), window, &hints, &supplied)) return out;
    if (hints.flags & PMinSize) {
        out.has_min = true;
        out.min_width = hints.min_width;
        out.min_height = hints.min_height;
    }
    if (hints.flags & PMaxSize) {
        out.has_max = true;
        out.max_width = hints.max_width;
        out.max_height = hints.max_height;
    }
    return out;
}

// XTranslateCoordinates gives the client's origin in root coordinates, which includes any frame
// offset, while the width and height are the client area alone. If the attributes cannot be read,
// the result is all zeros.
Geometry XDisplay::geometry(unsigned long window) {
    Display* dpy = D(dpy_);
    XWindowAttributes attrs{};
    Geometry g;
    if (!XGetWindowAttributes(dpy, window, &attrs)) return g;
    Window child;
    XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), 0, 0, &g.x, &g.y, &child);
    g.width = attrs.width;
    g.height = attrs.height;
    return g;
}

// A reparenting window manager puts each client inside a frame window, so its parent is no longer
// the root; a failed query counts as no frame.
bool XDisplay::has_frame(unsigned long window) {
    Display* dpy = D(dpy_);
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, window, &root, &parent, &children, &n)) return false;
    if (children) XFree(children);
    return parent != root;
}

// Converts each state atom to its name, skipping any atom whose name cannot be fetched.
std::vector<std::string> XDisplay::net_wm_state(unsigned long window) {
    Display* dpy = D(dpy_);
    std::vector<std::string> out;
    for (auto atom : cardinals(dpy, window, "_NET_WM_STATE", XA_ATOM)) {
        char* name = XGetAtomName(dpy, atom);
        if (name) {
            out.emplace_back(name);
            XFree(name);
        }
    }
    return out;
}

std::vector<unsigned long> XDisplay::frame_extents(unsigned long window) {
    return cardinals(D(dpy_), window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
}

// A window maximized in only one direction counts as not maximized.
bool XDisplay::is_maximized(unsigned long window) {
    auto state = net_wm_state(window);
    auto has = [&](const char* name) {
        return std::find(state.begin(), state.end(), name) != state.end();
    };
    return has("_NET_WM_STATE_MAXIMIZED_VERT") && has("_NET_WM_STATE_MAXIMIZED_HORZ");
}

// While a window manager runs, the resize request goes to it, and it decides the final size.
// XFlush sends the request now, since nothing later in this call would.
void XDisplay::request_size(unsigned long window, int width, int height) {
    XResizeWindow(D(dpy_), window, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFlush(D(dpy_));
}

// The message goes to the root window with the substructure masks, which is how EWMH asks the
// window manager to change a client's state.
void XDisplay::request_unmaximize(unsigned long window) {
    Display* dpy = D(dpy_);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = XInternAtom(dpy, "_NET_WM_STATE", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 0;  // remove
    ev.xclient.data.l[1] =
        static_cast<long>(XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_VERT", False));
    ev.xclient.data.l[2] =
        static_cast<long>(XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
    ev.xclient.data.l[3] = 1;  // from a normal application
    XSendEvent(dpy, DefaultRootWindow(dpy), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(dpy);
}

// Unlike the state change, this message goes to the window itself, and the client decides whether
// to close.
void XDisplay::request_close(unsigned long window) {
    Display* dpy = D(dpy_);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, window, False, NoEventMask, &ev);
    XFlush(dpy);
}

// --- screenshots -----------------------------------------------------------------------------

namespace {

// When it returns, the Process is destroyed and its group killed, so a tool that outlasts 60s
// gives nothing and leaves nothing running.
std::optional<int> run_tool(std::vector<std::string> argv, const Env& env, const fs::path& out,
                            const fs::path& err) {
    Process p(std::move(argv), env, out, err);
    return p.wait_exit(60s);
}

}  // namespace

// `window` is a decimal window id or "root". Success needs both exit code 0 and the PNG existing;
// the tool's logs sit beside the PNG.
bool screenshot(const std::string& display, const std::string& window, const fs::path& png) {
    auto code = run_tool({"import", "-display", display, "-window", window, png.string()},
                         Env{{"DISPLAY", display}}, png.string() + ".out", png.string() + ".err");
    return code && *code == 0 && fs::exists(png);
}

// identify's %k prints the count of unique colours. The count goes to a file, and text that atol
// cannot read as a number gives 0.
long distinct_colours(const fs::path& image) {
    fs::path out = image.string() + ".colours";
    auto code = run_tool({"identify", "-format", "%k", image.string()}, Env{}, out,
                         image.string() + ".identify.err");
    if (!code || *code != 0) return 0;
    return std::atol(read_text(out).c_str());
}

}  // namespace morvex::e2e

namespace morvex::e2e {

fs::path fixture_file(const std::string& relative) {
    return fs::path(MORVEX_FIXTURES_DIR) / relative;
}

// copy_file and create_symlink fail on existing targets, so `root` must not already hold a prog
// folder.
std::filesystem::path install_program_with_service(const std::filesystem::path& root,
                                                   const std::filesystem::path& service_script) {
    const fs::path stage = MORVEX_STAGE_DIR;
    auto prog = root / "prog";
    fs::create_directories(prog / "resources" / "daemon");
    fs::create_directories(prog / "resources" / "web");
    fs::create_directories(prog / "resources" / "mcp-bridge");
    fs::copy_file(stage / "morvex", prog / "morvex");
    fs::copy_file(stage / "libmorvex-gtk.so", prog / "libmorvex-gtk.so");
    fs::copy_file(service_script, prog / "resources" / "daemon" / "app.js");
    fs::copy_file(fixture_file("serve_pages.js"), prog / "resources" / "daemon" / "serve_pages.js");
    std::ofstream(prog / "resources" / "mcp-bridge" / "bridge.mjs") << "// unused\n";
    // The new link points at the staged link's target rather than at the staged link itself.
    fs::create_symlink(fs::read_symlink(stage / "binaries" / "morvex-node"), prog / "morvex-node");
    return prog;
}

// getline drops each '\n' but keeps any '\r'; a missing file gives an empty list.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

bool has_line(const fs::path& path, const std::string& line) {
    auto all = lines_of(path);
    return std::find(all.begin(), all.end(), line) != all.end();
}

// rfind at position 0 is a prefix test. For example, what "service" and line "service 4242" give
// 4242. stoi throws if the text after the prefix does not start with a number.
std::vector<int> pids_with(const fs::path& record, const std::string& what) {
    std::vector<int> out;
    for (auto& l : lines_of(record))
        if (l.rfind(what + " ", 0) == 0) out.push_back(std::stoi(l.substr(what.size() + 1)));
    return out;
}

// convert's histogram lists each colour with its hex value. The output is upper-cased so that the
// search matches whatever letter case it uses.
bool shows_error_heading(const std::string& display, unsigned long window, const fs::path& png) {
    if (!screenshot(display, std::to_string(window), png)) return false;
    std::string cmd = "convert '" + png.string() + "' -format %c histogram:info:- 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return false;
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out.find("#FF6B6B") != std::string::npos;
}

// Members are initialised in declaration order: home and x are default-constructed first, then dir
// and exe use home, and env uses the display from x.
ServiceProgram::ServiceProgram(const std::string& name, const fs::path& service_script,
                               const std::string& record_var)
    : dir(artefact_dir(home, name)),
      exe(install_program_with_service(home.root(), service_script) / "morvex"),
      record(dir / "record"),
      env(program_env(home, x.display())) {
    env[record_var] = record.string();
}

// The installed copy is argv[0]. Each start truncates out.txt and err.txt, so err() shows only the
// latest run.
std::unique_ptr<Process> ServiceProgram::start(std::vector<std::string> args) const {
    args.insert(args.begin(), exe.string());
    return std::make_unique<Process>(std::move(args), env, dir / "out.txt", dir / "err.txt");
}

std::string ServiceProgram::err() const {
    return read_text(dir / "err.txt");
}

// The path lies under the temp home's state folder, which the program sees as XDG_STATE_HOME.
fs::path ServiceProgram::log_file() const {
    return home.root() / "state" / "com.morvex.desktop" / "logs" / "Morvex.log";
}

}  // namespace morvex::e2e
