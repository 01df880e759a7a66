#include "host/access/authority.hpp"

#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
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
    explicit Resolved(std::shared_ptr<const AuthorityData> d)
        : data(std::move(d)), index(data->table) {}
    std::shared_ptr<const AuthorityData> data;
    AccessIndex index;
};

std::shared_ptr<const Resolved> resolve(const AccessAuthority::Resolver& resolver) {
    return std::make_shared<const Resolved>(std::make_shared<const AuthorityData>(resolver()));
}

}  // namespace

struct AccessAuthority::State {
    std::mutex mutex;  // the lock of each test
    Resolver resolver;
    std::future<std::shared_ptr<const Resolved>> pending;
    bool settled = false;
    std::shared_ptr<const Resolved> resolved;
    std::vector<std::optional<PageDecision>> decisions;
    std::size_t next_replaced = 0;

    // With the lock held.
    const Resolved* get() {
        if (settled) return resolved.get();
        settled = true;
        try {
            if (pending.valid())
                resolved = pending.get();
            else if (resolver)
                resolved = resolve(resolver);
        } catch (const std::exception& e) {
            fail(e.what());
        } catch (...) {
            fail("an unknown error");
        }
        resolver = nullptr;
        return resolved.get();
    }

    static void fail(std::string_view what) {
        if (log::enabled(log::Level::Error))
            log::write(log::Level::Error, kLogTarget,
                       "the capability table could not be built, every page call is refused: " +
                           std::string(what));
    }

    const PageDecision& decision(const Resolved& r, std::string_view window,
                                 std::string_view webview, std::string_view url,
                                 const OriginContext& origins) {
        std::optional<PageDecision>* slot = nullptr;
        for (auto& d : decisions) {
            if (d->is_for_labels(window, webview)) {
                if (d->is_for(window, webview, url, origins)) return *d;
                slot = &d;
                break;
            }
        }
        if (!slot) {
            if (decisions.size() < kMaxDecisions) {
                slot = &decisions.emplace_back();
            } else {
                slot = &decisions[next_replaced];
                next_replaced = (next_replaced + 1) % kMaxDecisions;
            }
        }
        slot->emplace(r.index, window, webview, url, origins);
        return **slot;
    }
};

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

void AccessAuthority::prepare() const {
    std::lock_guard lock(state_->mutex);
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
    if (!r) return AccessResult{false, "Command " + std::string(key) + " not allowed by ACL", {}};
    return state_->decision(*r, window_label, webview_label, page_url, origins)
        .answer(r->index, key);
}

const AuthorityData* AccessAuthority::data() const {
    std::lock_guard lock(state_->mutex);
    const Resolved* r = state_->get();
    return r ? r->data.get() : nullptr;
}

}  // namespace morvex::host
