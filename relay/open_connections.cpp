/*
 * Walks the process's own descriptor table, keeps the sockets bound to the given local port, and
 * shuts down those that are not listening. An entry has to pass the checks on name, type and port
 * in turn before it is touched.
 */
#include "relay/open_connections.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

namespace velorin::relay {
namespace {

// An accepted socket has the listener's port as its local port. -1 stands for a failed lookup or
// another address family, and equals no real port.
int _local_port(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    }
    return -1;
}

struct _DirClose {
    void operator()(DIR* folder) const { closedir(folder); }
};

bool _is_listening(int fd) {
    int listening = 0;
    socklen_t length = sizeof listening;
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0;
}

}  // namespace

void shut_down_accepted_connections(int port) {
    // Where /proc is missing, stop() still finishes once idle connections time out.
    const std::unique_ptr<DIR, _DirClose> folder(opendir("/proc/self/fd"));
    if (!folder) {
        return;
    }
    while (const dirent* entry = readdir(folder.get())) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", where strtol consumes nothing and leaves end at the start of the
        // name.
        if (end == entry->d_name || *end != '\0') {
            continue;
        }
        struct stat info {};
        // The descriptor opendir holds is listed too; being a directory, it drops out here.
        if (fstat(static_cast<int>(fd), &info) != 0 || !S_ISSOCK(info.st_mode)) {
            continue;
        }
        const int socket = static_cast<int>(fd);
        if (_local_port(socket) == port && !_is_listening(socket)) {
            shutdown(socket, SHUT_RDWR);
        }
    }
}

}  // namespace velorin::relay
