#include "shell/run.hpp"

#include <cstdlib>
#include <iostream>

#include "context/context.hpp"
#include "host/app.hpp"

namespace morvex::shell {

void run() {
    host::Builder builder;
    host::AppContext ctx;
    ctx.config = context::build_shell_config();
    std::string err = builder.run(std::move(ctx));
    std::cerr << "error while running the application: " << err << std::endl;
    std::exit(101);
}

}  // namespace morvex::shell
