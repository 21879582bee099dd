/*
 * Puts the calling process into a fresh network namespace, first with the rights it has and, if
 * that is refused, through a user namespace that grants them. It then raises loopback, which is
 * down in a new namespace, so that local sockets work. Failures are reported on standard error and
 * by the result, without ending the run.
 */
#include "tests/support/PrivateNetwork.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace testsupport {
namespace {

bool WriteFile(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

bool BringLoopbackUp() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // Read first, because SIOCSIFFLAGS sets the whole flag word: the bits already there must go
    // back with the new ones.
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    ::close(fd);
    return ok;
}

}  // namespace

bool EnterPrivateNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) {
        // Unprivileged: a user namespace of our own grants the right.
        uid_t uid = ::getuid();
        // Both ids are taken before the unshare; in a new user namespace they read as the overflow
        // id until mapped.
        gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            std::fprintf(stderr,
                         "warning: no private network namespace (%s); test runs in the host network\n",
                         std::strerror(errno));
            return false;
        }
        // Must precede gid_map: the kernel refuses that map to an unprivileged process until
        // setgroups is denied. A map line is inside id, outside id, length, so uid 1000 gives
        // "1000 1000 1" and keeps its number.
        WriteFile("/proc/self/setgroups", "deny");
        WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
        WriteFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
    }
    if (!BringLoopbackUp()) {
        std::fprintf(stderr, "warning: loopback could not be brought up in the private network namespace\n");
        return false;
    }
    return true;
}

}  // namespace testsupport
