/*
 * Pins the embedded asset table, which holds a single compressed entry, "/index.html". Looking up
 * exactly that path decompresses the splash page from the source tree into a new buffer; any other
 * path gives nothing. The table carries no CSP hashes and still serves the page after being moved
 * into the app context.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "context/context.hpp"

using namespace morvex;

namespace {

// Reads the splash page as raw bytes; a missing file gives an empty vector, which callers assert
// against.
std::vector<std::uint8_t> splash_page_bytes() {
    std::ifstream f(std::filesystem::path(MORVEX_SOURCE_DIR) / "pages/splash/index.html",
                    std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string s = ss.str();
    return {s.begin(), s.end()};
}

}  // namespace

TEST(EmbeddedAssetTable, IndexDecompressesToTheSplashPage) {
    const auto page = splash_page_bytes();
    ASSERT_FALSE(page.empty());
    context::EmbeddedAssetTable table;
    auto first = table.get("/index.html");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), page.size());
    EXPECT_EQ(*first, page);

    // Each look-up decompresses into a buffer of its own.
    auto second = table.get("/index.html");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, page);
    // Distinct data pointers show the two results do not share storage.
    EXPECT_NE(first->data(), second->data());
}

TEST(EmbeddedAssetTable, OtherPathsGiveNothing) {
    context::EmbeddedAssetTable table;
    const char* paths[] = {"index.html",
                           "/",
                           "",
                           "/index.htm",
                           "/INDEX.HTML",
                           "/index.html/",
                           "//index.html",
                           "/index.html?x=1",
                           "/ui/index.html",
                           "/favicon.ico",
                           "/index.html\n"};
    // Lookup is an exact match: case, slashes, a query or a trailing newline are never normalised
    // away.
    for (const char* p : paths) EXPECT_FALSE(table.get(p)) << "'" << p << "'";
    // The explicit length of 12 keeps the trailing NUL, which a plain char* argument would drop,
    // so this checks that the comparison uses the full length.
    std::string with_nul("/index.html\0", 12);
    EXPECT_FALSE(table.get(with_nul));
}

TEST(EmbeddedAssetTable, IteratesItsOneCompressedEntry) {
    context::EmbeddedAssetTable table;
    auto entries = table.iter();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, "/index.html");
    const auto page = splash_page_bytes();
    // The stored form is the compressed one.
    EXPECT_LT(entries[0].stored.size(), page.size());
    EXPECT_NE(std::vector<std::uint8_t>(entries[0].stored.begin(), entries[0].stored.end()), page);
}

TEST(EmbeddedAssetTable, CarriesNoContentSecurityHashes) {
    context::EmbeddedAssetTable table;
    EXPECT_TRUE(table.csp_hashes("/index.html").empty());
    EXPECT_TRUE(table.csp_hashes("/other.html").empty());
}

TEST(EmbeddedAssetTable, SurvivesTheMoveIntoTheContext) {
    // The table is passed by value into the context, and the context's copy must still decompress
    // the page.
    auto ctx = context::build_app_context(context::EmbeddedAssetTable{});
    ASSERT_TRUE(ctx.assets);
    auto page = ctx.assets->get("/index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(*page, splash_page_bytes());
}
