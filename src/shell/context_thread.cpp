/*
 * Runs the context-building work on a thread of its own with a set stack size, and blocks until
 * that thread ends. The inputs and the result slot travel together in a heap ContextJob whose
 * address is the thread's argument. The thread leaves the slot empty if the work throws; the
 * caller turns a thread error or an empty slot into a stop_start_up message.
 */
#include <pthread.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "shell/run.hpp"

namespace morvex::shell {

namespace {

// At most 15 characters: the kernel's limit for a thread name.
constexpr const char* kContextThreadName = "morvex-ctx-gen";

struct ContextJob {
    context::EmbeddedAssetTable assets;
    std::string version_text;
    const ContextThreadWork* work;
    std::optional<host::AppContext> result;
};

void* context_thread_main(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    pthread_setname_np(pthread_self(), kContextThreadName);
    try {
        // The assets are moved into the work, so this single call consumes them.
        job->result = (*job->work)(std::move(job->assets), job->version_text);
    } catch (...) {
        // No result: the caller reports the failure.
    }
    return nullptr;
}

}  // namespace

host::AppContext build_context_on_thread(context::EmbeddedAssetTable assets,
                                         std::string_view version_text,
                                         const ContextThreadWork& work) {
    auto job = std::make_unique<ContextJob>(
        ContextJob{std::move(assets), std::string(version_text), &work, std::nullopt});

    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        rc = pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK_SIZE);
        pthread_t thread;
        if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_main, job.get());
        pthread_attr_destroy(&attr);
        // Joined before the job is read or freed, so the thread's write to result is visible here
        // and the work pointer stays valid for the thread's whole run.
        if (rc == 0) rc = pthread_join(thread, nullptr);
    }
    if (rc != 0)
        stop_start_up("unable to create thread with 8MiB stack: " + platform::os_error_text(rc) +
                      "\n");
    if (!job->result) stop_start_up(CONTEXT_FAILED_MESSAGE);
    return std::move(*job->result);
}

}  // namespace morvex::shell
