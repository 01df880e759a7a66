/*
 * Runs the updater's page commands on a worker thread, one at a time across all commands.
 * `do_check` reads the release manifest from the first configured endpoint that answers and
 * records a newer release as `pending`. `do_download` fetches that package into a private folder
 * and checks its minisign signature. `keep_download` holds the result in `downloaded`, and
 * `do_install` checks it again before installing. The state shared by these steps lives in
 * `Shared` and is guarded by its mutex. The plugin and every worker hold that state through a
 * `shared_ptr`, so it outlives the plugin while a worker is still running.
 */
#include "host/facilities/updater/updater.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "host/args.hpp"
#include "host/core.hpp"
#include "host/facilities/updater/http.hpp"
#include "host/facilities/updater/install.hpp"
#include "host/facilities/updater/manifest.hpp"
#include "host/facilities/updater/minisign.hpp"
#include "host/log.hpp"
#include "platform/error.hpp"
#include "platform/folders.hpp"

namespace morvex::host::updater {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Log target for the updater's own messages.
constexpr std::string_view kLogTarget = "morvex_updater";
// A manifest body is refused past 1 MiB (1 << 20 = 1048576 bytes).
constexpr std::uint64_t kManifestLimit = 1 << 20;
// Upper bound on the optional "channel" argument, in bytes.
constexpr std::size_t kMaxChannelBytes = 256;

// The updater's configuration as `read_settings` found it. A non-empty `error` means it stopped at
// the first problem, leaving the later fields at their defaults.
struct Settings {
    std::vector<std::string> endpoints;
    std::optional<MinisignPublicKey> key;
    std::string install_mode = "passive";
    std::string error;  // why the updater cannot work, when it cannot
};

// Reads `config.plugins["updater"]` in order: endpoints, then pubkey, then windows.installMode.
// The first missing or unusable part sets `error` and ends the read.
Settings read_settings(const ShellConfig& config) {
    Settings s;
    auto it = config.plugins.find("updater");
    if (it == config.plugins.end() || !it->second.is_object()) {
        s.error = "the updater is not configured";
        return s;
    }
    const auto& j = it->second;
    // Non-string entries in "endpoints" are skipped silently; only an array with no strings at all
    // counts as missing.
    if (auto e = j.find("endpoints"); e != j.end() && e->is_array()) {
        for (auto& v : *e)
            if (v.is_string()) s.endpoints.push_back(v.get<std::string>());
    }
    if (s.endpoints.empty()) {
        s.error = "the updater has no release-manifest address configured";
        return s;
    }
    auto pk = j.find("pubkey");
    if (pk == j.end() || !pk->is_string()) {
        s.error = "the updater has no public key configured";
        return s;
    }
    auto key = parse_public_key_base64(pk->get<std::string>());
    if (auto* err = std::get_if<std::string>(&key)) {
        s.error = "the updater's public key is unusable: " + *err;
        return s;
    }
    s.key = std::get<MinisignPublicKey>(key);
    // The install mode comes only from "windows.installMode" and stays "passive" otherwise;
    // elsewhere only the Windows installer uses it.
    if (auto w = j.find("windows"); w != j.end() && w->is_object()) {
        if (auto m = w->find("installMode"); m != w->end() && m->is_string())
            s.install_mode = m->get<std::string>();
    }
    return s;
}

// A newer release found by `do_check` that has a package for this platform; `do_download` takes it
// from `pending`.
struct Candidate {
    std::string version;
    PlatformRelease release;
};

// A package that was fetched and passed signature verification, waiting in `downloaded` for
// `install`.
struct Downloaded {
    std::string version;
    PlatformRelease release;
    fs::path dir;  // private folder, removed with the package
    fs::path file;
};

// Deletes a file or folder tree and ignores any error; an empty path does nothing.
void remove_quietly(const fs::path& p) {
    if (p.empty()) return;
    std::error_code ec;
    fs::remove_all(p, ec);
}

// The file-name ending of the package address, kept so that an installer keeps its type.
std::string package_suffix(const std::string& url) {
    std::string path = url.substr(0, url.find_first_of("?#"));
    std::string name = path.substr(path.find_last_of('/') + 1);
    // The size test requires at least one character before ".tar.gz", so a file named just
    // ".tar.gz" falls through to the single-dot rule.
    if (name.size() > 7 && name.ends_with(".tar.gz")) return ".tar.gz";
    auto dot = name.find_last_of('.');
    // With no dot, or an ending longer than eight characters counting the dot (as in
    // "x.verylongext"), no suffix is kept.
    if (dot == std::string::npos || name.size() - dot > 8) return "";
    std::string ext = name.substr(dot);
    // Every character after the dot must be a letter or digit; anything else yields no suffix, so
    // the temporary file name stays plain.
    for (std::size_t i = 1; i < ext.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(ext[i]))) return "";
    return ext;
}

using Outcome = std::variant<json, std::string>;  // an answer, or an error text

}  // namespace

// State shared by the plugin and its workers. `pending` is set by check, `downloaded` by
// `keep_download`, and `busy` is held by the running command. `cancel` is atomic so it can be read
// without the mutex.
struct UpdaterPlugin::Shared {
    UpdaterOptions options;
    std::mutex mutex;
    Settings settings;
    support::SemVer current;
    bool busy = false;
    std::condition_variable idle;  // signalled when `busy` falls
    std::optional<Candidate> pending;
    std::optional<Downloaded> downloaded;
    std::atomic<bool> cancel{false};
    // Where the program is installed, found once at start: after a swap the running
    // executable's own path names the removed old tree.
    fs::path install_dir;
    std::string program;

    // Runs when the last holder lets go, which may be a worker after the plugin itself is gone; a
    // package that was never installed is deleted then.
    ~Shared() {
        if (downloaded) remove_quietly(downloaded->dir);
    }

    // An explicit option wins. `TMPDIR` is used only when it is an absolute path; otherwise
    // "/tmp".
    fs::path temp_root() const {
        if (options.temp_root) return *options.temp_root;
        if (const char* t = std::getenv("TMPDIR"); t && *t == '/') return t;
        return "/tmp";
    }
};

namespace {

Outcome do_check(UpdaterPlugin::Shared& s) {
    Settings settings;
    {
        std::lock_guard lock(s.mutex);
        settings = s.settings;
    }
    if (!settings.error.empty()) return settings.error;
    std::string errors;
    std::optional<ReleaseManifest> manifest;
    for (const auto& endpoint : settings.endpoints) {
        std::string failure;
        if (!is_https_url(endpoint)) {
            failure = "the release-manifest address " + endpoint + " is not an https address";
        } else {
            std::string body;
            FetchOptions o;
            o.ca_file = s.options.trusted_ca_file;
            o.max_bytes = kManifestLimit;
            // The cancel pointer lets `on_exit` and the destructor reach this transfer through the
            // shared flag.
            o.cancel = &s.cancel;
            if (auto err = fetch_text(endpoint, o, body)) {
                failure = *err;
            } else {
                auto parsed = parse_release_manifest(body);
                if (auto* perr = std::get_if<std::string>(&parsed))
                    failure = *perr + " (" + endpoint + ")";
                else
                    manifest = std::move(std::get<ReleaseManifest>(parsed));
            }
        }
        if (manifest) break;
        if (!errors.empty()) errors += "; ";
        errors += failure;
    }
    if (!manifest) return "update check failed: " + errors;

    // Only a strictly greater precedence counts as an update; an equal or older manifest version
    // leaves `available` false.
    const bool newer = support::compare_precedence(manifest->version, s.current) > 0;
    std::optional<Candidate> candidate;
    if (newer) {
        auto it = manifest->platforms.find(std::string(current_platform_key()));
        // A newer version without a package for this platform is an error, not "no update", so the
        // page is not told to wait for one.
        if (it == manifest->platforms.end())
            return "update check failed: the release manifest offers version " +
                   manifest->version_text + " but no package for " +
                   std::string(current_platform_key());
        candidate = Candidate{manifest->version_text, it->second};
    }
    {
        std::lock_guard lock(s.mutex);
        // Always overwritten: a check that finds nothing newer clears an earlier candidate, and a
        // later download then refuses.
        s.pending = candidate;
    }
    json answer = json::object();
    answer["available"] = newer;
    answer["version"] = manifest->version_text;
    answer["current_version"] = s.current.to_string();
    answer["notes"] = manifest->notes;
    answer["date"] = manifest->pub_date ? json(*manifest->pub_date) : json(nullptr);
    return answer;
}

using Emit = std::function<void(json)>;

// `signature` is the manifest's base64 of the signature file.
std::optional<std::string> verify_package(const MinisignPublicKey& key,
                                          const std::string& signature, const fs::path& file) {
    // The manifest carries the signature file base64-encoded; decoding it yields the text
    // `verify_file` parses.
    auto text = decode_base64(signature);
    if (!text) return std::string("malformed signature: the signature is not valid base64");
    return verify_file(key, *text, file);
}

// Fetches `pending` into a fresh private folder, sends Started, Progress and Finished events
// through `emit`, and verifies the file. Every failure after the folder exists removes the folder,
// so nothing unverified is left behind.
std::variant<Downloaded, std::string> do_download(UpdaterPlugin::Shared& s, const Emit& emit) {
    std::optional<Candidate> candidate;
    std::optional<MinisignPublicKey> key;
    std::string config_error;
    {
        std::lock_guard lock(s.mutex);
        candidate = s.pending;
        key = s.settings.key;
        config_error = s.settings.error;
    }
    if (!config_error.empty()) return config_error;
    if (!candidate) return std::string("no update to download: check found no newer version");
    const std::string& url = candidate->release.url;

    std::string dir_tmpl = (s.temp_root() / "morvex-update-XXXXXX").string();
    // `mkdtemp` replaces the XXXXXX in place, so `dir_tmpl` then holds the created folder's name.
    if (!mkdtemp(dir_tmpl.data()))  // mode 0700
        return "failed to create a private download folder: " + platform::os_error_text(errno);
    const fs::path dir = dir_tmpl;
    const std::string suffix = package_suffix(url);
    std::string file_tmpl = (dir / ("package-XXXXXX" + suffix)).string();
    // The suffix length tells `mkstemps` that the X's precede the suffix. For example,
    // "package-XXXXXX.msi" gets a length of 4, so ".msi" is kept.
    int fd = mkstemps(file_tmpl.data(), static_cast<int>(suffix.size()));
    if (fd < 0) {
        std::string err = platform::os_error_text(errno);
        remove_quietly(dir);
        return "failed to create the download file: " + err;
    }
    const fs::path file = file_tmpl;

    std::string write_error;
    // Set an hour back so the first progress report is never throttled.
    auto last = std::chrono::steady_clock::now() - std::chrono::hours(1);
    FetchOptions o;
    o.ca_file = s.options.trusted_ca_file;
    o.cancel = &s.cancel;
    // Writes each chunk completely, retrying after signal interruptions and continuing after short
    // writes. On any other error it records the OS text and returns false to stop the transfer.
    o.on_data = [&](std::string_view chunk) {
        while (!chunk.empty()) {
            ssize_t n = ::write(fd, chunk.data(), chunk.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                write_error = platform::os_error_text(errno);
                return false;
            }
            chunk.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    };
    bool started = false;
    // The first report sends Started with the length, or null when it is unknown. Later reports
    // are spaced at least 100 ms apart, except for the one that reaches the known total.
    o.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
        json total_j = total ? json(*total) : json(nullptr);
        if (!started) {
            started = true;
            emit({{"event", "Started"}, {"data", {{"contentLength", total_j}}}});
        }
        auto now = std::chrono::steady_clock::now();
        // At most a few events a second, and always the last one.
        if (now - last < std::chrono::milliseconds(100) && !(total && received >= *total)) return;
        last = now;
        emit({{"event", "Progress"},
              {"data", {{"downloaded", received}, {"contentLength", total_j}}}});
    };
    auto err = fetch(url, o);
    // A close failure counts only when the transfer itself succeeded, so it never hides the
    // fetch's own error.
    if (::close(fd) != 0 && !err)
        err = "failed to store the download: " + platform::os_error_text(errno);
    // When the transfer failed because the disk write failed, the write's OS error replaces
    // whatever the transfer reported.
    if (err && !write_error.empty()) err = "failed to store the download: " + write_error;
    if (err) {
        remove_quietly(dir);
        return *err;
    }
    emit({{"event", "Finished"}});

    // A signature mismatch deletes the package at once, and `downloaded` is never set.
    if (auto bad = verify_package(*key, candidate->release.signature, file)) {
        remove_quietly(dir);
        return "the update package was refused and deleted: " + *bad;
    }
    return Downloaded{candidate->version, candidate->release, dir, file};
}

// Keeps a verified package for `install`, replacing an earlier one.
void keep_download(UpdaterPlugin::Shared& s, Downloaded d) {
    std::lock_guard lock(s.mutex);
    if (s.downloaded) remove_quietly(s.downloaded->dir);
    s.downloaded = std::move(d);
}

// Takes the kept package out of `Shared`, so each package is installed at most once and a second
// install asks for a new download. The file is verified again before use.
Outcome do_install(UpdaterPlugin::Shared& s) {
    std::optional<Downloaded> d;
    std::optional<MinisignPublicKey> key;
    std::string install_mode;
    {
        std::lock_guard lock(s.mutex);
        // Moving from an optional leaves it engaged with a moved-from value; the reset marks it
        // empty.
        d = std::move(s.downloaded);
        s.downloaded.reset();
        key = s.settings.key;
        install_mode = s.settings.install_mode;
    }
    if (!d) return std::string("no verified update package to install: download it first");
    // Checked again: the file must still be what was verified.
    if (auto bad = verify_package(*key, d->release.signature, d->file)) {
        remove_quietly(d->dir);
        return "the update package was refused and deleted: " + *bad;
    }
#if defined(_WIN32)
    auto err = run_windows_installer(d->file, install_mode);
    // On success the package folder is left in place for the installer that was started.
    if (err) remove_quietly(d->dir);
    if (err) return "failed to install the update: " + *err;
    return json(nullptr);
#else
    (void)install_mode;
    // Both values were fixed at initialize: after the tree is swapped, the running executable's
    // path no longer names the installed folder.
    const fs::path install_dir = s.install_dir;
    const std::string program = s.program;
    if (install_dir.empty() || program.empty()) {
        remove_quietly(d->dir);
        return std::string(
            "failed to install the update: the installed program folder cannot be found");
    }
    auto err = install_tarball(d->file, install_dir, program);
    // The package folder is removed whether the install succeeded or not.
    remove_quietly(d->dir);
    if (err) return "failed to install the update: " + *err;
    {
        std::lock_guard lock(s.mutex);
        // Cleared only after a successful install, so a failed install can be retried after
        // downloading again.
        s.pending.reset();
    }
    if (log::enabled(log::Level::Info))
        log::write(log::Level::Info, kLogTarget,
                   "installed version " + d->version + " into " + install_dir.string());
    return json(nullptr);
#endif
}

}  // namespace

// Options are stored in `Shared` rather than in the plugin because workers may outlive the plugin.
UpdaterPlugin::UpdaterPlugin(UpdaterOptions options) : shared_(std::make_shared<Shared>()) {
    shared_->options = std::move(options);
}

UpdaterPlugin::~UpdaterPlugin() {
    // Raises the cancel flag that every transfer's options point at; the workers keep `Shared`
    // alive through their own references.
    shared_->cancel.store(true);
}

// A configuration problem is only logged: initialize still succeeds, and check and download later
// reject with that same text. An explicit install folder or program name wins. Otherwise both come
// from the executable path, and both stay empty when that path is unknown.
MaybeError UpdaterPlugin::initialize(AppHandle app) {
    std::lock_guard lock(shared_->mutex);
    shared_->settings = read_settings(app.config());
    shared_->current = app.package_info().version;
    auto exe = platform::executable_path();
    shared_->install_dir = shared_->options.install_dir ? *shared_->options.install_dir
                           : exe                        ? exe->parent_path()
                                                        : fs::path();
    shared_->program = shared_->options.program_name ? *shared_->options.program_name
                       : exe                         ? exe->filename().string()
                                                     : std::string();
    if (!shared_->settings.error.empty() && log::enabled(log::Level::Warn))
        log::write(log::Level::Warn, kLogTarget, shared_->settings.error);
    return std::nullopt;
}

void UpdaterPlugin::on_exit(AppHandle) {
    // Cancel before taking the lock, so a worker blocked on a transfer can finish and clear
    // `busy`.
    shared_->cancel.store(true);
    std::unique_lock lock(shared_->mutex);
    // A cancelled transfer ends within about a second; give it the time to remove its files,
    // but never hold the exit for long.
    shared_->idle.wait_for(lock, std::chrono::seconds(3), [&] { return !shared_->busy; });
    // If a worker is still busy after the wait, its package is left alone; the `Shared` destructor
    // removes it once the last reference goes.
    if (shared_->downloaded && !shared_->busy) {
        remove_quietly(shared_->downloaded->dir);
        shared_->downloaded.reset();
    }
}

bool UpdaterPlugin::handle_command(std::string_view command, Invocation& inv) {
    enum class Op { Check, Download, Install, DownloadAndInstall };
    Op op;
    if (command == "check")
        op = Op::Check;
    else if (command == "download")
        op = Op::Download;
    else if (command == "install")
        op = Op::Install;
    else if (command == "download_and_install")
        op = Op::DownloadAndInstall;
    else
        return false;

    // The page's name for the progress events of this call, echoed in each of them.
    ArgReader args(inv.args, command);
    // `ArgReader` carries the command name, and `optional_string` enforces the byte limit; any
    // argument error rejects the call before any state changes.
    std::optional<std::string> channel_name = args.optional_string("channel", kMaxChannelBytes);
    if (!args.ok()) {
        inv.responder.reject(args.error());
        return true;
    }

    // A copy of the pointer, which the worker keeps so that `Shared` lives as long as the call.
    auto s = shared_;
    {
        std::lock_guard lock(s->mutex);
        // One operation at a time for all four commands; a second call is rejected, not queued.
        if (s->busy) {
            inv.responder.reject("another update operation is still running");
            return true;
        }
        s->busy = true;
    }

    json channel = channel_name ? json(*channel_name) : json(nullptr);
    // Progress goes to the calling webview, falling back to the window's label when the invocation
    // names no webview.
    std::string label =
        inv.webview_label.empty() && inv.window ? inv.window->label() : inv.webview_label;
    std::optional<AppHandle> app;
    if (inv.window) app = inv.app();
    // Without a window there is no app to emit through, and events are dropped. Otherwise each
    // payload gets the caller's channel and is emitted on the main thread.
    Emit emit = [app, label, channel](json payload) {
        if (!app) return;
        payload["channel"] = channel;
        AppHandle a = *app;
        a.run_on_main_thread(
            [a, label, payload] { a.core().emit(kProgressEvent, payload, &label); });
    };

    // The worker owns the responder and answers exactly once, with either resolve or reject.
    auto responder = std::make_shared<Responder>(std::move(inv.responder));
    auto work = [s, op, emit, responder, name = std::string(command)] {
        Outcome out;
        // The worker is the call's own thread: nothing may escape it.
        try {
            if (op == Op::Check) {
                out = do_check(*s);
            } else if (op == Op::Install) {
                out = do_install(*s);
            } else {
                auto got = do_download(*s, emit);
                if (auto* e = std::get_if<std::string>(&got)) {
                    out = *e;
                } else {
                    keep_download(*s, std::move(std::get<Downloaded>(got)));
                    // A failed install after download_and_install still leaves `downloaded` empty,
                    // because `do_install` took the package.
                    out = op == Op::Download ? Outcome(json(nullptr)) : do_install(*s);
                }
            }
        } catch (const std::exception& e) {
            out = "the update command " + name + " failed: " + e.what();
            if (log::enabled(log::Level::Warn))
                log::write(log::Level::Warn, kLogTarget, std::get<std::string>(out));
        }
        {
            // `busy` is cleared and `idle` is signalled before the answer, so `on_exit` waiting on
            // `idle` and the page's next command both see the worker as finished.
            std::lock_guard lock(s->mutex);
            s->busy = false;
        }
        s->idle.notify_all();
        if (auto* e = std::get_if<std::string>(&out))
            responder->reject(*e);
        else
            responder->resolve(std::get<json>(out));
    };
    try {
        // Detached: the worker's only link back is its shared pointers and the responder.
        std::thread(std::move(work)).detach();
    } catch (const std::system_error& e) {
        {
            std::lock_guard lock(s->mutex);
            // Thread creation failed, so nobody else will clear `busy`.
            s->busy = false;
        }
        responder->reject(std::string("failed to start the update worker: ") + e.what());
    }
    return true;
}

}  // namespace morvex::host::updater
