// Program entry and application assembly.
#pragma once

#include <functional>
#include <string_view>

#include "context/context.hpp"

namespace morvex::shell {

inline constexpr std::size_t CONTEXT_THREAD_STACK_SIZE = 8 * 1024 * 1024;

// Assembles the application and hands it to the host. Comes back only through the start-up
// stops, which end the process themselves.
void run();

// What the context thread runs: context::run_context_thread. Tests put their own work here to
// look at the thread from inside.
using ContextThreadWork =
    std::function<host::AppContext(context::EmbeddedAssetTable, std::string_view)>;

// Builds the application context on a thread of its own with an 8 MiB stack and waits for it.
// Ends the process with code 101 when the thread cannot be created or ends without a context.
host::AppContext build_context_on_thread(
    context::EmbeddedAssetTable assets,
    std::string_view version_text = context::kPackageVersionText,
    const ContextThreadWork& work = context::run_context_thread);

}  // namespace morvex::shell
