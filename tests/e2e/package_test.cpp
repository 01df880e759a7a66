// The .deb as CPack makes it, unpacked with dpkg-deb into a temporary root: its tree, and the
// program started from there finds its own resources and runtime (the service it starts runs
// the packaged script with the packaged runtime, its port answers, the log is written).
// Installed programs, from the package or from `cmake --install`, never use the build tree.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include "../fixtures/updater/support.hpp"

using namespace morvex::test_updater;

namespace {

const fs::path kBuildDir = fs::path(MORVEX_STAGE_DIR).parent_path();

bool port_answers(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

template <class F>
bool wait_for(F condition, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

std::vector<std::string> cmdline_of(pid_t pid) {
    std::string all = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    std::string cur;
    for (char c : all) {
        if (c == '\0') {
            args.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    return args;
}

// Processes whose arguments mention `text`.
std::vector<pid_t> processes_mentioning(const std::string& text) {
    std::vector<pid_t> out;
    for (auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = std::stoi(name);
        if (pid == getpid()) continue;
        for (const auto& a : cmdline_of(pid))
            if (a.find(text) != std::string::npos) {
                out.push_back(pid);
                break;
            }
    }
    return out;
}

// A child in a process group of its own, with the given environment; the whole group is
// killed and the child reaped when it goes.
class Child {
  public:
    Child(std::vector<std::string> args, const std::vector<std::string>& env, const fs::path& log,
          int extra_fd = -1) {
        std::vector<char*> argv, envp;
        for (auto& s : args) argv.push_back(s.data());
        argv.push_back(nullptr);
        std::vector<std::string> e = env;
        for (auto& s : e) envp.push_back(s.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&fa, extra_fd, 3);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        int rc = posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    }
    ~Child() {
        ::kill(-pid_, SIGTERM);
        bool gone = wait_for([&] { return ended(); }, std::chrono::seconds(10));
        ::kill(-pid_, SIGKILL);
        if (!gone) waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    // True once the child itself has ended (it is then reaped).
    bool ended() {
        if (reaped_) return true;
        if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
        return reaped_;
    }
    // The exit code once ended, or -1.
    int exit_code() const { return reaped_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// A private X display; Xvfb writes its number to fd 3 once it is ready.
class PrivateDisplay {
  public:
    explicit PrivateDisplay(const fs::path& log_dir) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        xvfb_ = std::make_unique<Child>(
            std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24",
                                     "-nolisten", "tcp"},
            std::vector<std::string>{"PATH=/usr/bin:/bin"}, log_dir / "xvfb.log", fds[1]);
        close(fds[1]);
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number_.push_back(c);
        close(fds[0]);
        if (number_.empty()) throw std::runtime_error(read_file(log_dir / "xvfb.log"));
    }
    std::string name() const { return ":" + number_; }

  private:
    std::unique_ptr<Child> xvfb_;
    std::string number_;
};

// The environment of a program run as a user with a fresh home under `home`.
std::vector<std::string> user_environment(const fs::path& home, const PrivateDisplay& display,
                                          int port) {
    for (const char* d : {"home", "data", "state", "config", "cache", "runtime"})
        fs::create_directories(home / d);
    fs::permissions(home / "runtime", fs::perms::owner_all);
    return {
        "PATH=/usr/bin:/bin",
        "HOME=" + (home / "home").string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_STATE_HOME=" + (home / "state").string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_CACHE_HOME=" + (home / "cache").string(),
        "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
        "DISPLAY=" + display.name(),
        "MORVEX_HTTP_PORT=" + std::to_string(port),
    };
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// Installed-Size as dpkg counts it: each file in KiB rounded up, and one for each other entry
// (the top folder too).
long installed_kib(const fs::path& root) {
    long kib = 1;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
        auto st = it->symlink_status();
        if (fs::is_regular_file(st))
            kib += static_cast<long>((fs::file_size(it->path()) + 1023) / 1024);
        else
            kib += 1;
    }
    return kib;
}

// Inodes of established TCP connections to 127.0.0.1:`port`.
std::vector<std::string> connections_to(int port) {
    std::vector<std::string> inodes;
    std::istringstream in(read_file("/proc/net/tcp"));
    std::string line;
    std::getline(in, line);  // header
    char want[16];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
        f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
        if (remote == want && st == "01") inodes.push_back(inode);
    }
    return inodes;
}

// True when a web engine process of the process group `pgid` holds one of the connections:
// the program's window has loaded something from the service.
bool web_engine_connected(pid_t pgid, int port) {
    auto inodes = connections_to(port);
    if (inodes.empty()) return false;
    for (auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (getpgid(std::stoi(name)) != pgid) continue;
        if (read_file(e.path() / "comm").rfind("WebKit", 0) != 0) continue;
        std::error_code ec;
        for (auto& fd : fs::directory_iterator(e.path() / "fd", ec)) {
            auto target = fs::read_symlink(fd.path(), ec).string();
            for (auto& inode : inodes)
                if (target == "socket:[" + inode + "]") return true;
        }
    }
    return false;
}

std::pair<int, int> png_size(const fs::path& png) {
    std::string b = read_file(png);
    if (b.size() < 24 || b.substr(1, 3) != "PNG") return {0, 0};
    auto be32 = [&](std::size_t at) {
        return (unsigned char)b[at] << 24 | (unsigned char)b[at + 1] << 16 |
               (unsigned char)b[at + 2] << 8 | (unsigned char)b[at + 3];
    };
    return {static_cast<int>(be32(16)), static_cast<int>(be32(20))};
}

class DebPackage : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        const fs::path out = dir_->path() / "out";
        fs::create_directories(out);
        must_run({"cpack", "-G", "DEB", "-B", out.string(), "--config",
                  (kBuildDir / "CPackConfig.cmake").string()},
                 dir_->path() / "cpack.log");
        for (auto& e : fs::directory_iterator(out))
            if (e.path().extension() == ".deb") deb_ = e.path();
        ASSERT_FALSE(deb_.empty()) << read_file(dir_->path() / "cpack.log");
        root_ = dir_->path() / "root";
        must_run({"dpkg-deb", "-x", deb_.string(), root_.string()}, dir_->path() / "dpkg.log");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static inline TempDir* dir_ = nullptr;
    static inline fs::path deb_, root_;
};

}  // namespace

TEST_F(DebPackage, CarriesTheProgramTreeDesktopEntryAndIcons) {
    const fs::path lib = root_ / "usr" / "lib" / "morvex";
    EXPECT_TRUE(fs::is_regular_file(lib / "morvex"));
    EXPECT_EQ(fs::read_symlink(root_ / "usr" / "bin" / "morvex"), "../lib/morvex/morvex");
    // The runtime is a script that runs the system's Node.js: no link out of the tree.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(lib / "morvex-node")));
    EXPECT_NE(fs::status(lib / "morvex-node").permissions() & fs::perms::others_exec,
              fs::perms::none);
    const std::string runtime = read_file(lib / "morvex-node");
    EXPECT_EQ(runtime.rfind("#!/bin/sh\n", 0), 0u) << runtime;
    EXPECT_TRUE(contains(runtime, "\nexec /usr/bin/node \"$@\"\n")) << runtime;
    EXPECT_TRUE(fs::is_regular_file(lib / "resources" / "daemon" / "app.js"));
    EXPECT_TRUE(fs::is_directory(lib / "resources" / "web"));
    EXPECT_TRUE(fs::is_directory(lib / "resources" / "mcp-bridge"));

    const std::string desktop =
        read_file(root_ / "usr" / "share" / "applications" / "morvex.desktop");
    EXPECT_NE(desktop.find("\nExec=morvex %u\n"), std::string::npos) << desktop;
    EXPECT_NE(desktop.find("\nMimeType=x-scheme-handler/morvex;\n"), std::string::npos);
    EXPECT_NE(desktop.find("\nIcon=morvex\n"), std::string::npos);
    EXPECT_NE(desktop.find("\nCategories=Development;\n"), std::string::npos) << desktop;
    EXPECT_NE(desktop.find("\nKeywords="), std::string::npos) << desktop;
    // What Debian asks of every package: a copyright file, a changelog, a manual page.
    const fs::path doc = root_ / "usr" / "share" / "doc" / "morvex";
    EXPECT_TRUE(contains(read_file(doc / "copyright"), "\nCopyright: "));
    EXPECT_TRUE(fs::is_regular_file(doc / "changelog.gz"));
    EXPECT_TRUE(fs::is_regular_file(root_ / "usr" / "share" / "man" / "man1" / "morvex.1.gz"));
    for (int size : {32, 128, 256}) {
        const std::string s = std::to_string(size);
        auto png =
            root_ / "usr" / "share" / "icons" / "hicolor" / (s + "x" + s) / "apps" / "morvex.png";
        EXPECT_EQ(png_size(png), std::make_pair(size, size)) << png;
    }

    const fs::path fields = dir_->path() / "fields.txt";
    must_run({"dpkg-deb", "-f", deb_.string(), "Package", "Version", "Depends", "Installed-Size",
              "Description"},
             fields);
    const std::string f = read_file(fields);
    EXPECT_NE(f.find("Package: morvex"), std::string::npos) << f;
    EXPECT_NE(f.find("Version: 0.27.1"), std::string::npos) << f;
    EXPECT_NE(f.find("nodejs"), std::string::npos) << f;
    // A long description below the summary line.
    EXPECT_NE(f.find("Description: desktop shell of the local Morvex workspace\n Morvex "),
              std::string::npos)
        << f;
    // The size of what the package itself holds, not of what its links lead to.
    const auto at = f.find("Installed-Size: ");
    ASSERT_NE(at, std::string::npos) << f;
    EXPECT_EQ(std::stol(f.substr(at + 16)), installed_kib(root_)) << f;
}

TEST_F(DebPackage, InstalledProgramsCarryNoBuildFolder) {
    // The stripped program of the package names nothing of the build folder at all.
    const std::string build = kBuildDir.string();
    EXPECT_FALSE(contains(read_file(root_ / "usr" / "lib" / "morvex" / "morvex"), build))
        << "the packaged program names " << build;

    // An unstripped install keeps its debug information (which names the build's source
    // folders), but never the stage folder the look-ups would try.
    const std::string stage = MORVEX_STAGE_DIR;
    TempDir prefix;
    must_run({"cmake", "--install", build, "--prefix", prefix.path().string()},
             dir_->path() / "install.log");
    const fs::path installed = prefix / "lib" / "morvex" / "morvex";
    ASSERT_TRUE(fs::is_regular_file(installed)) << read_file(dir_->path() / "install.log");
    EXPECT_FALSE(contains(read_file(installed), stage)) << "the installed program names " << stage;
    // The build tree's own program keeps it: that is where it finds its runtime.
    EXPECT_TRUE(contains(read_file(fs::path(stage) / "morvex"), stage));
}

TEST_F(DebPackage, RelocatedTreeWithoutRuntimeStopsInsteadOfUsingTheBuildTree) {
    TempDir home;
    const fs::path log_dir = home / "logs-of-test";
    fs::create_directories(log_dir);
    const fs::path tree = home / "opt" / "morvex";
    fs::create_directories(tree.parent_path());
    must_run({"cp", "-a", (root_ / "usr").string(), tree.string()}, log_dir / "cp.log");
    fs::remove(tree / "lib" / "morvex" / "morvex-node");

    PrivateDisplay display(log_dir);
    const int port = free_port();
    Child program({(tree / "bin" / "morvex").string()},
                  user_environment(home / "user", display, port), log_dir / "morvex.log");
    ASSERT_TRUE(wait_for([&] { return program.ended(); }, std::chrono::seconds(60)))
        << read_file(log_dir / "morvex.log");
    const std::string out = read_file(log_dir / "morvex.log");
    EXPECT_EQ(program.exit_code(), 1) << out;
    EXPECT_TRUE(contains(out, "could not locate morvex-node sidecar executable")) << out;
    EXPECT_FALSE(port_answers(port));
    for (pid_t p : processes_mentioning(tree.string())) ::kill(p, SIGKILL);
}

TEST_F(DebPackage, ProgramStartedFromTheUnpackedTreeRunsItsOwnService) {
    TempDir home;
    const fs::path log_dir = home / "logs-of-test";
    fs::create_directories(log_dir);

    PrivateDisplay display(log_dir);
    const int port = free_port();
    const std::vector<std::string> env = user_environment(home.path(), display, port);

    const std::string script =
        (root_ / "usr" / "lib" / "morvex" / "resources" / "daemon" / "app.js").string();
    {
        Child program({(root_ / "usr" / "bin" / "morvex").string()}, env, log_dir / "morvex.log");
        const bool answered =
            wait_for([&] { return port_answers(port); }, std::chrono::seconds(60));
        std::vector<pid_t> services = processes_mentioning(script);
        EXPECT_TRUE(answered) << read_file(log_dir / "morvex.log");
        ASSERT_FALSE(services.empty()) << "no service runs the packaged script";
        // The packaged runtime script has become the system's Node.js.
        std::error_code ec;
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(services.front()) + "/exe", ec),
                  fs::canonical("/usr/bin/node"));
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(services.front()) + "/cwd", ec),
                  root_ / "usr" / "lib" / "morvex" / "resources" / "daemon");

        // The window shows the service's page: its web engine has fetched from the service.
        EXPECT_TRUE(wait_for([&] { return web_engine_connected(program.pid(), port); },
                             std::chrono::seconds(60)));

        const fs::path log = home / "state" / "com.morvex.desktop" / "logs" / "Morvex.log";
        EXPECT_TRUE(wait_for([&] { return fs::exists(log) && fs::file_size(log) > 0; },
                             std::chrono::seconds(30)));
        for (pid_t p : services) ::kill(p, SIGKILL);
    }
    // Nothing started from the package outlives the test.
    for (pid_t p : processes_mentioning(root_.string())) ::kill(p, SIGKILL);
}
