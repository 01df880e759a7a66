/*
 * Wraps an access table behind one mutex and caches per-page decisions, so a decided page's call
 * costs a slot lookup. The table is given at construction or made by a resolver. That resolver
 * runs either on the thread prepare starts or on the first call that needs the table, and it is
 * attempted only once. check refuses every call when no table exists, and it logs and refuses when
 * a decision cannot be made.
 */
#include "host/access/authority.hpp"

#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <vector>

#include "host/access/decision.hpp"
#include "host/log.hpp"

namespace morvex::host {

namespace {

constexpr std::string_view kLogTarget = "morvex_host";
// Decisions kept at once, one per window and web view; the oldest gives way.
constexpr std::size_t kMaxDecisions = 8;

// The table with its index, which points into it: made in place, never moved.
struct Resolved {
    // data is declared before index, so it is initialised first and the index is built from a
    // table the struct already owns. make_shared creates the Resolved in place and it is never
    // moved, which keeps the index's references into the table valid.
    explicit Resolved(std::shared_ptr<const AuthorityData> d)
        : data(std::move(d)), index(data->table) {}
    std::shared_ptr<const AuthorityData> data;
    AccessIndex index;
};

std::shared_ptr<const Resolved> resolve(const AccessAuthority::Resolver& resolver) {
    return std::make_shared<const Resolved>(std::make_shared<const AuthorityData>(resolver()));
}

std::string refusal(std::string_view key) {
    return "Command " + std::string(key) + " not allowed by ACL";
}

}  // namespace

// decision() reserves room and then moves a finished PageDecision into the vector; these checks
// ensure that the move cannot throw partway.
static_assert(std::is_nothrow_move_constructible_v<PageDecision> &&
                  std::is_nothrow_move_assignable_v<PageDecision>,
              "a decision takes its place in the cache without a step that can fail");

struct AccessAuthority::State {
    std::mutex mutex;  // the lock of each test
    Resolver resolver;
    std::future<std::shared_ptr<const Resolved>> pending;
    bool settled = false;
    std::shared_ptr<const Resolved> resolved;
    std::optional<std::string> failure;  // why the table could not be made
    std::vector<PageDecision> decisions;
    std::size_t next_replaced = 0;

    // With the lock held.
    const Resolved* get() {
        if (settled) return resolved.get();
        // settled is set before resolving, so a resolver that throws is tried only once; later
        // calls find the failure recorded and get null.
        settled = true;
        try {
            // pending.get rethrows whatever the resolver threw on the prepare thread, so it
            // reaches the same handlers as a direct call.
            if (pending.valid())
                resolved = pending.get();
            else if (resolver)
                resolved = resolve(resolver);
        } catch (const std::exception& e) {
            fail(e.what());
        } catch (...) {
            fail("an unknown error");
        }
        // The resolver is dropped after its single use, which releases whatever it captured.
        resolver = nullptr;
        return resolved.get();
    }

    void fail(std::string_view what) {
        failure = std::string(what);
        if (log::enabled(log::Level::Error))
            log::write(log::Level::Error, kLogTarget,
                       "the capability table could not be built, every page call is refused: " +
                           std::string(what));
    }

    // With the lock held. Throws when the decision cannot be made; the cache is then as it
    // was, so that no later call reads a decision half made.
    const PageDecision& decision(const Resolved& r, std::string_view window,
                                 std::string_view webview, std::string_view url,
                                 const OriginContext& origins) {
        PageDecision* replaced = nullptr;
        for (auto& d : decisions) {
            // There is at most one decision per window and web view pair. When a pair's address or
            // origins change, its old decision is overwritten in place instead of taking a new
            // slot.
            if (d.is_for_labels(window, webview)) {
                if (d.is_for(window, webview, url, origins)) return d;
                replaced = &d;
                break;
            }
        }
        // The decision is made before the cache changes, so a throwing constructor leaves the
        // vector and next_replaced untouched.
        PageDecision made(r.index, window, webview, url, origins);
        if (!replaced && decisions.size() < kMaxDecisions) {
            // Space first: the move that follows cannot fail.
            decisions.reserve(kMaxDecisions);
            return decisions.emplace_back(std::move(made));
        }
        // With all eight slots taken, they are replaced round robin: a next_replaced of 7
        // overwrites the eighth decision and then wraps to 0.
        if (!replaced) {
            replaced = &decisions[next_replaced];
            next_replaced = (next_replaced + 1) % kMaxDecisions;
        }
        *replaced = std::move(made);
        return *replaced;
    }

    // It is noexcept with its own catch because it runs inside check's handlers, where a logging
    // error would otherwise escape.
    static void note_undecided(std::string_view what) noexcept {
        try {
            if (log::enabled(log::Level::Error))
                log::write(log::Level::Error, kLogTarget,
                           "a page's access could not be decided, its call is refused: " +
                               std::string(what));
        } catch (...) {
        }
    }
};

// With no resolver and no table, get returns null: every check refuses, while settle and failed
// report no failure.
AccessAuthority::AccessAuthority() : state_(std::make_shared<State>()) {
    state_->settled = true;
}

AccessAuthority::AccessAuthority(std::shared_ptr<const AuthorityData> data)
    : state_(std::make_shared<State>()) {
    state_->settled = true;
    if (data) state_->resolved = std::make_shared<const Resolved>(std::move(data));
}

AccessAuthority::AccessAuthority(ManifestMap manifests, CommandAccessTable table)
    : AccessAuthority(std::make_shared<const AuthorityData>(
          AuthorityData{std::move(manifests), std::move(table)})) {}

AccessAuthority::AccessAuthority(Resolver resolver) : state_(std::make_shared<State>()) {
    state_->resolver = std::move(resolver);
}

std::optional<std::string> AccessAuthority::settle() const {
    std::lock_guard lock(state_->mutex);
    (void)state_->get();
    return state_->failure;
}

bool AccessAuthority::failed() const {
    std::lock_guard lock(state_->mutex);
    return state_->failure.has_value();
}

void AccessAuthority::prepare() const {
    std::lock_guard lock(state_->mutex);
    // Nothing is started once the state is settled, while a thread is already pending, or when
    // there is no resolver.
    if (state_->settled || state_->pending.valid() || !state_->resolver) return;
    try {
        state_->pending = std::async(std::launch::async, resolve, state_->resolver);
    } catch (const std::system_error&) {
        // No thread: the first check makes the table.
    }
}

AccessResult AccessAuthority::check(std::string_view key, std::string_view window_label,
                                    std::string_view webview_label, std::string_view page_url,
                                    const OriginContext& origins) const {
    std::lock_guard lock(state_->mutex);
    const Resolved* r = state_->get();
    if (!r) return AccessResult{false, refusal(key), {}};
    try {
        // The returned reference points into the cache, and answer reads it while the lock is
        // still held.
        return state_->decision(*r, window_label, webview_label, page_url, origins)
            .answer(r->index, key);
    } catch (const std::exception& e) {
        State::note_undecided(e.what());
    } catch (...) {
        State::note_undecided("an unknown error");
    }
    return AccessResult{false, refusal(key), {}};
}

const AuthorityData* AccessAuthority::data() const {
    std::lock_guard lock(state_->mutex);
    const Resolved* r = state_->get();
    return r ? r->data.get() : nullptr;
}

}  // namespace morvex::host
