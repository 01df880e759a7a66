// The baseline: the least a WebKitGTK program needs to show the splash page in a frameless
// 1320x880 window, with the same web settings as morvex (website data and cookies kept in
// folders of its own, no hardware acceleration, page served from a custom scheme). Prints
// "load-finished <ms>" measured from MORVEX_BENCH_T0_NS (CLOCK_MONOTONIC at spawn) when the first
// load finishes.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Holds the whole page file, read once in main and served for every request.
std::string g_page;

// Uses CLOCK_MONOTONIC, the clock the parent used for MORVEX_BENCH_T0_NS, so the two values can be
// subtracted.
long long now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Answers every bench: address with the same page, whatever its path. The stream owns a g_strdup
// copy that g_free releases, and the unref drops only this function's reference.
void serve(WebKitURISchemeRequest* request, gpointer) {
    auto* stream = g_memory_input_stream_new_from_data(g_strdup(g_page.c_str()),
                                                       static_cast<gssize>(g_page.size()), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_page.size()),
                                     "text/html; charset=utf-8");
    g_object_unref(stream);
}

// Only the first finished load counts, and `done` ignores later ones. With t0 = 1000000000 and now
// = 1250500000, the output is "load-finished 250.5". If the variable is unset, nothing is printed.
void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    static bool done = false;
    if (event != WEBKIT_LOAD_FINISHED || done) return;
    done = true;
    const char* t0 = std::getenv("MORVEX_BENCH_T0_NS");
    if (t0) std::printf("load-finished %.1f\n", (now_ns() - std::atoll(t0)) / 1e6);
    // Standard output may be fully buffered when it goes to a file, so the line is flushed
    // immediately.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <page.html>\n", argv[0]);
        return 2;
    }
    // A file that cannot be opened leaves the page empty, with no error.
    std::ifstream in(argv[1], std::ios::binary);
    g_page.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "cannot open display\n");
        return 1;
    }
    const char* data = std::getenv("XDG_DATA_HOME");
    const char* cache = std::getenv("XDG_CACHE_HOME");
    // Both folders are required, because the website data and cache go into subfolders of their
    // own.
    if (!data || !cache) {
        std::fprintf(stderr, "XDG_DATA_HOME and XDG_CACHE_HOME must be set\n");
        return 2;
    }
    const std::string data_dir = std::string(data) + "/morvex-bench-min-window";
    auto* manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory",
        (std::string(cache) + "/morvex-bench-min-window").c_str(), nullptr);
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(manager),
        (data_dir + "/cookies.sqlite").c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    auto* context = webkit_web_context_new_with_website_data_manager(manager);
    // The scheme is registered on the context before the view loads from it.
    webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
    auto* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    auto* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Baseline");
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), 1320, 880);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
    webkit_web_view_load_uri(view, "bench://page/index.html");
    gtk_widget_show_all(window);
    // Nothing quits after the load, so the program runs until its window is destroyed or it is
    // killed.
    gtk_main();
    return 0;
}
