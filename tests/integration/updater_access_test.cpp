// The link opener and the updater as the program assembles them: the compiled-in context and
// access table in front, the program's own facility list, the shipped updater settings.
#include <gtest/gtest.h>

#include "context/context.hpp"
#include "fixtures/updater/support.hpp"
#include "host/facilities/opener/opener.hpp"
#include "host/facilities/updater/updater.hpp"
#include "host/headless/headless.hpp"
#include "shell/hooks.hpp"

using namespace morvex;
using namespace morvex::test_updater;
using nlohmann::json;

namespace {

// The program's opener and updater as it creates them; the single-instance facility is left
// out, since its lock is shared with every other Morvex of this user.
std::unique_ptr<host::headless::HeadlessApp> program_app() {
    host::Builder b;
    b.plugin(std::make_unique<host::opener::OpenerPlugin>());
    b.plugin(std::make_unique<host::updater::UpdaterPlugin>());
    return std::make_unique<host::headless::HeadlessApp>(
        context::build_app_context(context::EmbeddedAssetTable()), std::move(b));
}

}  // namespace

TEST(FacilitiesAsAssembled, SingleInstanceThenOpenerThenUpdater) {
    host::Builder b;
    shell::add_facilities(b);
    std::vector<std::string> names;
    for (auto& p : b.plugins()) names.push_back(p->name());
    EXPECT_EQ(names, (std::vector<std::string>{"single-instance", "opener", "updater"}));
}

TEST(FacilitiesAsAssembled, ShippedUpdaterSettingsCarryTheProjectKey) {
    auto config = context::build_shell_config();
    const auto& u = config.plugins.at("updater");
    EXPECT_EQ(u.at("pubkey"),
              base64(read_file(fs::path(MORVEX_SOURCE_DIR) / "packaging" / "updater.pub")));
}

TEST(FacilitiesAsAssembled, PageCallsPassTheAccessTableAndMeetTheFacility) {
    auto app = program_app();
    const std::string service = "http://localhost:41900/";
    struct Case {
        std::string page, key;
        json args;
        std::string answer;
    } cases[] = {
        // Granted without an address scope: the opener refuses every address.
        {service,
         "plugin:opener|open_url",
         {{"url", "https://example.org/"}},
         "Not allowed to open url https://example.org/"},
        {"http://127.0.0.1:5000/x",
         "plugin:opener|open_url",
         {{"url", "mailto:a@example.org"}},
         "Not allowed to open url mailto:a@example.org"},
        {service,
         "plugin:opener|open_url",
         {{"url", "https://example.org/"}, {"with", "firefox"}},
         "Not allowed to open url https://example.org/ with firefox"},
        {service,
         "plugin:opener|open_path",
         {{"path", "/etc"}},
         "Command plugin:opener|open_path not allowed by ACL"},
        {service,
         "plugin:opener|reveal_item_in_dir",
         {{"path", "/etc"}},
         "Command plugin:opener|reveal_item_in_dir not allowed by ACL"},
        // The shipped settings are usable; nothing was checked yet, so there is nothing to get.
        {service, "plugin:updater|download", json::object(),
         "no update to download: check found no newer version"},
        {service, "plugin:updater|install", json::object(),
         "no verified update package to install: download it first"},
        {"https://example.org/", "plugin:updater|install", json::object(),
         "Command plugin:updater|install not allowed by ACL"},
    };
    for (const auto& c : cases) {
        auto a = app->invoke(c.key, c.page, "main", c.args);
        EXPECT_FALSE(a.ok) << c.key;
        EXPECT_EQ(a.value, c.answer) << c.key << " from " << c.page;
    }
}
