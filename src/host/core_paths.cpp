/*
 * Cleans up, combines and splits '/'-separated path strings as text only, without touching the
 * file system. normalize does the real work: join and resolve first build one string and then pass
 * it through normalize. basename, dirname and extname ignore trailing separators by way of
 * strip_trailing.
 */
#include "host/core_paths.hpp"

namespace morvex::host::paths {

namespace {

// Stops at one character, so "/" and "///" both become "/" instead of "".
std::string_view strip_trailing(std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    return p;
}

}  // namespace

bool is_absolute(std::string_view path) {
    return !path.empty() && path.front() == '/';
}

std::string normalize(std::string_view path) {
    if (path.empty()) return ".";
    const bool absolute = path.front() == '/';
    const bool trailing = path.back() == '/';
    std::vector<std::string_view> out;
    std::size_t i = 0;
    // The "<=" reads the segment after the last '/' as well; after the final segment i becomes
    // size + 1, which ends the loop.
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." removes the component before it. In a relative path with nothing to remove,
            // the ".." is kept, so "a/../../b" gives "../b". In an absolute path it is dropped, so
            // "/../x" gives "/x".
            if (!out.empty() && out.back() != "..")
                out.pop_back();
            else if (!absolute)
                out.push_back(part);
            continue;
        }
        out.push_back(part);
    }
    std::string result = absolute ? "/" : "";
    for (std::size_t k = 0; k < out.size(); ++k) {
        if (k) result += '/';
        result += out[k];
    }
    // For example, "a/.." gives an empty result, which becomes "."; "/.." becomes "/".
    if (result.empty()) return absolute ? "/" : ".";
    if (trailing && result != "/") result += '/';
    return result;
}

std::string join(const std::vector<std::string>& parts) {
    std::string joined;
    for (auto& p : parts) {
        if (p.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += p;
    }
    if (joined.empty()) return ".";
    return normalize(joined);
}

std::string resolve(std::string_view cwd, const std::vector<std::string>& parts) {
    std::string acc;
    bool absolute = false;
    // Goes from the last part towards the first and stops at the first absolute part. With cwd
    // "/w" and parts {"a", "/b", "c"}, the scan reaches "/b/c" and stops there, so "a" and cwd are
    // not used.
    for (auto it = parts.rbegin(); it != parts.rend() && !absolute; ++it) {
        if (it->empty()) continue;
        acc = acc.empty() ? *it : *it + "/" + acc;
        absolute = is_absolute(*it);
    }
    if (!absolute) acc = acc.empty() ? std::string(cwd) : std::string(cwd) + "/" + acc;
    std::string n = normalize(acc);
    while (n.size() > 1 && n.back() == '/') n.pop_back();
    return n;
}

std::string basename(std::string_view path, std::string_view ext) {
    std::string_view p = strip_trailing(path);
    if (p == "/") return "";
    auto slash = p.rfind('/');
    std::string_view base = slash == std::string_view::npos ? p : p.substr(slash + 1);
    // The length check keeps the whole name when it equals the extension: basename(".txt", ".txt")
    // returns ".txt".
    if (!ext.empty() && base.size() > ext.size() && base.ends_with(ext))
        base.remove_suffix(ext.size());
    return std::string(base);
}

std::string dirname(std::string_view path) {
    if (path.empty()) return ".";
    std::string_view p = strip_trailing(path);
    if (p == "/") return "/";
    auto slash = p.rfind('/');
    if (slash == std::string_view::npos) return ".";
    // Separators before the last component are stripped too, so "a//b" gives "a". "/a" leaves an
    // empty part, which becomes "/".
    std::string_view dir = strip_trailing(p.substr(0, slash));
    if (dir.empty()) return "/";
    return std::string(dir);
}

std::string extname(std::string_view path) {
    std::string base = basename(path);
    if (base == "..") return "";
    auto dot = base.rfind('.');
    // A dot at position 0, as in ".bashrc", counts as part of the name and not as an extension.
    if (dot == std::string::npos || dot == 0) return "";
    return base.substr(dot);
}

}  // namespace morvex::host::paths
