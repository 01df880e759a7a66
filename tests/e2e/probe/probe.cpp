// A small host program for end-to-end tests of the host layer: the real GTK backend and the
// real page API scripts, with a page of the test's choosing as the application content and a
// custom scheme "morvex-probe" through which that page reports what it observed.
//
//   MORVEX_PROBE_PAGE  HTML file served as /index.html, the files beside it by their names
//   MORVEX_PROBE_OUT   file that receives one line per report (the query text, URL-decoded)
//   MORVEX_PROBE_INCOGNITO=1  the windows are incognito
//
// Its command handler answers `updater_version` from another thread, `updater_state` at once
// and fails `restart_daemon` from another thread, so that the tests see answers that do not
// come from the main thread; `kill_daemon_for_update` navigates the window to the calling
// page's own address. Its "morvex-error" scheme answers only after 20 seconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <thread>
#include <variant>

#include "context/context.hpp"
#include "host/app.hpp"
#include "host/gtk/backend.hpp"
#include "host/log.hpp"

using namespace morvex;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The page as /index.html, and the files beside it (the pages' shared probe.js) by their names.
class PageAssets : public host::Assets {
  public:
    explicit PageAssets(std::filesystem::path page) : page_(std::move(page)) {}
    void setup(host::App&) override {}
    std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override {
        if (path.size() < 2 || path[0] != '/' || path.find('/', 1) != std::string_view::npos)
            return std::nullopt;
        const auto file =
            path == "/index.html" ? page_ : page_.parent_path() / std::string(path.substr(1));
        if (!std::filesystem::is_regular_file(file)) return std::nullopt;
        const std::string text = read_file(file.string());
        return std::vector<std::uint8_t>(text.begin(), text.end());
    }
    std::vector<Entry> iter() const override { return {}; }
    std::vector<host::CspHash> csp_hashes(std::string_view) const override { return {}; }

  private:
    std::filesystem::path page_;
};

std::string url_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out.push_back(
                static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else if (s[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

}  // namespace

int main() {
    const char* page = std::getenv("MORVEX_PROBE_PAGE");
    const char* out = std::getenv("MORVEX_PROBE_OUT");
    if (!page || !out) {
        std::cerr << "MORVEX_PROBE_PAGE and MORVEX_PROBE_OUT must be set\n";
        return 2;
    }
    // The real compiled-in context (configuration, page scripts, icon, access authority), with
    // the test's page as the application content.
    host::AppContext ctx = context::build_app_context(context::EmbeddedAssetTable{});
    ctx.assets = std::make_unique<PageAssets>(page);
    if (const char* incognito = std::getenv("MORVEX_PROBE_INCOGNITO");
        incognito && *incognito == '1')
        for (auto& w : ctx.config.app.windows) w.incognito = true;

    static std::mutex out_mutex;
    std::string out_path = out;
    host::Builder builder;
    builder.register_asynchronous_uri_scheme_protocol(
        "morvex-probe", [out_path](host::AppHandle, const host::SchemeRequest& request,
                                   host::SchemeResponder responder) {
            auto q = request.uri.find('?');
            std::string line = q == std::string::npos ? "" : url_decode(request.uri.substr(q + 1));
            {
                std::lock_guard lock(out_mutex);
                std::ofstream f(out_path, std::ios::app);
                f << line << "\n";
            }
            // Answered from another thread, as the error page's handler may do.
            std::thread([responder = std::move(responder)]() mutable {
                host::SchemeResponse r;
                r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                             {"Access-Control-Allow-Origin", "*"}};
                r.body = {'o', 'k'};
                responder.respond(std::move(r));
            }).detach();
        });
    // The error page's scheme, answered only after a long while: a navigation to it stays
    // provisional meanwhile, and the page that started it keeps running.
    builder.register_asynchronous_uri_scheme_protocol(
        "morvex-error",
        [out_path](host::AppHandle, const host::SchemeRequest&, host::SchemeResponder responder) {
            {
                std::lock_guard lock(out_mutex);
                std::ofstream f(out_path, std::ios::app);
                f << R"({"name":"error-page-requested","value":true})"
                  << "\n";
            }
            std::thread([responder = std::move(responder)]() mutable {
                std::this_thread::sleep_for(std::chrono::seconds(20));
                host::SchemeResponse r;
                r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
                std::string body = "<!doctype html><p>late</p>";
                r.body.assign(body.begin(), body.end());
                responder.respond(std::move(r));
            }).detach();
        });
    // Answers of the application's own commands, made off the main thread as the shell's
    // threads may: `updater_version` later from a thread, `updater_state` at once.
    builder.invoke_handler([out_path](host::Invocation& inv) {
        // A call that names a phase is recorded as "<command>:<phase>", in the order handled.
        if (inv.args.is_object() && inv.args.contains("phase") && inv.args["phase"].is_string()) {
            std::lock_guard lock(out_mutex);
            std::ofstream f(out_path, std::ios::app);
            f << nlohmann::json{{"name", inv.command + ":" + inv.args["phase"].get<std::string>()},
                                {"value", true}}
                     .dump()
              << "\n";
        }
        if (inv.command == "updater_version") {
            std::thread([responder = std::move(inv.responder)]() mutable {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                responder.resolve("0.27.1");
            }).detach();
            return true;
        }
        if (inv.command == "updater_state") {
            inv.responder.resolve(nlohmann::json{{"enabled", true}, {"version", "0.27.1"}});
            return true;
        }
        if (inv.command == "kill_daemon_for_update") {
            // Loads the calling page's own address again, after the answer has gone out.
            auto app = inv.app();
            std::string url = inv.page_url;
            inv.responder.resolve(nullptr);
            app.run_on_main_thread([app, url] {
                if (auto w = app.get_window("main")) w->navigate(url);
            });
            return true;
        }
        if (inv.command == "restart_daemon") {
            std::thread([responder = std::move(inv.responder)]() mutable {
                responder.reject("failed to restart the background service: probe");
            }).detach();
            return true;
        }
        return false;
    });
    // The GTK backend linked in: the probe has no module beside it.
    auto built = builder.build(std::move(ctx), host::gtk::make_backend());
    if (auto* err = std::get_if<std::string>(&built)) {
        std::cerr << "error while running the application: " << *err << std::endl;
        return 101;
    }
    int code = std::get<host::AppHandle>(built).core().run();
    host::log::flush();
    std::fflush(nullptr);
    std::_Exit(code);
}
