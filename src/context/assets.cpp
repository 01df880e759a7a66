/*
 * Serves the splash page from a one-entry table that maps /index.html to the page's compressed
 * bytes. get finds the path by linear search and decompresses the stored bytes on every call, so
 * each caller receives a fresh vector. iter hands back the stored entries, still compressed. A
 * build with MORVEX_WITHOUT_BROTLI copies the bytes unchanged instead. setup does nothing, and
 * csp_hashes returns the global list for any path.
 */
#ifndef MORVEX_WITHOUT_BROTLI
#include <brotli/decode.h>
#endif

#include <stdexcept>

#include "context/context.hpp"

// The splash page, Brotli-compressed at build time.
extern const unsigned char morvex_splash_index_br[];
extern const std::size_t morvex_splash_index_br_size;

namespace morvex::context {

namespace {

constexpr std::string_view kIndexPath = "/index.html";

#ifdef MORVEX_WITHOUT_BROTLI
// This build stores its assets uncompressed.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> in) {
    return std::vector<std::uint8_t>(in.begin(), in.end());
}
#else
// Decompresses a whole Brotli stream; nullopt when the stream is damaged or incomplete.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> in) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    // A decoder that cannot be created is reported as an allocation failure.
    if (!state) throw std::bad_alloc();
    std::vector<std::uint8_t> out;
    std::uint8_t chunk[16384];
    const std::uint8_t* next_in = in.data();
    std::size_t avail_in = in.size();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // The decoder gets the whole input at once, so each pass only needs more room. The loop drains
    // 16 KiB at a time: a 40000-byte page takes passes of 16384, 16384 and 7232 bytes.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t* next_out = chunk;
        std::size_t avail_out = sizeof chunk;
        result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                               nullptr);
        // The bytes from chunk up to next_out are the ones written in this pass.
        out.insert(out.end(), chunk, next_out);
    }
    BrotliDecoderDestroyInstance(state);
    // Any other result, such as a stream that stops early or a decoding error, gives nullopt. The
    // decoder is freed first on both paths.
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}
#endif

}  // namespace

EmbeddedAssetTable::EmbeddedAssetTable()
    : entries_{{kIndexPath, std::span<const std::uint8_t>(morvex_splash_index_br,
                                                          morvex_splash_index_br_size)}} {}

void EmbeddedAssetTable::setup(host::App& app) {
    (void)app;
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssetTable::get(std::string_view path) const {
    // An unknown path and a damaged stream both give nullopt, so a caller cannot tell them apart.
    for (const auto& e : entries_)
        if (e.path == path) return brotli_decompress(e.stored);
    return std::nullopt;
}

std::vector<host::Assets::Entry> EmbeddedAssetTable::iter() const {
    return entries_;
}

std::vector<host::CspHash> EmbeddedAssetTable::csp_hashes(std::string_view html_path) const {
    (void)html_path;
    // No page carries hashes of its own; the global list is empty as well.
    return global_hashes_;
}

}  // namespace morvex::context
