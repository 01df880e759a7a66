// Program entry and application assembly.
#pragma once

#include <functional>
#include <string_view>

#include "context/context.hpp"

namespace morvex::shell {

inline constexpr std::size_t CONTEXT_THREAD_STACK_SIZE = 8 * 1024 * 1024;

// What a start says when its application context could not be made.
inline constexpr std::string_view CONTEXT_FAILED_MESSAGE =
    "the generated application context failed during creation\n";

// What the context thread runs: context::run_context_thread. Tests put their own work here to
// look at the thread from inside.
using ContextThreadWork =
    std::function<host::AppContext(context::EmbeddedAssetTable, std::string_view)>;

// Assembles the application and hands it to the host. Comes back only through the start-up
// stops, which end the process themselves. Test programs give the context thread work of their
// own.
void run(const ContextThreadWork& work = context::run_context_thread);

// Ends a start that cannot go on, the same way for every such stop: `message` on standard
// error, what the log holds written out, then exit code 101 without static destructors, which
// threads still at work (the capability table's, the facilities') may be using.
[[noreturn]] void stop_start_up(std::string_view message);

// Builds the application context on a thread of its own with an 8 MiB stack and waits for it.
// Ends the process with code 101 when the thread cannot be created or ends without a context.
host::AppContext build_context_on_thread(
    context::EmbeddedAssetTable assets,
    std::string_view version_text = context::kPackageVersionText,
    const ContextThreadWork& work = context::run_context_thread);

}  // namespace morvex::shell
