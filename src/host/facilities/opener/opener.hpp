// The link opener: opens an address with the system's default handler, only when a scope the
// page was granted allows it. Its page script turns link clicks that would open a new window
// into calls of plugin:opener|open_url.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/app.hpp"

namespace morvex::host::opener {

// Denied patterns first (any match refuses), then allowed ones (a match allows; none refuses).
// A scope value is {"url": "<glob>"} or the glob text itself.
bool url_allowed(std::string_view url, const std::vector<ResolvedScope>& scopes);

// The text of a refusal.
std::string refusal_text(std::string_view url, const std::string* with);

struct OpenerOptions {
    // The program that hands an address to the desktop's default handler; run directly with
    // the address as its one argument, never through a shell.
    std::string launcher = "xdg-open";
};

class OpenerPlugin : public Plugin {
  public:
    explicit OpenerPlugin(OpenerOptions options = {});
    std::string name() const override { return "opener"; }
    bool handle_command(std::string_view command, Invocation& invocation) override;
    std::optional<std::string> page_script() const override;

  private:
    OpenerOptions options_;
};

// The click interceptor every page receives.
std::string_view click_interceptor_script();

}  // namespace morvex::host::opener
