/*
 * Finds out whether a loopback TCP port is taken and by which processes, and can hold the IPv6
 * loopback address at a port. The bind checks go through bind_exclusive; a failed bind counts as
 * "taken" only when in_use recognises its error. loopback_port_holders reads the IPv4 and IPv6
 * listener tables through listener_owners and keeps only the rows on an address that loopback
 * reaches. It then sorts the owning processes into those inside a given process tree and all
 * others. process_tree snapshots the pid/parent pairs of all processes and leaves the walk to
 * detail::tree_in.
 */
#include "platform/ports.hpp"

// Winsock 2 first: windows.h alone would bring the old one.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <tlhelp32.h>
#include <windows.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/win32/winsock.hpp"

namespace morvex::platform {

namespace {

// A socket that no child inherits, bound to `addr` and shared with no one (without
// SO_EXCLUSIVEADDRUSE, Windows lets a later SO_REUSEADDR bind take the address over).
// INVALID_SOCKET with the error in `error` when the bind fails.
SOCKET bind_exclusive(int family, const sockaddr* addr, int length, bool v6only, int& error) {
    // When Winsock cannot start, the error stays 0, which in_use reads as "not in use".
    error = 0;
    if (!win32::winsock_ready()) return INVALID_SOCKET;
    SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        error = WSAGetLastError();
        return INVALID_SOCKET;
    }
    DWORD one = 1;
    // IPV6_V6ONLY applies only to IPv6 sockets, keeping the socket off IPv4 addresses. Both
    // options must be set before bind. A failure at any of the three steps records the error and
    // closes the socket.
    if ((v6only && setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one),
                              sizeof one) != 0) ||
        setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                   sizeof one) != 0 ||
        bind(s, addr, length) != 0) {
        error = WSAGetLastError();
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// Another socket has the address (an exclusive or a listening one answers access denied).
bool in_use(int error) {
    return error == WSAEADDRINUSE || error == WSAEACCES;
}

bool reachable_ipv4(DWORD address) {
    // A listener on INADDR_ANY also answers loopback. Both constants go through htonl because
    // table rows store addresses in network order.
    return address == htonl(INADDR_LOOPBACK) || address == htonl(INADDR_ANY);
}

bool reachable_ipv6(const UCHAR* address) {
    in6_addr a;
    // The 16 raw bytes are copied into an in6_addr so that the IN6_IS_ADDR macros can be used on
    // them.
    std::copy(address, address + 16, a.s6_addr);
    if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a)) return true;
    if (!IN6_IS_ADDR_V4MAPPED(&a)) return false;
    DWORD v4;
    std::copy(a.s6_addr + 12, a.s6_addr + 16, reinterpret_cast<unsigned char*>(&v4));
    return reachable_ipv4(v4);
}

// The owning process of each listener at the port on an address "localhost" reaches; nothing
// when the table cannot be read. Windows lists no bound-only sockets.
std::optional<std::vector<DWORD>> listener_owners(int family, std::uint16_t port) {
    // The buffer starts at 16 KiB. On ERROR_INSUFFICIENT_BUFFER, `size` holds the needed length,
    // and 4096 more bytes cover rows added before the next call. Any other error, or a fifth
    // failed call, means the table cannot be read.
    std::vector<char> buffer(16384);
    for (int tries = 0;; ++tries) {
        DWORD size = static_cast<DWORD>(buffer.size());
        DWORD rc = GetExtendedTcpTable(buffer.data(), &size, FALSE, family,
                                       TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (rc == NO_ERROR) break;
        if (rc != ERROR_INSUFFICIENT_BUFFER || tries > 3) return std::nullopt;
        buffer.resize(size + 4096);
    }
    std::vector<DWORD> out;
    auto collect = [&](const auto* table, auto reachable) {
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const auto& row = table->table[i];
            // dwLocalPort holds the port in network order in its low 16 bits, so it is cast and
            // passed through ntohs before comparing.
            if (ntohs(static_cast<u_short>(row.dwLocalPort)) == port && reachable(row))
                out.push_back(row.dwOwningPid);
        }
    };
    // The family picks the row layout; collect is a generic lambda, so one loop serves both table
    // types.
    if (family == AF_INET)
        collect(reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data()),
                [](const MIB_TCPROW_OWNER_PID& row) { return reachable_ipv4(row.dwLocalAddr); });
    else
        collect(reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data()),
                [](const MIB_TCP6ROW_OWNER_PID& row) { return reachable_ipv6(row.ucLocalAddr); });
    return out;
}

}  // namespace

// --- Ipv6LoopbackHold ------------------------------------------------------------------------

void detail::close_socket(std::intptr_t socket) {
    closesocket(static_cast<SOCKET>(socket));
}

// Returns false only when another socket already has [::1] at the port. It returns true when
// already held, when the bind succeeds, or when the bind fails for any other reason.
bool Ipv6LoopbackHold::acquire(std::uint16_t port) {
    if (held()) return true;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(port);
    int error = 0;
    SOCKET s = bind_exclusive(AF_INET6, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, true,
                              error);
    if (s == INVALID_SOCKET) return !in_use(error);
    socket_ = static_cast<std::intptr_t>(s);
    return true;
}

// --- checks ----------------------------------------------------------------------------------

bool ipv4_loopback_port_in_use(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    int error = 0;
    SOCKET s = bind_exclusive(AF_INET, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, false,
                              error);
    if (s == INVALID_SOCKET) return in_use(error);
    closesocket(s);
    return false;
}

PortHolders loopback_port_holders(std::uint16_t port, int tree_root, const Ipv6LoopbackHold&) {
    PortHolders out;
    std::vector<DWORD> owners;
    for (int family : {AF_INET, AF_INET6}) {
        auto listed = listener_owners(family, port);
        // If either table cannot be read, `out` is returned without `known` being set.
        if (!listed) return out;
        owners.insert(owners.end(), listed->begin(), listed->end());
    }
    // No listener on a reachable address means the answer is known, with neither flag set.
    if (owners.empty()) {
        out.known = true;
        return out;
    }
    // Wine lists every socket under process 0, which owns nothing on Windows: no telling there.
    if (std::find(owners.begin(), owners.end(), 0) != owners.end()) return out;
    // A tree_root of zero or below gives an empty tree, so every owner then counts as another
    // program.
    const std::vector<int> tree = tree_root > 0 ? process_tree(tree_root) : std::vector<int>{};
    for (DWORD owner : owners) {
        if (std::find(tree.begin(), tree.end(), static_cast<int>(owner)) != tree.end())
            out.tree_listening = true;
        else
            out.others = true;
    }
    out.known = true;
    return out;
}

std::vector<int> process_tree(int pid) {
    std::vector<std::pair<int, int>> parents;
    // If the snapshot fails, `parents` stays empty and detail::tree_in gets no pairs.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot != INVALID_HANDLE_VALUE) {
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot, &entry); more;
             more = Process32NextW(snapshot, &entry))
            parents.emplace_back(static_cast<int>(entry.th32ProcessID),
                                 static_cast<int>(entry.th32ParentProcessID));
        CloseHandle(snapshot);
    }
    return detail::tree_in(pid, parents);
}

}  // namespace morvex::platform
