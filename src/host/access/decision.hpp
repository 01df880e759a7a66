// The access check in two steps. The address of the page a call comes from changes only when
// a document commits (or the page changes its own address), so everything that depends on the
// page - its origin, the address patterns it matches, the label patterns its window matches - is
// decided once per page address and window; each call is then a hashed look-up of its key.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/access/acl.hpp"

namespace morvex::host {

// The table's keys and entries arranged for the check. Refers to the table: it must outlive it.
class AccessIndex {
  public:
    explicit AccessIndex(const CommandAccessTable& table);

    // The slot of `key`, or -1 when the table names it nowhere.
    std::int32_t slot(std::string_view key) const;

  private:
    friend class PageDecision;

    struct EntryRef {
        std::int32_t origin;  // -1: Local; otherwise the index of the entry's address pattern
        std::vector<std::uint32_t> windows;   // indexes of its label patterns
        std::vector<std::uint32_t> webviews;  // in `globs`
        const std::optional<std::uint64_t>* scope_id;
    };
    struct Slot {
        bool plugin = false;  // a key of a command set rather than of the application
        std::vector<EntryRef> allowed;
        std::vector<EntryRef> denied;
        std::vector<const ResolvedScope*> global_scopes;
    };
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };

    std::vector<EntryRef> refs(const std::vector<AllowedCommandEntry>& entries);

    const CommandAccessTable& table_;
    std::vector<const support::UrlPattern*> patterns_;  // one per distinct pattern text
    std::vector<std::string> pattern_texts_;
    std::vector<const support::Glob*> globs_;  // one per distinct label pattern text
    std::vector<Slot> slots_;
    std::unordered_map<std::string, std::int32_t, KeyHash, std::equal_to<>> keys_;
};

// How the check sees a page address.
enum class PageOrigin {
    Local,    // the application's own content
    Remote,   // any other page, tested against the address patterns
    Foreign,  // an address that only imitates the application's own: granted nothing
};

PageOrigin classify_page(const std::optional<support::Url>& url, const OriginContext& origins);

// What one page, in one window and web view, may call.
class PageDecision {
  public:
    PageDecision(const AccessIndex& index, std::string_view window_label,
                 std::string_view webview_label, std::string_view page_url,
                 const OriginContext& origins);

    // Whether the decision was made for exactly this page.
    bool is_for(std::string_view window_label, std::string_view webview_label,
                std::string_view page_url, const OriginContext& origins) const;
    bool is_for_labels(std::string_view window_label, std::string_view webview_label) const {
        return window_ == window_label && webview_ == webview_label;
    }

    AccessResult answer(const AccessIndex& index, std::string_view key) const;

  private:
    std::string window_;
    std::string webview_;
    std::string url_;
    OriginContext origins_;
    PageOrigin origin_ = PageOrigin::Remote;
    bool app_commands_free_ = false;     // the application's own commands need no grant here
    std::vector<std::uint8_t> allowed_;  // per slot
    std::vector<std::vector<ResolvedScope>> scopes_;  // per slot, of the matching entries
};

}  // namespace morvex::host
