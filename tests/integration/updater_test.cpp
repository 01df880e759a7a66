// The updater against a local HTTPS server on 127.0.0.1 whose certificate is trusted only
// through the updater's test CA option: check, download with progress, verification, install
// into a temporary install folder, and the refusals.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "context/context.hpp"
#include "fixtures/updater/support.hpp"
#include "host/facilities/updater/updater.hpp"
#include "host/headless/headless.hpp"

using namespace morvex;
using namespace morvex::test_updater;
namespace up = morvex::host::updater;
using nlohmann::json;

namespace {

// What a command's responder was called with: whether it succeeded, and the result or error as
// JSON.
struct Answer {
    bool ok;
    json value;
};

// Each test gets a temporary folder holding a test PKI, two signing keys, www (the server's
// files), tmp (the updater's temp root) and an installed 0.27.1 under prefix/lib/morvex.
class UpdaterRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        pki_ = TestPki::make(dir_ / "pki");
        key_ = SigningKey::make(dir_ / "keys", "release");
        other_key_ = SigningKey::make(dir_ / "keys", "other");
        fs::create_directories(dir_ / "www");
        fs::create_directories(dir_ / "tmp");
        // The installed program: <prefix>/lib/morvex with the program and its resources.
        install_dir_ = dir_ / "prefix" / "lib" / "morvex";
        write_file(install_dir_ / "morvex", "#!/bin/sh\necho old\n");
        write_file(install_dir_ / "resources" / "version.txt", "0.27.1");
        make_package("morvex-0.28.0.tar.gz", "0.28.0", true);
    }

    void TearDown() override {
        app_.reset();
        server_.reset();
    }

    // `wrong_host` serves a certificate made for another host name. The server script takes the
    // www folder, key and certificate as arguments.
    void start_server(bool wrong_host = false) {
        const fs::path key = wrong_host ? pki_.wrong_host_key : pki_.key;
        const fs::path cert = wrong_host ? pki_.wrong_host_cert : pki_.cert;
        server_ = std::make_unique<ServerProcess>(
            std::vector<std::string>{
                "node", (fs::path(MORVEX_FIXTURES_DIR) / "updater" / "https_server.js").string(),
                (dir_ / "www").string(), key.string(), cert.string()},
            dir_ / "server.log");
        // The server prints its port as its first line, so the port is known before any request is
        // made.
        port_ = std::stoi(server_->read_line());
    }

    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

    // A package as the packaging makes it: lib/morvex/<program and resources> in a .tar.gz.
    void make_package(const std::string& name, const std::string& version, bool with_tree) {
        const fs::path root = dir_ / ("pkgroot-" + name);
        fs::remove_all(root);
        if (with_tree) {
            write_file(root / "lib" / "morvex" / "morvex", "#!/bin/sh\necho new\n");
            // The new program is made 0700 before packing.
            fs::permissions(root / "lib" / "morvex" / "morvex", fs::perms::owner_all);
            write_file(root / "lib" / "morvex" / "resources" / "version.txt", version);
            // Enough bytes for several pieces of progress.
            std::string filler;
            std::uint32_t x = 12345;
            for (int i = 0; i < 600000; ++i) {
                x = x * 1103515245u + 12345u;
                filler.push_back(static_cast<char>(x >> 24));
            }
            write_file(root / "lib" / "morvex" / "resources" / "data.bin", filler);
        } else {
            // A package with no lib/morvex at all, for the install refusal.
            write_file(root / "share" / "doc" / "readme.txt", "no program here");
        }
        must_run({"tar", "-czf", (dir_ / "www" / name).string(), "-C", root.string(), "."},
                 dir_ / "tar.log");
    }

    // Signs the file in www with the given key and gives the signature in base64, as the manifest
    // carries it.
    std::string signature_of(const std::string& name, const SigningKey& key) {
        return base64(key.sign(dir_ / "www" / name));
    }

    void write_manifest(const std::string& version, const std::string& url,
                        const std::string& signature) {
        // One release for the linux-x86_64 platform. The tests vary only the version, the package
        // address and the signature.
        json m = {{"version", version},
                  {"notes", "Faster start and a new splash."},
                  {"pub_date", "2026-12-01T09:00:00Z"},
                  {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
        write_file(dir_ / "www" / "latest.json", m.dump(2));
    }

    // Without `ca` the updater trusts only the fixture's test CA. The settings carry `endpoint`
    // and key_'s public key, and install_dir, program_name and temp_root all point into the test
    // folder.
    void start_app(const std::string& endpoint, std::optional<fs::path> ca = std::nullopt) {
        host::AppContext ctx;
        ctx.config = context::build_shell_config();
        ctx.config.plugins["updater"] = {{"endpoints", {endpoint}},
                                         {"pubkey", key_.pub_base64()},
                                         {"windows", {{"installMode", "passive"}}}};
        ctx.package.name = "Morvex";
        ctx.package.version = *support::SemVer::parse("0.27.1");
        up::UpdaterOptions o;
        o.install_dir = install_dir_;
        o.program_name = "morvex";
        o.trusted_ca_file = ca ? *ca : pki_.ca;
        o.temp_root = dir_ / "tmp";
        auto p = std::make_unique<up::UpdaterPlugin>(o);
        // plugin_ is kept as a raw pointer while the app owns the plugin. It is valid only while
        // app_ lives.
        plugin_ = p.get();
        host::Builder b;
        b.plugin(std::move(p));
        app_ = std::make_unique<host::headless::HeadlessApp>(std::move(ctx), std::move(b));
    }

    // Blocks until the command's responder has answered.
    Answer call(const std::string& command, json args = json::object()) {
        return call_async(command, std::move(args)).get();
    }

    std::future<Answer> call_async(const std::string& command, json args = json::object()) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        // The command runs on the app's main thread. A command the plugin does not handle is
        // rejected, so the future is always resolved.
        app_->on_main([&] {
            host::Invocation inv;
            inv.command = "plugin:updater|" + command;
            inv.args = std::move(args);
            inv.window = app_->handle().get_window("main");
            inv.webview_label = "main";
            inv.page_url = "http://localhost:41900/";
            // The promise is shared, so it outlives this call and the posted task until the
            // responder resolves it.
            inv.responder = host::Responder([promise](bool ok, json v) {
                promise->set_value({ok, std::move(v)});
            });
            if (!plugin_->handle_command(command, inv)) inv.responder.reject("not handled");
        });
        return future;
    }

    // Progress events the page `main` received through its listener `id`, in order.
    std::vector<json> progress_events(std::uint64_t id) {
        std::vector<json> out;
        const std::string prefix = "window.__MORVEX_IPC__&&window.__MORVEX_IPC__.dispatchEvent(" +
                                   std::to_string(id) + ",\"" + std::string(up::kProgressEvent) +
                                   "\",";
        for (const auto& s : app_->window("main")->scripts()) {
            // rfind with position 0 only matches at the start, so this is a prefix test.
            if (s.rfind(prefix, 0) != 0) continue;
            std::string payload = s.substr(prefix.size());
            payload = payload.substr(0, payload.rfind(");"));
            out.push_back(json::parse(payload));
        }
        return out;
    }

    // Page work posted from the worker has run once the main thread has done a later task.
    void drain_main() {
        app_->on_main([] {});
    }

    std::string installed_version() {
        return read_file(install_dir_ / "resources" / "version.txt");
    }

    // Nothing but the program folder is left beside it, and no download is left behind.
    void expect_no_leftovers() {
        std::vector<std::string> beside;
        for (auto& e : fs::directory_iterator(install_dir_.parent_path()))
            beside.push_back(e.path().filename().string());
        EXPECT_EQ(beside, std::vector<std::string>{"morvex"});
        // An empty tmp means the downloaded package was deleted after the install or after a
        // failure.
        EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
    }

    // A value that is not a string never matches.
    static bool contains(const json& v, const std::string& part) {
        return v.is_string() && v.get<std::string>().find(part) != std::string::npos;
    }

    TempDir dir_;
    TestPki pki_;
    SigningKey key_, other_key_;
    fs::path install_dir_;
    std::unique_ptr<ServerProcess> server_;
    int port_ = 0;
    up::UpdaterPlugin* plugin_ = nullptr;
    std::unique_ptr<host::headless::HeadlessApp> app_;
};

}  // namespace

TEST_F(UpdaterRoad, ChecksDownloadsWithProgressVerifiesAndSwapsTheNewTreeIn) {
    start_server();
    write_manifest("0.28.0", base() + "/files/morvex-0.28.0.tar.gz",
                   signature_of("morvex-0.28.0.tar.gz", key_));
    start_app(base() + "/files/latest.json");

    auto check = call("check");
    ASSERT_TRUE(check.ok) << check.value;
    EXPECT_EQ(check.value["available"], true);
    EXPECT_EQ(check.value["version"], "0.28.0");
    EXPECT_EQ(check.value["current_version"], "0.27.1");
    EXPECT_EQ(check.value["notes"], "Faster start and a new splash.");
    EXPECT_EQ(check.value["date"], "2026-12-01T09:00:00Z");

    // Registers listener 7 on window main for the progress event, so progress_events(7) can find
    // its dispatches.
    app_->handle().core().listen(std::string(up::kProgressEvent), "main", 7);
    auto download = call("download", {{"channel", "c1"}});
    ASSERT_TRUE(download.ok) << download.value;
    // Progress is posted from the worker, so this waits for it before reading the scripts.
    drain_main();
    auto events = progress_events(7);
    // At least Started, one Progress and Finished.
    ASSERT_GE(events.size(), 3u);
    const auto size = fs::file_size(dir_ / "www" / "morvex-0.28.0.tar.gz");
    EXPECT_EQ(events.front()["event"], "Started");
    EXPECT_EQ(events.front()["data"]["contentLength"], size);
    EXPECT_EQ(events.back()["event"], "Finished");
    // The last Progress, just before Finished, must report the whole file size as downloaded.
    const json& last = events[events.size() - 2];
    EXPECT_EQ(last["event"], "Progress");
    EXPECT_EQ(last["data"]["downloaded"], size);
    // Every event carries the caller's channel, and the downloaded counts in Progress events never
    // go down.
    std::uint64_t previous = 0;
    for (const auto& e : events) {
        EXPECT_EQ(e["channel"], "c1");
        if (e["event"] != "Progress") continue;
        EXPECT_GE(e["data"]["downloaded"].get<std::uint64_t>(), previous);
        previous = e["data"]["downloaded"].get<std::uint64_t>();
    }
    EXPECT_EQ(installed_version(), "0.27.1");  // a download alone installs nothing

    auto install = call("install");
    ASSERT_TRUE(install.ok) << install.value;
    EXPECT_EQ(installed_version(), "0.28.0");
    EXPECT_EQ(read_file(install_dir_ / "morvex"), "#!/bin/sh\necho new\n");
    expect_no_leftovers();

    // The package is used up: a second install has nothing to install.
    auto again = call("install");
    EXPECT_FALSE(again.ok);
    EXPECT_TRUE(contains(again.value, "no verified update package")) << again.value;
}

TEST_F(UpdaterRoad, DownloadAndInstallDoesBoth) {
    start_server();
    write_manifest("0.28.0", base() + "/files/morvex-0.28.0.tar.gz",
                   signature_of("morvex-0.28.0.tar.gz", key_));
    start_app(base() + "/files/latest.json");
    ASSERT_TRUE(call("check").ok);
    auto a = call("download_and_install");
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(installed_version(), "0.28.0");
    expect_no_leftovers();
}

// The versions must compare as numbers: "0.9.9" is greater than "0.27.1" as text but older as a
// version. The app starts once, and each check reads the rewritten manifest.
TEST_F(UpdaterRoad, SameOrOlderVersionIsNotAnUpdate) {
    start_server();
    for (const char* version : {"0.27.1", "0.27.0", "0.9.9"}) {
        write_manifest(version, base() + "/files/morvex-0.28.0.tar.gz",
                       signature_of("morvex-0.28.0.tar.gz", key_));
        if (!app_) start_app(base() + "/files/latest.json");
        auto check = call("check");
        ASSERT_TRUE(check.ok) << check.value;
        EXPECT_EQ(check.value["available"], false) << version;
        EXPECT_EQ(check.value["version"], version);
        auto download = call("download");
        EXPECT_FALSE(download.ok);
        EXPECT_TRUE(contains(download.value, "no update to download")) << download.value;
    }
    EXPECT_EQ(installed_version(), "0.27.1");
}

// Each case starts its own server and app and resets both at the end of the round, so no case sees
// another's server or settings.
TEST_F(UpdaterRoad, CertificatesAndPlainHttpAreRefused) {
    struct Case {
        const char* name;
        bool wrong_host;
        bool other_ca;
        std::string endpoint_path;
        bool plain_http;
        std::string expected;
    } cases[] = {
        {"untrusted CA", false, true, "/files/latest.json", false, "certificate"},
        {"wrong host name", true, false, "/files/latest.json", false, "certificate"},
        {"plain http endpoint", false, false, "/files/latest.json", true, "not an https address"},
        {"redirect to plain http", false, false, "/redirect-http/latest.json", false, "https"},
    };
    for (const auto& c : cases) {
        start_server(c.wrong_host);
        write_manifest("0.28.0", base() + "/files/morvex-0.28.0.tar.gz",
                       signature_of("morvex-0.28.0.tar.gz", key_));
        // The plain http case uses the HTTPS server's own port, and the address must be refused by
        // its scheme before any connection.
        std::string endpoint =
            (c.plain_http ? "http://127.0.0.1:" + std::to_string(port_) : base()) + c.endpoint_path;
        start_app(endpoint, c.other_ca ? std::optional<fs::path>(pki_.other_ca) : std::nullopt);
        auto check = call("check");
        EXPECT_FALSE(check.ok) << c.name;
        EXPECT_TRUE(contains(check.value, c.expected)) << c.name << ": " << check.value;
        EXPECT_FALSE(call("download").ok) << c.name;
        app_.reset();
        server_.reset();
    }
    EXPECT_EQ(installed_version(), "0.27.1");
}

// The manifest itself comes over HTTPS, but the package address in it is plain http, and check
// refuses it.
TEST_F(UpdaterRoad, PlainHttpPackageAddressIsRefused) {
    start_server();
    write_manifest("0.28.0", "http://127.0.0.1:" + std::to_string(port_) + "/files/p.tar.gz",
                   signature_of("morvex-0.28.0.tar.gz", key_));
    start_app(base() + "/files/latest.json");
    auto check = call("check");
    EXPECT_FALSE(check.ok);
    EXPECT_TRUE(contains(check.value, "not https")) << check.value;
}

// Covers failures that stop the download and, in the last case, a verified download whose install
// is refused. In every case the old program stays and nothing is left behind.
TEST_F(UpdaterRoad, FailingPackagesAreDeletedAndNeverInstalled) {
    start_server();
    make_package("empty.tar.gz", "0.28.0", false);
    const std::string good_sig = signature_of("morvex-0.28.0.tar.gz", key_);
    struct Case {
        const char* name;
        std::string url;
        std::string signature;
        std::string download_error;  // empty: the download passes and the install fails
        std::string install_error;
    } cases[] = {
        {"interrupted download", "/cut/morvex-0.28.0.tar.gz", good_sig, "interrupted", ""},
        {"missing package", "/files/none.tar.gz", good_sig, "404", ""},
        {"other key", "/files/morvex-0.28.0.tar.gz",
         signature_of("morvex-0.28.0.tar.gz", other_key_), "wrong key id", ""},
        {"signature of another file", "/files/morvex-0.28.0.tar.gz",
         signature_of("empty.tar.gz", key_), "bad signature", ""},
        {"legacy signature", "/files/morvex-0.28.0.tar.gz",
         base64(key_.sign(dir_ / "www" / "morvex-0.28.0.tar.gz", true)), "legacy", ""},
        {"malformed signature", "/files/morvex-0.28.0.tar.gz", "bm90IGEgc2lnbmF0dXJl",
         "malformed signature", ""},
        {"package without the program", "/files/empty.tar.gz", signature_of("empty.tar.gz", key_),
         "", "no lib/morvex program folder"},
    };
    for (const auto& c : cases) {
        write_manifest("0.28.0", base() + c.url, c.signature);
        // The app is started once, and each check picks up the manifest rewritten for its case.
        if (!app_) start_app(base() + "/files/latest.json");
        ASSERT_TRUE(call("check").ok) << c.name;
        auto download = call("download");
        // A failed download must leave no verified package, so install finds nothing to install.
        if (!c.download_error.empty()) {
            EXPECT_FALSE(download.ok) << c.name;
            EXPECT_TRUE(contains(download.value, c.download_error))
                << c.name << ": " << download.value;
            auto install = call("install");
            EXPECT_FALSE(install.ok) << c.name;
            EXPECT_TRUE(contains(install.value, "no verified update package")) << c.name;
        } else {
            ASSERT_TRUE(download.ok) << c.name << ": " << download.value;
            auto install = call("install");
            EXPECT_FALSE(install.ok) << c.name;
            EXPECT_TRUE(contains(install.value, c.install_error))
                << c.name << ": " << install.value;
        }
        EXPECT_EQ(installed_version(), "0.27.1") << c.name;
        EXPECT_EQ(read_file(install_dir_ / "morvex"), "#!/bin/sh\necho old\n") << c.name;
        expect_no_leftovers();
    }
}

// With no updater settings and default options, check fails with "not configured".
TEST_F(UpdaterRoad, MissingSettingsAnswerAClearError) {
    host::AppContext ctx;
    ctx.config = context::build_shell_config();
    ctx.config.plugins.erase("updater");
    ctx.package.version = *support::SemVer::parse("0.27.1");
    auto p = std::make_unique<up::UpdaterPlugin>();
    plugin_ = p.get();
    host::Builder b;
    b.plugin(std::move(p));
    app_ = std::make_unique<host::headless::HeadlessApp>(std::move(ctx), std::move(b));
    auto check = call("check");
    EXPECT_FALSE(check.ok);
    EXPECT_TRUE(contains(check.value, "not configured")) << check.value;
}

TEST_F(UpdaterRoad, OneOperationAtATimeAndExitCancelsADownload) {
    start_server();
    // The /slow/ path keeps the download running long enough for the checks below.
    write_manifest("0.28.0", base() + "/slow/morvex-0.28.0.tar.gz",
                   signature_of("morvex-0.28.0.tar.gz", key_));
    start_app(base() + "/files/latest.json");
    ASSERT_TRUE(call("check").ok);
    auto download = call_async("download");
    // The download has begun once its file holds bytes.
    auto receiving = [&] {
        for (auto& d : fs::recursive_directory_iterator(dir_ / "tmp"))
            if (d.is_regular_file() && d.file_size() > 0) return true;
        return false;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!receiving() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(receiving());

    // A second command while the download runs is refused and does not wait for it.
    auto second = call("check");
    EXPECT_FALSE(second.ok);
    EXPECT_TRUE(contains(second.value, "another update operation is still running"))
        << second.value;

    app_.reset();  // the application exits while the download runs
    auto answer = download.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(contains(answer.value, "cancelled")) << answer.value;
    // The cancelled download removes its partial file, and nothing is installed.
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
    EXPECT_EQ(installed_version(), "0.27.1");
}
