// Blanks the build tree's folder in installed copies of the program: in every file named on
// the command line, the folder after each marker is overwritten with NUL bytes in place, so
// an installed program never looks for its resources or runtime in the build tree. Links and
// files without the marker are left as they are.
#include <sys/stat.h>

#include <cstddef>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kMarker = MORVEX_BUILD_DIR_MARKER;

// False when the file could not be read or written.
bool forget_in(const char* file) {
    struct stat st {};
    if (::lstat(file, &st) != 0 || !S_ISREG(st.st_mode)) return true;
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    if (!f) {
        std::cerr << "cannot open " << file << "\n";
        return false;
    }
    const std::string bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    bool changed = false;
    for (std::size_t at = bytes.find(kMarker); at != std::string::npos;
         at = bytes.find(kMarker, at + 1)) {
        const std::size_t from = at + kMarker.size();
        const std::size_t to = bytes.find('\0', from);
        if (to == std::string::npos || to == from) continue;
        f.clear();
        f.seekp(static_cast<std::streamoff>(from));
        f << std::string(to - from, '\0');
        changed = true;
    }
    f.flush();
    if (!f) {
        std::cerr << "cannot write " << file << "\n";
        return false;
    }
    if (changed) std::cout << "-- Blanked the build folder in " << file << "\n";
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool ok = true;
    for (int i = 1; i < argc; ++i) ok = forget_in(argv[i]) && ok;
    return ok ? 0 : 1;
}
