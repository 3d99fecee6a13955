// An owned file descriptor (a template file, the mail server's socket),
// closed when it goes out of scope.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int f) : fd(f) {}
    Descriptor(Descriptor&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            if (fd >= 0) ::close(fd);
            fd = other.fd;
            other.fd = -1;
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    bool valid() const { return fd >= 0; }
};

// Whether the open file is a plain file of this process's user that its
// group and others may neither read nor write: what the program keeps for
// itself (tables, tokens) is used only then, never one another user made.
inline bool private_file(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}
