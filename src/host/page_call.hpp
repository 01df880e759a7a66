// A page call as the page API posts it: the command key and the arguments as the JSON text the
// page's JSON.stringify wrote. Its size is judged before the host converts any of it.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace morvex::host {

// The largest call: its key's and its arguments' JSON text together, in UTF-16 code units (the
// `length` of the page's strings). A few MiB carries any real call; more would hold the main
// thread while it is converted and parsed.
inline constexpr std::size_t kMaxCallLength = 4 * 1024 * 1024;

// The error of a call of `length` code units, more than `kMaxCallLength`.
std::string call_too_large_text(std::size_t length);
// The same text with the length left out, for the page API, which puts it in between.
inline constexpr std::string_view kCallTooLargeLead = "the call is too large: ";
std::string call_too_large_tail();

// What the page API posts for a call: the JSON text of the list [secret, key, arguments], made
// of the run's secret and the key's and the arguments' JSON text. It begins with this lead.
std::string call_message_lead(std::string_view secret);
// The length of that text beyond the key and the arguments: the lead, the comma between them
// and the closing bracket.
inline std::size_t call_envelope_length(std::size_t secret_length) {
    return secret_length + 6;
}

struct PageCall {
    std::string command;  // as the page sent it, NUL included
    nlohmann::json args;
};

// The call from the text of its message (which begins with the lead), or the error it is
// answered with. A lone UTF-16 surrogate, which UTF-8 cannot carry, arrives as U+FFFD, as in
// the text a page sends with fetch or TextEncoder.
std::variant<PageCall, std::string> read_page_call(std::string message);

// Replaces each lone UTF-16 surrogate that `json_text` writes as an escape ("\ud800") inside its
// strings with the escape of U+FFFD; true when there was one.
bool replace_lone_surrogates(std::string& json_text);

}  // namespace morvex::host
