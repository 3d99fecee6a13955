/*
 * Adapts a plain descriptor to BodySource, one successful read() per call.
 */
#include "form/body.h"

#include <unistd.h>

#include <cerrno>

namespace {

long read_descriptor(void* from, char* buffer, std::size_t size) {
    const int fd = *static_cast<int*>(from);
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        // An interrupted read is retried, so a signal never passes for a failure.
        if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
}

}  // namespace

BodySource descriptor_body(int& fd) {
    return BodySource{read_descriptor, &fd};
}
