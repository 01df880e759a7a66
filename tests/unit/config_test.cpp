/*
 * Pins the generated shell configuration, package descriptor and application context: identity,
 * the frameless main window, security settings, build and bundle settings, and the updater
 * plugin's endpoint and public key. It also checks the version parser's failures, the default
 * icon's pixels, and the thread that builds the context. That thread ends the process with code
 * 101 when the build throws or the thread cannot be started. Death tests use the "threadsafe"
 * style, which re-runs the test binary for each child, so a child's exit and address-space limit
 * never reach the runner.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "shell/run.hpp"

using namespace morvex;

namespace {

// Returns the file's bytes unchanged; a missing file yields an empty string.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Strict standard base64 (with padding); nullopt on any other character or length.
std::optional<std::string> base64_decode(const std::string& in) {
    // A character's index in this alphabet is its 6-bit value.
    static const std::string kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Only whole 4-character groups are accepted, so a 3-character input fails at once and an
    // empty input decodes to an empty string.
    if (in.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 4) {
        std::uint32_t v = 0;
        int pad = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            char c = in[i + k];
            // '=' counts as padding only in the last group and only at positions 2 or 3; it shifts
            // in six zero bits so the output bytes stay aligned.
            if (c == '=' && i + 4 == in.size() && k >= 2) {
                ++pad;
                v <<= 6;
                continue;
            }
            auto pos = kAlphabet.find(c);
            // A real character after padding, e.g. "ab=c", is rejected because pad is already
            // non-zero.
            if (pos == std::string::npos || pad) return std::nullopt;
            v = (v << 6) | static_cast<std::uint32_t>(pos);
        }
        // Four 6-bit values fill 24 bits, split high to low into three bytes; one '=' keeps two of
        // them and "==" keeps one.
        out.push_back(static_cast<char>((v >> 16) & 0xff));
        if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
        if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
    }
    return out;
}

}  // namespace

TEST(ShellConfig, Identity) {
    auto c = context::build_shell_config();
    EXPECT_FALSE(c.schema);
    EXPECT_EQ(c.product_name, "Morvex");
    EXPECT_FALSE(c.main_binary_name);
    EXPECT_EQ(c.version, "0.27.1");
    EXPECT_EQ(c.identifier, "com.morvex.desktop");
}

TEST(ShellConfig, TheOneFramelessMainWindow) {
    auto c = context::build_shell_config();
    ASSERT_EQ(c.app.windows.size(), 1u);
    const auto& w = c.app.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Morvex");
    EXPECT_EQ(w.width, 1320.0);
    EXPECT_EQ(w.height, 880.0);
    EXPECT_EQ(w.min_width, 900.0);
    EXPECT_EQ(w.min_height, 600.0);
    EXPECT_FALSE(w.max_width);
    EXPECT_FALSE(w.max_height);
    // No decorations makes the main window frameless.
    EXPECT_FALSE(w.decorations);
    // Made at start-up, opened at its size and maximized later by the shell.
    EXPECT_TRUE(w.create);
    EXPECT_FALSE(w.maximized);
    EXPECT_FALSE(w.fullscreen);
    EXPECT_FALSE(w.center);
    EXPECT_TRUE(w.visible);
    EXPECT_TRUE(w.resizable);
    EXPECT_TRUE(w.closable);
    EXPECT_TRUE(w.focus);
    EXPECT_TRUE(w.drag_drop_enabled);
    EXPECT_FALSE(w.transparent);
    EXPECT_FALSE(w.always_on_top);
    EXPECT_FALSE(w.use_https_scheme);
    EXPECT_FALSE(w.incognito);
    EXPECT_FALSE(w.javascript_disabled);
    EXPECT_FALSE(w.x);
    EXPECT_FALSE(w.y);
    EXPECT_FALSE(w.user_agent);
    EXPECT_FALSE(w.data_directory);
}

TEST(ShellConfig, SecurityAndPageApi) {
    auto c = context::build_shell_config();
    const auto& s = c.app.security;
    EXPECT_FALSE(s.csp);
    EXPECT_FALSE(s.dev_csp);
    EXPECT_FALSE(s.freeze_prototype);
    EXPECT_FALSE(s.dangerous_disable_asset_csp_modification);
    EXPECT_FALSE(s.asset_protocol_enabled);
    EXPECT_TRUE(s.asset_protocol_scope.empty());
    // Every security switch is off or empty; the pattern is Brownfield and no capabilities are
    // listed in the config.
    EXPECT_EQ(s.pattern, host::SecurityPattern::Brownfield);
    EXPECT_TRUE(s.capabilities.empty());
    EXPECT_FALSE(s.headers);
    EXPECT_FALSE(c.app.tray_icon);
    EXPECT_FALSE(c.app.macos_private_api);
    EXPECT_TRUE(c.app.with_global_page_api);
    EXPECT_FALSE(c.app.enable_gtk_app_id);
}

TEST(ShellConfig, BuildAndBundle) {
    auto c = context::build_shell_config();
    EXPECT_EQ(c.build.frontend_dist, "ui");
    EXPECT_FALSE(c.build.dev_url);
    EXPECT_FALSE(c.build.runner);
    EXPECT_FALSE(c.build.features);
    EXPECT_TRUE(c.build.additional_watch_folders.empty());

    EXPECT_TRUE(c.bundle.active);
    EXPECT_EQ(c.bundle.targets, "all");
    // Icons and the external binary are compared as ordered lists, so their order matters as well
    // as their contents.
    EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                        "icons/128x128@2x.png", "icons/icon.icns",
                                                        "icons/icon.ico"}));
    EXPECT_EQ(c.bundle.external_bin, (std::vector<std::string>{"binaries/morvex-node"}));
    // A mode that names no runtime folder, so no runtime-folder variable is ever set.
    EXPECT_EQ(c.bundle.windows.runtime_install_mode,
              host::RuntimeInstallMode::DownloadBootstrapper);
    EXPECT_TRUE(c.bundle.windows.runtime_install_silent);
    EXPECT_FALSE(c.bundle.windows.fixed_runtime_path);
    EXPECT_FALSE(c.bundle.windows.timestamp_rfc3161);
    EXPECT_TRUE(c.bundle.windows.allow_downgrades);
    EXPECT_FALSE(c.bundle.windows.certificate_thumbprint);
    EXPECT_FALSE(c.bundle.publisher);
}

TEST(ShellConfig, UpdaterSettings) {
    auto c = context::build_shell_config();
    // The updater is the only plugin; its keys are checked in their stored order.
    ASSERT_EQ(c.plugins.size(), 1u);
    ASSERT_EQ(c.plugins.count("updater"), 1u);
    const auto& u = c.plugins.at("updater");
    ASSERT_TRUE(u.is_object());
    std::vector<std::string> keys;
    for (auto it = u.begin(); it != u.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));

    ASSERT_TRUE(u["endpoints"].is_array());
    ASSERT_EQ(u["endpoints"].size(), 1u);
    const std::string endpoint = u["endpoints"][0].get<std::string>();
    EXPECT_EQ(endpoint.rfind("https://", 0), 0u) << endpoint;
    const std::string suffix = "/latest.json";
    // This keeps the substr start position inside the string for the suffix check below.
    ASSERT_GT(endpoint.size(), suffix.size());
    EXPECT_EQ(endpoint.substr(endpoint.size() - suffix.size()), suffix);
    EXPECT_EQ(endpoint.find_first_of("?# "), std::string::npos);

    EXPECT_EQ(u["windows"], nlohmann::ordered_json({{"installMode", "passive"}}));

    // The key is the base64 text of a minisign public-key file: a comment line and the key line,
    // whose 42 bytes are the "Ed" signature algorithm, an 8-byte key id and a 32-byte key.
    const std::string pubkey = u["pubkey"].get<std::string>();
    // 152 base64 characters are 38 groups, decoding to at most 114 bytes.
    EXPECT_EQ(pubkey.size(), 152u);
    auto file = base64_decode(pubkey);
    ASSERT_TRUE(file) << pubkey;
    EXPECT_EQ(file->rfind("untrusted comment: ", 0), 0u) << *file;
    auto nl = file->find('\n');
    ASSERT_NE(nl, std::string::npos);
    // The key line is whatever follows the first newline, with one trailing newline removed before
    // it is decoded.
    std::string key_line = file->substr(nl + 1);
    if (!key_line.empty() && key_line.back() == '\n') key_line.pop_back();
    auto key = base64_decode(key_line);
    ASSERT_TRUE(key) << key_line;
    ASSERT_EQ(key->size(), 42u);
    EXPECT_EQ(key->substr(0, 2), "Ed");
}

TEST(PackageDescriptor, Values) {
    // The version text is parsed into major, minor and patch parts, with empty pre-release and
    // build parts.
    auto p = context::build_package_descriptor(context::kPackageVersionText);
    EXPECT_EQ(p.name, "Morvex");
    EXPECT_EQ(p.version.major, 0u);
    EXPECT_EQ(p.version.minor, 27u);
    EXPECT_EQ(p.version.patch, 1u);
    EXPECT_TRUE(p.version.pre.empty());
    EXPECT_TRUE(p.version.build.empty());
    EXPECT_EQ(p.version.to_string(), "0.27.1");
    EXPECT_EQ(p.authors, "Morvex");
    EXPECT_EQ(p.module_name, "Morvex");
    EXPECT_EQ(p.description.size(), 28u);
    EXPECT_NE(p.description.find("Morvex"), std::string_view::npos);
    // The description is 28 characters on a single line and mentions the product name.
    EXPECT_EQ(p.description.find('\n'), std::string_view::npos);
}

TEST(PackageDescriptor, AnUnparsableVersionThrows) {
    // Each text must fail to parse: a missing patch part, an empty string, a leading 'v', or a
    // part with a leading zero.
    for (const char* text : {"0.27", "", "v0.27.1", "0.27.01"})
        EXPECT_THROW(context::build_package_descriptor(text), std::invalid_argument) << text;
}

TEST(AppContext, HoldsEveryPart) {
    auto ctx = context::build_app_context(context::EmbeddedAssetTable{});
    EXPECT_EQ(ctx.config.identifier, "com.morvex.desktop");
    EXPECT_EQ(ctx.package.version.to_string(), "0.27.1");
    EXPECT_FALSE(ctx.pinned_buffer);
    ASSERT_TRUE(ctx.default_window_icon);
    EXPECT_EQ(ctx.default_window_icon->width, 256u);
    EXPECT_EQ(ctx.default_window_icon->height, 256u);
    // 262144 bytes is 256 × 256 pixels × 4 RGBA bytes.
    EXPECT_EQ(ctx.default_window_icon->rgba.size(), 262144u);
    ASSERT_TRUE(ctx.assets);

    // The five page scripts, core first, each the text of its file.
    ASSERT_TRUE(ctx.global_api_scripts);
    const auto& scripts = ctx.global_api_scripts->scripts;
    const char* files[] = {"core.js", "log.js", "opener.js", "shell.js", "updater.js"};
    ASSERT_EQ(scripts.size(), std::size(files));
    // The scripts must match the files under pages/api exactly, in the listed order.
    for (std::size_t i = 0; i < scripts.size(); ++i)
        EXPECT_EQ(scripts[i],
                  read_file(std::filesystem::path(MORVEX_SOURCE_DIR) / "pages/api" / files[i]))
            << files[i];
}

TEST(DefaultWindowIcon, IsTheLogoAt256) {
    auto icon = context::default_window_icon();
    ASSERT_EQ(icon.width, 256u);
    ASSERT_EQ(icon.height, 256u);
    ASSERT_EQ(icon.rgba.size(), 256u * 256u * 4u);
    // Returns a pointer to a pixel's four RGBA bytes in rows 256 wide, e.g. (128, 42) starts at
    // (42 × 256 + 128) × 4 = 43520.
    auto pixel = [&](int x, int y) {
        return &icon.rgba[(static_cast<std::size_t>(y) * 256 + x) * 4];
    };
    // Rounded tile: the corners are transparent, the middle of the tile is opaque.
    EXPECT_EQ(pixel(0, 0)[3], 0);
    EXPECT_EQ(pixel(255, 255)[3], 0);
    EXPECT_EQ(pixel(128, 128)[3], 255);
    // The top node (16, 5.2) is light blue #7dd3fc.
    const auto* top = pixel(128, 42);
    EXPECT_EQ(top[3], 255);
    // Each colour channel may differ from the target by up to 8.
    EXPECT_NEAR(top[0], 0x7d, 8);
    EXPECT_NEAR(top[1], 0xd3, 8);
    EXPECT_NEAR(top[2], 0xfc, 8);
}

TEST(ContextThread, BuildsTheContext) {
    // build_context_on_thread returns the finished context when the build succeeds.
    auto ctx = shell::build_context_on_thread(context::EmbeddedAssetTable{});
    EXPECT_EQ(ctx.package.version.to_string(), "0.27.1");
    EXPECT_TRUE(ctx.assets);
    EXPECT_TRUE(ctx.global_api_scripts);
}

TEST(ContextThreadDeathTest, AFailedBuildEndsWith101AndTheFixedMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A version text of "0.27" makes the build throw; the thread must then print only this fixed
    // line and exit with 101.
    EXPECT_EXIT(shell::build_context_on_thread(context::EmbeddedAssetTable{}, "0.27"),
                testing::ExitedWithCode(101),
                "^the generated application context failed during creation\n$");
}

#if !defined(__SANITIZE_ADDRESS__)
namespace {

// Caps the address space a little above what the process already uses, so that the context
// thread's 8 MiB stack cannot be mapped.
void leave_no_room_for_a_thread_stack() {
    // VmSize is given in kB; stoull skips the leading spaces and stops at " kB".
    std::ifstream status("/proc/self/status");
    std::string line;
    unsigned long long vm_kib = 0;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoull(line.substr(7));
    rlimit limit{};
    // Soft and hard limits are both set to the current size plus 2048 KiB, which is less than the
    // 8 MiB the context thread's stack needs.
    limit.rlim_cur = limit.rlim_max = (vm_kib + 2048) * 1024;
    setrlimit(RLIMIT_AS, &limit);
}

}  // namespace
#endif

TEST(ContextThreadDeathTest, AThreadThatCannotBeCreatedEndsWith101) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtime needs address space of its own to start a thread";
#else
    // The limit is applied inside the child, so the runner keeps its address space; the message
    // must carry the OS error text and number.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            leave_no_room_for_a_thread_stack();
            shell::build_context_on_thread(context::EmbeddedAssetTable{});
        },
        testing::ExitedWithCode(101),
        "^unable to create thread with 8MiB stack: .+ \\(os error [0-9]+\\)\n$");
#endif
}
