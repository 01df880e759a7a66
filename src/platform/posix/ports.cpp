#include "platform/ports.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>

namespace morvex::platform {

namespace {

// Bound-only sockets are listed by the kernel's socket tables only when this state is asked
// for (Linux 6.8 and later; older kernels ignore the bit).
constexpr unsigned kBoundInactiveState = 13;

// The whole of a /proc file, or nothing when it cannot be read. Not through a stream: a file of
// a process that ends meanwhile fails the read, which the stream library reports by throwing.
std::optional<std::string> read_proc_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// A listening or bound-only socket at the port, on an address that "localhost" reaches.
struct TableSocket {
    bool listening = false;
    std::uint64_t inode = 0;
};

bool reachable_ipv4(const void* address) {
    std::uint32_t a;
    std::memcpy(&a, address, sizeof a);
    return a == htonl(INADDR_LOOPBACK) || a == htonl(INADDR_ANY);
}

bool reachable_ipv6(const void* address) {
    in6_addr a;
    std::memcpy(&a, address, sizeof a);
    if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a)) return true;
    // An IPv6 socket bound to an IPv4-mapped address serves that IPv4 address.
    return IN6_IS_ADDR_V4MAPPED(&a) && reachable_ipv4(&a.s6_addr[12]);
}

// The kernel's socket tables through sock_diag: listening sockets, and bound-only ones where the
// kernel lists them. Nothing when the interface is not available.
std::optional<std::vector<TableSocket>> diag_sockets(int family, std::uint16_t port) {
    int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = (1u << TCP_LISTEN) | (1u << kBoundInactiveState);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
        ::close(nl);
        return std::nullopt;
    }
    std::vector<TableSocket> out;
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        ssize_t n = ::recv(nl, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE) {
                ::close(nl);
                return out;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                ::close(nl);
                return std::nullopt;
            }
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (ntohs(m->id.idiag_sport) != port) continue;
            const bool reachable = family == AF_INET ? reachable_ipv4(m->id.idiag_src)
                                                     : reachable_ipv6(m->id.idiag_src);
            if (!reachable) continue;
            out.push_back({m->idiag_state == TCP_LISTEN, m->idiag_inode});
        }
    }
    ::close(nl);
    return std::nullopt;
}

// The same from /proc/net/tcp{,6}, which lists listening sockets but never bound-only ones.
std::optional<std::vector<TableSocket>> proc_net_sockets(int family, std::uint16_t port) {
    auto table = read_proc_file(family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
    if (!table) return std::nullopt;
    std::vector<TableSocket> out;
    std::istringstream in(*table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        // "  0: 0100007F:1F90 00000000:0000 0A ... uid timeout inode"
        char local[64] = {};
        unsigned state = 0, uid = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line.c_str(), " %*u: %63s %*s %x %*s %*s %*s %u %*u %llu", local, &state,
                        &uid, &inode) != 4 ||
            state != TCP_LISTEN)
            continue;
        std::string text(local);
        auto colon = text.find(':');
        if (colon == std::string::npos) continue;
        if (std::strtoul(text.c_str() + colon + 1, nullptr, 16) != port) continue;
        // The address as the kernel's words in our byte order, one 8-digit group per word.
        unsigned char address[16] = {};
        const std::size_t words = family == AF_INET ? 1 : 4;
        if (colon != words * 8) continue;
        for (std::size_t i = 0; i < words; ++i) {
            auto word = static_cast<std::uint32_t>(
                std::strtoul(text.substr(i * 8, 8).c_str(), nullptr, 16));
            std::memcpy(address + i * 4, &word, 4);
        }
        if (family == AF_INET ? reachable_ipv4(address) : reachable_ipv6(address))
            out.push_back({true, inode});
    }
    return out;
}

std::optional<std::vector<TableSocket>> port_sockets(std::uint16_t port) {
    std::vector<TableSocket> all;
    for (int family : {AF_INET, AF_INET6}) {
        auto listed = diag_sockets(family, port);
        if (!listed) listed = proc_net_sockets(family, port);
        // A system without IPv6 has no table for it, and nothing to reach there.
        if (!listed) {
            if (family == AF_INET6) continue;
            return std::nullopt;
        }
        all.insert(all.end(), listed->begin(), listed->end());
    }
    return all;
}

// The inodes of the sockets that process `pid` holds open: nothing when its descriptors cannot
// be read (an ended process holds none).
std::optional<std::set<std::uint64_t>> socket_inodes(int pid) {
    std::set<std::uint64_t> out;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        if (errno == ENOENT) return out;
        return std::nullopt;
    }
    const int dfd = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char target[64];
        ssize_t n = ::readlinkat(dfd, entry->d_name, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        unsigned long long inode = 0;
        if (std::sscanf(target, "socket:[%llu]", &inode) == 1) out.insert(inode);
    }
    ::closedir(dir);
    return out;
}

}  // namespace

// --- Ipv6LoopbackHold ------------------------------------------------------------------------

void detail::close_socket(std::intptr_t socket) {
    ::close(static_cast<int>(socket));
}

bool Ipv6LoopbackHold::acquire(std::uint16_t port) {
    if (held()) return true;
    // Close-on-exec: the service must not inherit the port's other side.
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;  // no IPv6 here: nobody can listen there either
    // IPv6 only, so that the IPv4 side stays free for the service; no SO_REUSEADDR or
    // SO_REUSEPORT, so that no one can share the address with us.
    int one = 1;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(port);
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int error = errno;
        ::close(fd);
        return error != EADDRINUSE;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0) id_ = st.st_ino;
    socket_ = fd;
    return true;
}

// --- checks ----------------------------------------------------------------------------------

bool ipv4_loopback_port_in_use(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // With SO_REUSEADDR the bind passes the TIME_WAIT remnants of a service that set it too,
    // and fails on a listener and on a socket bound without it.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool in_use = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
                        errno == EADDRINUSE;
    ::close(fd);
    return in_use;
}

PortHolders loopback_port_holders(std::uint16_t port, int tree_root, const Ipv6LoopbackHold& hold) {
    PortHolders out;
    auto sockets = port_sockets(port);
    if (!sockets) return out;
    std::optional<std::set<std::uint64_t>> tree;  // read only once a socket needs it
    for (const TableSocket& s : *sockets) {
        if (hold.held() && s.inode == hold.id()) continue;
        if (!tree) {
            tree.emplace();
            for (int pid : tree_root > 0 ? process_tree(tree_root) : std::vector<int>{}) {
                auto inodes = socket_inodes(pid);
                if (!inodes) return out;  // cannot tell whose the sockets are
                tree->insert(inodes->begin(), inodes->end());
            }
        }
        if (s.inode != 0 && tree->count(s.inode)) {
            out.tree_listening = out.tree_listening || s.listening;
        } else {
            out.others = true;
        }
    }
    out.known = true;
    return out;
}

std::vector<int> process_tree(int pid) {
    std::vector<std::pair<int, int>> parents;
    if (DIR* dir = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(dir)) {
            char* end = nullptr;
            long id = std::strtol(entry->d_name, &end, 10);
            if (id <= 0 || *end != '\0') continue;
            auto read = read_proc_file("/proc/" + std::string(entry->d_name) + "/stat");
            if (!read) continue;  // ended meanwhile
            const std::string& stat = *read;
            // "pid (name) state ppid ...": the name may hold anything, so read after its end.
            auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            int parent = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
            parents.emplace_back(static_cast<int>(id), parent);
        }
        ::closedir(dir);
    }
    return detail::tree_in(pid, parents);
}

}  // namespace morvex::platform
