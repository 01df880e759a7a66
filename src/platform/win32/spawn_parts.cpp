/*
 * Does the text work for process creation. It quotes arguments so that the C run-time split gives
 * them back unchanged, and it builds an environment block sorted by name and merged without regard
 * to case. current_environment reads the live block into "NAME=value" entries for that merge.
 */
#include "platform/win32/spawn_parts.hpp"

#include <windows.h>

#include <algorithm>

#include "platform/win32/wide.hpp"

namespace morvex::platform::win32 {
namespace {

void append_quoted(std::wstring& out, std::wstring_view arg) {
    // A non-empty argument with no whitespace or quote passes as is; an empty one needs "" to
    // survive as an argument.
    bool needs_quotes = arg.empty() || arg.find_first_of(L" \t\n\v\"") != std::wstring_view::npos;
    if (!needs_quotes) {
        out.append(arg);
        return;
    }
    out.push_back(L'"');
    std::size_t backslashes = 0;
    // Backslashes are counted and written only once the next character is known, as their meaning
    // depends on whether a quote follows. For example, a\"b becomes "a\\\"b".
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            // Backslashes before a quote are escapes: double them, then escape the quote.
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    // Backslashes before the closing quote would escape it.
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
}

std::wstring_view name_of(std::wstring_view entry) {
    // Entries such as "=C:=C:\dir" have a name that starts with '='.
    std::size_t eq = entry.find(L'=', 1);
    return eq == std::wstring_view::npos ? entry : entry.substr(0, eq);
}

int compare_names(std::wstring_view a, std::wstring_view b) {
    // CompareStringOrdinal returns 1, 2 or 3 for less, equal and greater, so subtracting
    // CSTR_EQUAL gives -1, 0 or 1; TRUE ignores case.
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) -
           CSTR_EQUAL;
}

}  // namespace

std::wstring build_command_line(std::wstring_view program, const std::vector<std::wstring>& args) {
    std::wstring line;
    line.push_back(L'"');
    line.append(program);
    line.push_back(L'"');
    for (const auto& arg : args) {
        line.push_back(L' ');
        append_quoted(line, arg);
    }
    return line;
}

std::wstring build_environment_block(const std::vector<std::wstring>& inherited,
                                     const std::map<std::string, std::string>& overrides) {
    std::vector<std::wstring> entries;
    std::vector<std::wstring> added;
    // Inherited entries whose name matches an override in any case are dropped, so only the
    // override's entry remains.
    for (const auto& [name, value] : overrides) added.push_back(widen(name));
    for (const auto& entry : inherited) {
        std::wstring_view name = name_of(entry);
        bool replaced = std::any_of(added.begin(), added.end(), [&](const std::wstring& n) {
            return compare_names(n, name) == 0;
        });
        if (!replaced) entries.push_back(entry);
    }
    for (const auto& [name, value] : overrides) entries.push_back(widen(name + "=" + value));
    // The block is sorted by name without regard to case, and stable_sort keeps the input order of
    // names that compare equal.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const std::wstring& a, const std::wstring& b) {
                         return compare_names(name_of(a), name_of(b)) < 0;
                     });
    std::wstring block;
    for (const auto& entry : entries) {
        block.append(entry);
        block.push_back(L'\0');
    }
    // An empty block still needs its two closing NULs.
    if (entries.empty()) block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

std::vector<std::wstring> current_environment() {
    std::vector<std::wstring> entries;
    wchar_t* block = GetEnvironmentStringsW();
    if (!block) return entries;
    // The block ends at an empty string; each entry is NUL-terminated, so the next one starts one
    // past its end.
    for (const wchar_t* p = block; *p;) {
        std::wstring entry(p);
        p += entry.size() + 1;
        entries.push_back(std::move(entry));
    }
    FreeEnvironmentStringsW(block);
    return entries;
}

}  // namespace morvex::platform::win32
