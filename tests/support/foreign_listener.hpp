// Another program's listener on a loopback port: accepts every connection and keeps what each
// one sent, answering nothing.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace morvex::test {

// Where and how another program's socket is made.
struct ForeignSocket {
    enum Address { Ipv4Loopback, Ipv4Any, Ipv6Loopback, Ipv6Any } address = Ipv4Loopback;
    bool reuse_address = true;  // SO_REUSEADDR, as most servers set it
    bool listen = true;         // false: bound only, until listen() is called
};

class ForeignListener {
  public:
    // On `port` of 127.0.0.1, or on a free one for 0.
    explicit ForeignListener(std::uint16_t port = 0) {
        if (!open(port, ForeignSocket{}))
            ADD_FAILURE() << "cannot listen on port " << port << ": " << std::strerror(error_);
    }
    // On `port` as `how` says (IPv6 ones IPv6 only). When the system refuses the socket, as it
    // does when the port is taken, bound() is false and error() tells why.
    ForeignListener(std::uint16_t port, const ForeignSocket& how) { (void)open(port, how); }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;
    ~ForeignListener() { close(); }

    std::uint16_t port() const { return port_; }
    bool bound() const { return fd_ >= 0; }
    int error() const { return error_; }

    // Starts listening on a socket that was bound only; false when the system refuses.
    bool listen() {
        if (fd_ < 0 || thread_.joinable()) return false;
        if (::listen(fd_, 64) != 0) {
            error_ = errno;
            return false;
        }
        thread_ = std::thread([this] { serve(); });
        return true;
    }

    // Stops listening; the port is free afterwards.
    void close() {
        if (thread_.joinable()) {
            (void)!::write(stop_[1], "x", 1);
            thread_.join();
        }
        for (int* fd : {&fd_, &stop_[0], &stop_[1]})
            if (*fd >= 0) ::close(std::exchange(*fd, -1));
    }

    std::size_t connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    std::string received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

  private:
    bool open(std::uint16_t port, const ForeignSocket& how) {
        const bool v6 =
            how.address == ForeignSocket::Ipv6Loopback || how.address == ForeignSocket::Ipv6Any;
        int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        sockaddr_storage storage{};
        socklen_t len = 0;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            a->sin6_addr =
                how.address == ForeignSocket::Ipv6Loopback ? in6addr_loopback : in6addr_any;
            a->sin6_port = htons(port);
            len = sizeof *a;
            if (fd >= 0) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr =
                htonl(how.address == ForeignSocket::Ipv4Loopback ? INADDR_LOOPBACK : INADDR_ANY);
            a->sin_port = htons(port);
            len = sizeof *a;
        }
        if (fd >= 0 && how.reuse_address)
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        auto* addr = reinterpret_cast<sockaddr*>(&storage);
        if (fd < 0 || ::bind(fd, addr, len) != 0 || (how.listen && ::listen(fd, 64) != 0) ||
            ::getsockname(fd, addr, &len) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
            error_ = errno;
            if (fd >= 0) ::close(fd);
            return false;
        }
        fd_ = fd;
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(addr)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(addr)->sin_port);
        if (how.listen) thread_ = std::thread([this] { serve(); });
        return true;
    }

    void serve() {
        std::vector<int> clients;
        for (;;) {
            std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
            for (int c : clients) fds.push_back({c, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
            if (fds[0].revents) break;
            if (fds[1].revents & POLLIN) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    clients.push_back(c);
                    std::lock_guard lock(mutex_);
                    ++connections_;
                }
            }
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                char buf[4096];
                ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                if (n > 0) {
                    std::lock_guard lock(mutex_);
                    received_.append(buf, static_cast<std::size_t>(n));
                } else {
                    ::close(fds[i].fd);
                    std::erase(clients, fds[i].fd);
                }
            }
        }
        for (int c : clients) ::close(c);
    }

    int fd_ = -1;
    int error_ = 0;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::size_t connections_ = 0;
    std::string received_;
    std::thread thread_;
};

}  // namespace morvex::test
