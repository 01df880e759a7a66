#include "context/context.hpp"

namespace morvex::context {

host::ShellConfig build_shell_config() {
    host::ShellConfig c;
    c.product_name = "Morvex";
    c.version = "0.27.1";
    c.identifier = "com.morvex.desktop";
    host::WindowSettings main;
    main.label = "main";
    main.url = "index.html";
    main.title = "Morvex";
    main.width = 1320;
    main.height = 880;
    main.min_width = 900;
    main.min_height = 600;
    main.decorations = false;
    c.app.windows.push_back(main);
    return c;
}

}  // namespace morvex::context
