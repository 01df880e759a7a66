// HTTPS downloads for the updater (libcurl): https only, certificate and host-name checks
// always on.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace morvex::host::updater {

struct FetchOptions {
    // A CA bundle trusted instead of the system's (the integration tests' own CA).
    std::optional<std::filesystem::path> ca_file;
    // Larger bodies are refused; 0: no limit.
    std::uint64_t max_bytes = 0;
    // Each piece of the body as it arrives; false aborts the transfer.
    std::function<bool(std::string_view chunk)> on_data;
    // Bytes received so far and the announced total, when the server gave one.
    std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> on_progress;
    // Set from another thread to abort the transfer.
    const std::atomic<bool>* cancel = nullptr;
};

// Fetches `url`; nothing on success, else an error text that names the address and the cause.
std::optional<std::string> fetch(const std::string& url, const FetchOptions& options);

// Fetches a small document into memory.
std::optional<std::string> fetch_text(const std::string& url, const FetchOptions& options,
                                      std::string& body);

}  // namespace morvex::host::updater
