// The listening socket: the addresses --fastcgi takes, the socket made for
// one, and how a stop closes it to new connections.
#include "fastcgi/fastcgi.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "text/number.h"

static_assert(max_socket_path_bytes + 1 == sizeof(sockaddr_un{}.sun_path), "the path and its zero fill sun_path");

static constexpr std::string_view bad_address =
    "--fastcgi needs an address: unix:/path (at most 107 bytes) or host:port (a numeric IPv4 host, or an IPv6 "
    "one in brackets, and a port from 1 to 65535)";
static constexpr std::string_view unbracketed_v6 =
    "--fastcgi takes an IPv6 host in brackets, as [::1]:9000";
static_assert(max_socket_path_bytes == 107 && max_port == 65535, "the complaint names the limits");

// The port after a host, 1 to max_port; 0 otherwise.
static std::uint16_t port_of(std::string_view text)
{
    std::uint64_t port = 0;
    return number_at_most(text, max_port, port) && port >= 1 ? static_cast<std::uint16_t>(port) : 0;
}

std::string_view parse_listen_address(std::string_view text, ListenAddress &parsed)
{
    parsed = {};
    if (text.starts_with("unix:")) {
        std::string_view path = text.substr(5);
        // A relative path would name a file wherever the process was started.
        if (!path.starts_with('/') || path.size() > max_socket_path_bytes)
            return bad_address;
        auto &local = reinterpret_cast<sockaddr_un &>(parsed.address);
        local.sun_family = AF_UNIX;
        std::memcpy(local.sun_path, path.data(), path.size());
        parsed.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
        return {};
    }
    // "[v6]:port", or "host:port" where the host holds no colon.
    bool bracketed = text.starts_with('[');
    std::size_t colon = bracketed ? text.find("]:") : text.rfind(':');
    if (colon == std::string_view::npos)
        return bad_address;
    if (bracketed)
        ++colon;
    std::string_view host = bracketed ? text.substr(1, colon - 2) : text.substr(0, colon);
    std::uint16_t port = port_of(text.substr(colon + 1));
    if (!bracketed && host.find(':') != std::string_view::npos)
        return unbracketed_v6;
    // An empty host would listen on every address of the machine.
    if (port == 0 || host.empty() || host.size() > INET6_ADDRSTRLEN)
        return bad_address;
    std::string numeric(host);
    if (bracketed) {
        auto &v6 = reinterpret_cast<sockaddr_in6 &>(parsed.address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        if (inet_pton(AF_INET6, numeric.c_str(), &v6.sin6_addr) != 1)
            return bad_address;
        parsed.size = sizeof v6;
        return {};
    }
    auto &v4 = reinterpret_cast<sockaddr_in &>(parsed.address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    if (inet_pton(AF_INET, numeric.c_str(), &v4.sin_addr) != 1)
        return bad_address;
    parsed.size = sizeof v4;
    return {};
}

// A socket file at the path that nothing listens on any more is taken away;
// one that still accepts is another process's, and anything else is no
// socket of ours: both are left, and binding then fails.
static void clear_stale_socket(const sockaddr_un &local)
{
    struct stat status{};
    if (::lstat(local.sun_path, &status) != 0 || !S_ISSOCK(status.st_mode))
        return;
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0)
        return;
    bool stale = ::connect(probe, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0 &&
                 errno == ECONNREFUSED;
    ::close(probe);
    if (stale)
        ::unlink(local.sun_path);
}

int open_fastcgi_socket(std::string_view address)
{
    ListenAddress parsed;
    if (!parse_listen_address(address, parsed).empty()) {
        errno = EINVAL;
        return -1;
    }
    int family = parsed.address.ss_family;
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    bool set = true;
    if (family == AF_UNIX)
        clear_stale_socket(reinterpret_cast<const sockaddr_un &>(parsed.address));
    else  // a restart binds again at once, though connections of the last run linger
        set = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
    // [::] is IPv6's every address alone, never IPv4's too.
    if (family == AF_INET6)
        set = set && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0;
    if (!set || ::bind(fd, reinterpret_cast<const sockaddr *>(&parsed.address), parsed.size) != 0 ||
        ::listen(fd, listen_backlog) != 0) {
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

void stop_intake(int listen_fd, ListenerKind kind)
{
    // A unix socket shut for reading refuses connect(), and still gives
    // accept() the connections already queued. A TCP listener has no such
    // state (shutting it resets its queue): it is closed once its queue is
    // empty instead.
    if (kind == ListenerKind::local)
        ::shutdown(listen_fd, SHUT_RD);
}
