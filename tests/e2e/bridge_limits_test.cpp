// The bridge's limits in a real WebKitGTK page: calls and listeners beyond them are refused with
// a clear error, a program told to end during a large call ends at once, and the texts a page
// gets back stay whole whatever bytes its keys and arguments hold.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/e2e.hpp"

using namespace morvex::e2e;
using nlohmann::json;

namespace {

// The reports of the probe page, by name; a name reported again keeps its last value.
std::map<std::string, json> reports(const std::filesystem::path& file) {
    std::map<std::string, json> out;
    for (const auto& line : lines_of(file)) {
        auto j = json::parse(line, nullptr, false);
        if (j.is_object() && j.contains("name")) out[j["name"].get<std::string>()] = j["value"];
    }
    return out;
}

struct Probe {
    explicit Probe(const char* page)
        : dir(artefact_dir(home, page)),
          out(dir / "reports.txt"),
          env(program_env(home, x.display())) {
        env["MORVEX_PROBE_PAGE"] = std::string(MORVEX_E2E_PAGES) + "/" + page;
        env["MORVEX_PROBE_OUT"] = out.string();
        process = std::make_unique<Process>(std::vector<std::string>{MORVEX_E2E_PROBE}, env,
                                            dir / "out.txt", dir / "err.txt");
    }
    bool reported(const char* name, std::chrono::milliseconds timeout) const {
        return wait_until([&] { return reports(out).count(name) > 0; }, timeout);
    }
    std::string err() const { return read_text(dir / "err.txt") + read_text(out); }

    TempHome home;
    Xvfb x;
    const std::filesystem::path dir;
    const std::filesystem::path out;
    Env env;
    std::unique_ptr<Process> process;
};

json refused(const std::string& text) {
    return json{{"ok", false}, {"value", text}};
}
json answered(json value) {
    return json{{"ok", true}, {"value", std::move(value)}};
}

TEST(BridgeLimits, CallsAndListenersBeyondTheLimitsAreRefusedWithAClearError) {
    Probe probe("limits.html");
    ASSERT_TRUE(probe.reported("done", 240s)) << probe.err();
    auto r = reports(probe.out);

    EXPECT_EQ(r["at-limit"], (json{{"ok", true}, {"length", 4194270}}));
    EXPECT_EQ(r["over-limit"], refused("the call is too large: 4194305 characters of JSON "
                                       "text, at most 4194304 are accepted"));
    EXPECT_EQ(r["far-over-limit"], refused("the call is too large: 20971565 characters of JSON "
                                           "text, at most 4194304 are accepted"));

    EXPECT_EQ(r["listeners"], 10000);
    EXPECT_EQ(r["listener-over-limit"],
              refused("too many event listeners: a page may have at most 10000"));
    EXPECT_EQ(r["delivered"], 10000);
    EXPECT_EQ(r["listener-after-unlisten"], true);
}

TEST(BridgeLimits, TextsStayWholeForAnyKeyOrArgumentText) {
    Probe probe("texts.html");
    ASSERT_TRUE(probe.reported("done", 120s)) << probe.err();
    auto text = reports(probe.out)["text"];

    using namespace std::string_literals;
    const std::string fffd = "\xEF\xBF\xBD";
    // What a page cannot send as UTF-8 (a lone UTF-16 surrogate) arrives as U+FFFD, as in the
    // text a page sends with fetch; a NUL stays where it was.
    struct Case {
        const char* name;
        json expected;
    } cases[] = {
        {"nul-key", refused("Command plugin:window|is_maximized\0x not allowed by ACL"s)},
        {"lone-high-key", refused("Command plugin:app|version" + fffd + " not allowed by ACL")},
        {"lone-low-key", refused("Command " + fffd + "plugin:app|version not allowed by ACL")},
        {"join-lone-high", answered("a" + fffd + "b")},
        {"join-lone-low", answered("a" + fffd + "b")},
        {"join-reversed-pair", answered(fffd + fffd)},
        {"join-high-at-end", answered("a" + fffd)},
        {"join-pair", answered("\xF0\x9F\x98\x80")},
        {"join-nul", answered("a\0b"s)},
        {"join-escaped-backslash", answered("\\ud800")},
        {"nul-in-error", refused("invalid args `target` for command `emit_to`: unknown target "
                                 "kind `x\0y`"s)},
        {"emit", json{{"ok", true}}},
        {"emitted", json::array({json{{"s", fffd + "\0"s}}})},
    };
    for (const auto& c : cases) EXPECT_EQ(text[c.name], c.expected) << c.name;
}

// The processor time the main thread of a process has used.
std::chrono::milliseconds main_thread_time(pid_t pid) {
    const std::string stat =
        read_text("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
    // The fields after the command name, which ends with the last ')': utime and stime are the
    // 12th and 13th of them.
    std::istringstream in(stat.substr(stat.rfind(')') + 1));
    std::string field;
    long long ticks = 0;
    for (int i = 1; i <= 13 && in >> field; ++i)
        if (i >= 12) ticks += std::stoll(field);
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

TEST(BridgeLimits, ATerminationRequestOrTheWindowsCloseDuringALargeCallEndsTheProgramAtOnce) {
    struct Way {
        const char* name;
        std::function<void(Probe&, XDisplay&, unsigned long window)> ask;
    } ways[] = {
        {"SIGTERM", [](Probe& p, XDisplay&,
                       unsigned long) { ASSERT_EQ(::kill(p.process->pid(), SIGTERM), 0); }},
        {"the window's close",
         [](Probe&, XDisplay& xd, unsigned long window) { xd.request_close(window); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        Probe probe("sigterm.html");
        XDisplay xd(probe.x.display());
        auto window = xd.wait_for_window(probe.process->pid(), 120s);
        ASSERT_TRUE(window) << probe.err();
        ASSERT_TRUE(probe.reported("calling", 120s)) << probe.err();
        // The host's main thread is busy with the call once it has worked on it for a while (or
        // the call has been answered).
        const auto before = main_thread_time(probe.process->pid());
        ASSERT_TRUE(wait_until(
            [&] {
                return main_thread_time(probe.process->pid()) > before + 500ms ||
                       reports(probe.out).count("answered") > 0;
            },
            120s, 10ms))
            << probe.err();

        const auto asked = std::chrono::steady_clock::now();
        way.ask(probe, xd, *window);
        auto code = probe.process->wait_exit(120s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - asked);
        ASSERT_TRUE(code) << "the program did not end";
        EXPECT_EQ(*code, 0);
        // Within a second on an idle machine; the bound leaves room for a loaded one.
        EXPECT_LT(took, 3s) << took.count() << " ms";
        std::printf("%s during a large call: the program ended after %lld ms\n", way.name,
                    static_cast<long long>(took.count()));
        EXPECT_EQ(reports(probe.out)["answered"],
                  refused("the call is too large: 209715233 characters of JSON text, at most "
                          "4194304 are accepted"));
    }
}

}  // namespace
