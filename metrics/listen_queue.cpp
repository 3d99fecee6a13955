/*
 * Asks the Linux kernel how full a listening socket's accept queue is. listen_queue looks at the
 * socket's address family and hands over to one of two ways of asking: a socket option for TCP, a
 * netlink request for a Unix socket. Each fills in the result only once it has its answer, so
 * after a failure the caller gets the initial -1 in both fields.
 */
#include "metrics/listen_queue.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "form/descriptor.h"

namespace {

// A listening TCP socket's TCP_INFO counts its accept queue in unacked and
// its backlog in sacked.
bool tcp_queue(int listener, ListenQueue& queue) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
    queue.waiting = info.tcpi_unacked;
    queue.length = info.tcpi_sacked;
    return true;
}

// A Unix socket's, asked of the kernel by its inode: UNIX_DIAG_RQLEN holds
// the queue and the backlog of a listening one.
bool unix_queue(int listener, ListenQueue& queue) {
    struct stat st {};
    // On a socket's descriptor this gives the socket's own inode, the number the diagnostics know
    // it by, not that of the file at its path.
    if (::fstat(listener, &st) != 0) return false;
    const Descriptor diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag.valid()) return false;
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } asked{};
    asked.header.nlmsg_len = sizeof asked;
    asked.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    asked.header.nlmsg_flags = NLM_F_REQUEST;
    asked.request.sdiag_family = AF_UNIX;
    asked.request.udiag_states = ~0U;
    asked.request.udiag_ino = static_cast<unsigned>(st.st_ino);
    asked.request.udiag_show = UDIAG_SHOW_RQLEN;
    // All ones turn the kernel's cookie check off; zeros would be compared with the socket's real
    // cookie and fail.
    asked.request.udiag_cookie[0] = asked.request.udiag_cookie[1] = ~0U;  // none
    if (::send(diag.fd, &asked, sizeof asked, 0) != static_cast<ssize_t>(sizeof asked))
        return false;
    alignas(nlmsghdr) char answer[1024];
    const ssize_t got = ::recv(diag.fd, answer, sizeof answer, 0);
    if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(unix_diag_msg)))) return false;
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    // A refusal by the kernel comes as an NLMSG_ERROR message, long enough to pass the size test
    // above, and is caught by its type.
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len > got) return false;
    const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
    // The bytes of attributes after the fixed part: a 44-byte message less 16 of header and 16 of
    // unix_diag_msg leaves 12, one attribute with its two 32-bit lengths.
    auto left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
    for (auto* attribute = reinterpret_cast<const rtattr*>(message + 1); RTA_OK(attribute, left);
         attribute = RTA_NEXT(attribute, left)) {
        if (attribute->rta_type != UNIX_DIAG_RQLEN) continue;
        unix_diag_rqlen lengths{};
        std::memcpy(&lengths, RTA_DATA(attribute), sizeof lengths);
        queue.waiting = lengths.udiag_rqueue;
        queue.length = lengths.udiag_wqueue;
        return true;
    }
    return false;
}

}  // namespace

ListenQueue listen_queue(int listener) {
    ListenQueue queue;
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (listener < 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return queue;
    if (address.ss_family == AF_UNIX)
        static_cast<void>(unix_queue(listener, queue));
    else
        static_cast<void>(tcp_queue(listener, queue));
    return queue;
}
