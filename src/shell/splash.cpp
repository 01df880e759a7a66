#include "shell/splash.hpp"

#include <nlohmann/json.hpp>

namespace morvex::shell {

void set_splash_status(const host::Window& window, std::string_view status) {
    std::string script;
    script.reserve(128);
    script += "window.morvexSplash?.setStatus(";
    script += nlohmann::json(std::string(status)).dump();
    script += ");";
    (void)window.eval(script);
}

}  // namespace morvex::shell
