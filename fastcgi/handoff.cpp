#include "fastcgi/handoff.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

bool open_handoff(Handoff& handoff) {
    // Datagrams: each carries one descriptor, and no worker can take half
    // of another's message.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    handoff.give = pair[0];
    handoff.take = pair[1];
    return true;
}

namespace {

// Each hand-off's datagram: one byte, and room for one descriptor.
struct Datagram {
    char byte = 'c';
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    Datagram() {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    Datagram(const Datagram&) = delete;
    Datagram& operator=(const Datagram&) = delete;
};

}  // namespace

bool hand_over(const Handoff& handoff, int connection) {
    if (handoff.give < 0) return false;
    Datagram sending;
    cmsghdr* rights = CMSG_FIRSTHDR(&sending.message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &connection, sizeof(int));
    ssize_t sent = 0;
    do {
        sent = ::sendmsg(handoff.give, &sending.message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == 1;
}

int take_handed(const Handoff& handoff) {
    if (handoff.take < 0) return -1;
    Datagram taken;
    ssize_t got = 0;
    do {
        got = ::recvmsg(handoff.take, &taken.message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got != 1) return -1;
    const cmsghdr* rights = CMSG_FIRSTHDR(&taken.message);
    if (!rights || rights->cmsg_level != SOL_SOCKET || rights->cmsg_type != SCM_RIGHTS ||
        rights->cmsg_len != CMSG_LEN(sizeof(int)))
        return -1;
    int connection = -1;
    std::memcpy(&connection, CMSG_DATA(rights), sizeof(int));
    return connection;
}
