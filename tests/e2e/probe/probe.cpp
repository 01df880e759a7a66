// A small host program for end-to-end tests of the host layer: the real GTK backend and the
// real page API scripts, with a page of the test's choosing as the application content and a
// custom scheme "morvex-probe" through which that page reports what it observed.
//
//   MORVEX_PROBE_PAGE  HTML file served as /index.html
//   MORVEX_PROBE_OUT   file that receives one line per report (the query text, URL-decoded)
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <thread>

#include "context/context.hpp"
#include "host/app.hpp"

using namespace morvex;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PageAssets : public host::Assets {
  public:
    explicit PageAssets(std::string page) : page_(std::move(page)) {}
    void setup(host::App&) override {}
    std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override {
        if (path != "/index.html") return std::nullopt;
        return std::vector<std::uint8_t>(page_.begin(), page_.end());
    }
    std::vector<Entry> iter() const override { return {}; }
    std::vector<host::CspHash> csp_hashes(std::string_view) const override { return {}; }

  private:
    std::string page_;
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
    static std::vector<std::string> scripts;
    for (const char* name : {"core", "log", "opener", "shell", "updater"})
        scripts.push_back(read_file(std::string(MORVEX_SOURCE_DIR) + "/pages/api/" + name + ".js"));

    host::AppContext ctx;
    ctx.config = context::build_shell_config();
    ctx.package.name = "Morvex";
    ctx.package.version = *support::SemVer::parse("0.27.1");
    ctx.assets = std::make_unique<PageAssets>(read_file(page));
    host::GlobalApiScripts table;
    for (auto& s : scripts) table.scripts.emplace_back(s);
    ctx.global_api_scripts = table;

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
    std::string err = builder.run(std::move(ctx));
    std::cerr << "error while running the application: " << err << std::endl;
    return 101;
}
