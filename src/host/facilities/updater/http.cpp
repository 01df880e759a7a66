/*
 * Downloads one https address with libcurl and streams each received chunk to the caller's
 * on_data. A Transfer shared by both callbacks carries the size limit, the progress and the cancel
 * flag. fetch sets up the handle and runs the transfer on the calling thread. It turns a failure
 * into one text: a reason a callback stored comes first, then curl's error buffer or the
 * description of its code. fetch_text is fetch with on_data appending to a string.
 */
#include "host/facilities/updater/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "host/facilities/updater/manifest.hpp"

namespace morvex::host::updater {
namespace {

// If curl_global_init fails, ok stays false for the rest of the process: call_once does not run
// again after a lambda that returned normally.
bool curl_ready() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ok;
}

// Lives on fetch's stack for one transfer; both callbacks reach it through their user pointer.
struct Transfer {
    const FetchOptions* options = nullptr;
    CURL* curl = nullptr;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    // Set on the first write call whether or not a length was announced; total stays empty when
    // none was.
    bool total_known = false;
    std::optional<std::string> error;  // set by a callback that aborted
};

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // The announced length is read once, on the first chunk. With max_bytes 1000 and a length of
    // 5000, returning 0 makes curl abort before any byte reaches on_data.
    if (!t->total_known) {
        t->total_known = true;
        curl_off_t len = -1;
        if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK &&
            len >= 0)
            t->total = static_cast<std::uint64_t>(len);
        if (t->options->max_bytes && t->total && *t->total > t->options->max_bytes) {
            t->error =
                "the answer is larger than " + std::to_string(t->options->max_bytes) + " bytes";
            return 0;
        }
    }
    // Counting also covers answers with no announced length. With max_bytes 1000 and chunks of 600
    // and 600, the second chunk crosses the limit and never reaches on_data. A max_bytes of 0
    // means no limit.
    t->received += n;
    if (t->options->max_bytes && t->received > t->options->max_bytes) {
        t->error = "the answer is larger than " + std::to_string(t->options->max_bytes) + " bytes";
        return 0;
    }
    if (t->options->on_data && !t->options->on_data(std::string_view(data, n))) {
        if (!t->error) t->error = "the download could not be stored";
        return 0;
    }
    if (t->options->on_progress) t->options->on_progress(t->received, t->total);
    return n;
}

// curl calls this only because NOPROGRESS is 0. A nonzero return aborts the transfer, and the
// stored reason then takes the place of curl's text.
int on_xferinfo(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->options->cancel && t->options->cancel->load()) {
        t->error = "the download was cancelled";
        return 1;
    }
    return 0;
}

}  // namespace

std::optional<std::string> fetch(const std::string& url, const FetchOptions& options) {
    const std::string where = "failed to fetch " + url + ": ";
    // Checked here too, so that the refusal is clear and no connection is made.
    if (!is_https_url(url)) return where + "only https addresses are allowed";
    if (!curl_ready()) return where + "the HTTP library could not be initialized";
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return where + "the HTTP library could not be initialized";
    CURL* c = curl.get();
    Transfer t;
    t.options = &options;
    t.curl = c;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
    // An HTTP status of 400 or above fails the transfer, so an error page is never delivered as
    // the body.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    // Keeps curl from using signals for its timeouts, which a transfer on a thread other than the
    // main one needs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    // A stalled server must not hold the update forever.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Under 1 byte per second for 60 seconds ends the transfer.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Morvex updater");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_xferinfo);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) {
        // When no chunk arrived at all, on_progress still gets one call, (0, 0), so a caller sees
        // an empty download end.
        if (!t.total_known && options.on_progress) options.on_progress(0, 0);
        return std::nullopt;
    }
    // A callback's own reason wins, since curl's text would only say that a write or a callback
    // aborted.
    if (t.error) return where + *t.error;
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    switch (rc) {
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
            return where + "the server's certificate was refused (" + detail + ")";
        case CURLE_SSL_CONNECT_ERROR:
            return where + "the secure connection failed (" + detail + ")";
        case CURLE_UNSUPPORTED_PROTOCOL:
            return where + "only https addresses are allowed (" + detail + ")";
        case CURLE_PARTIAL_FILE:
            return where + "the download was interrupted (" + detail + ")";
        default:
            return where + detail;
    }
}

std::optional<std::string> fetch_text(const std::string& url, const FetchOptions& options,
                                      std::string& body) {
    FetchOptions o = options;
    // body is appended to, never cleared, and keeps whatever arrived before a failure. Any on_data
    // in options is replaced here.
    o.on_data = [&body](std::string_view chunk) {
        body.append(chunk);
        return true;
    };
    return fetch(url, o);
}

}  // namespace morvex::host::updater
