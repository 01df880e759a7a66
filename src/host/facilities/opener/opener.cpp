/*
 * Answers the opener's page commands. open_url must pass the page's granted scopes in url_allowed,
 * must not be empty or start with '-', and must not name a program through "with"; it is then
 * handed to the launcher, which is spawned directly and reaped by a detached thread. open_path and
 * reveal_item_in_dir are refused every time, and any other command returns false. The page script
 * is the embedded click interceptor, copied into a new string on each call.
 */
#include "host/facilities/opener/opener.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "host/args.hpp"
#include "platform/error.hpp"

extern char** environ;
extern const unsigned char morvex_opener_click_script[];
extern const std::size_t morvex_opener_click_script_size;

namespace morvex::host::opener {
namespace {

// A scope value that is an object needs a "url" key. Without one, or when the pattern is not a
// string, it matches nothing, so it neither refuses nor allows.
bool matches(const nlohmann::json& value, std::string_view url) {
    const nlohmann::json* pattern = &value;
    if (value.is_object()) {
        auto it = value.find("url");
        if (it == value.end()) return false;
        pattern = &*it;
    }
    if (!pattern->is_string()) return false;
    // Copied into std::string because fnmatch needs NUL-ended text, which a string_view does not
    // promise.
    std::string p = pattern->get<std::string>();
    std::string u(url);
    // No FNM_PATHNAME: "*" also matches "/", so "https://*" covers every https address.
    return fnmatch(p.c_str(), u.c_str(), 0) == 0;
}

// Starts the launcher with the address and reaps it in the background.
std::optional<std::string> launch(const std::string& launcher, const std::string& url) {
    // argv[0] is the launcher name and the address is its one argument; posix_spawnp searches PATH
    // for a bare name such as "xdg-open".
    std::vector<std::string> args = {launcher, url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only standard input is redirected, to /dev/null; the launcher keeps this process's standard
    // output and error.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, launcher.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawnp returns its error number instead of setting errno, so rc is what goes to
    // os_error_text.
    if (rc != 0)
        return "failed to open " + url + ": " + launcher + ": " + platform::os_error_text(rc);
    try {
        std::thread([pid] {
            int status = 0;
            // Retries only on EINTR; the exit status is collected and then ignored.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // Without a reaper the launcher stays a zombie until we exit; the address is open.
    }
    return std::nullopt;
}

}  // namespace

bool url_allowed(std::string_view url, const std::vector<ResolvedScope>& scopes) {
    for (const auto& s : scopes)
        for (const auto& d : s.deny)
            if (matches(d, url)) return false;
    for (const auto& s : scopes)
        for (const auto& a : s.allow)
            if (matches(a, url)) return true;
    return false;
}

std::string refusal_text(std::string_view url, const std::string* with) {
    std::string text = "Not allowed to open url " + std::string(url);
    if (with) text += " with " + *with;
    return text;
}

OpenerPlugin::OpenerPlugin(OpenerOptions options) : options_(std::move(options)) {}

std::string_view click_interceptor_script() {
    return {reinterpret_cast<const char*>(morvex_opener_click_script),
            morvex_opener_click_script_size};
}

std::optional<std::string> OpenerPlugin::page_script() const {
    return std::string(click_interceptor_script());
}

bool OpenerPlugin::handle_command(std::string_view command, Invocation& inv) {
    if (command == "open_path" || command == "reveal_item_in_dir") {
        inv.responder.reject("the opener's command " + std::string(command) +
                             " is not available: no page may open files or folders");
        return true;
    }
    if (command != "open_url") return false;

    ArgReader args(inv.args, command);
    const std::string url = args.string("url");
    const std::optional<std::string> with = args.optional_string("with");
    // A bad argument still returns true: the command belongs to this plugin, so the page gets the
    // rejection.
    if (!args.ok()) {
        inv.responder.reject(args.error());
        return true;
    }
    if (!url_allowed(url, inv.scopes)) {
        inv.responder.reject(refusal_text(url, with ? &*with : nullptr));
        return true;
    }
    // An address must not pass for an option of the launcher.
    if (url.empty() || url.front() == '-') {
        inv.responder.reject(refusal_text(url, with ? &*with : nullptr));
        return true;
    }
    if (with) {
        // Only the desktop's default handler is used: a page does not pick programs to run.
        inv.responder.reject("failed to open " + url + ": opening with a chosen program (" + *with +
                             ") is not supported");
        return true;
    }
    // launch returns an error text or nothing; on success the page's call resolves with null.
    if (auto err = launch(options_.launcher, url))
        inv.responder.reject(*err);
    else
        inv.responder.resolve(nullptr);
    return true;
}

}  // namespace morvex::host::opener
