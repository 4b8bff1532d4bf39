// Readiness: systemd's notification socket (a datagram "READY=1" once the
// workers serve, "STOPPING=1" when a stop begins) and, for any other
// supervisor, a line on a descriptor it hands over.
#include "fastcgi/fastcgi.h"

#include <cstdlib>
#include <cstring>
#include <sys/un.h>
#include <unistd.h>

// Sends one state to the socket NOTIFY_SOCKET names, when it names one: a
// path, or an abstract name written with a leading "@".
static void notify_systemd(std::string_view state)
{
    const char *named = std::getenv("NOTIFY_SOCKET");
    std::string_view name = named ? named : "";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() < 2 || name.size() >= sizeof address.sun_path || (name[0] != '/' && name[0] != '@'))
        return;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@')
        address.sun_path[0] = '\0';
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    (void)!::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&address), size);
    ::close(fd);
}

void tell_ready(int ready_fd)
{
    static bool told = false;
    if (told)
        return;
    told = true;
    notify_systemd("READY=1");
    if (ready_fd >= 0) {
        (void)!::write(ready_fd, "ready\n", 6);
        ::close(ready_fd);
    }
}

void tell_stopping()
{
    notify_systemd("STOPPING=1");
}
