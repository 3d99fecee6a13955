#include "smtp/reply.h"

#include <sys/select.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "form/listing.h"
#include "form/page.h"
#include "settings.h"
#include "smtp/connection.h"

namespace {

// One receive at most fills this buffer, less the NUL that ends the text.
constexpr std::size_t RECEIVE_BUFFER_SIZE = 4096;

char sReceiveBuffer[RECEIVE_BUFFER_SIZE];
int error = 0;  // of the last failed receive

void set_buffer(std::string_view text) {
    std::memcpy(sReceiveBuffer, text.data(), text.size());
    sReceiveBuffer[text.size()] = '\0';
}

bool wait_readable(int hSocket) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(hSocket, &readable);
    timeval tmval{settings::tmval_seconds, settings::tmval_microseconds};
    return ::select(hSocket + 1, &readable, nullptr, nullptr, &tmval) > 0;
}

bool is_blank(std::string_view reply) {
    return reply.empty() || reply == " " || reply == "\n";
}

}  // namespace

std::string_view leersock(int hSocket) {
    error = 0;
    sReceiveBuffer[0] = '\0';
    if (connection_abandoned()) {
        set_buffer(REPLY_ERROR);
        return std::string_view(sReceiveBuffer);
    }
    for (;;) {
        const bool readable = wait_readable(hSocket);
        const ssize_t iLength = ::recv(hSocket, sReceiveBuffer, RECEIVE_BUFFER_SIZE - 1, 0);
        if (iLength > 0) {
            sReceiveBuffer[iLength] = '\0';
            if (readable) break;
            continue;  // data came after the wait ran out: wait once more
        }
        error = iLength == 0 ? 0 : errno;
        if (iLength < 0 && (error == EINTR)) continue;
        if (error == EWOULDBLOCK || error == EAGAIN) break;
        if (error != 0 && error != ECONNRESET)
            page_write("Socket error!:" + std::to_string(static_cast<long>(error)) + "<br>\n");
        set_buffer(REPLY_ERROR);
        break;
    }
    return std::string_view(sReceiveBuffer);
}

std::string_view leer(int hSocket) {
    const std::time_t tiempoinicio = std::time(nullptr);
    std::string_view reply = leersock(hSocket);
    while (is_blank(reply)) {
        reply = leersock(hSocket);
        if (std::time(nullptr) - tiempoinicio > settings::timeoutserver) reply = REPLY_TIMEOUT;
    }
    if (settings::debug_on) page_write("<pre>" + corchete(reply) + "<br> --***-- </pre>\n");
    return reply;
}
