// Opening the files that grid files are read from and written to in place.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace calvox {

// Whether a grid file may be read from or written into what the path names:
// a FIFO or a socket could keep the caller waiting for another process.
inline bool is_data_file(const struct stat& info)
{
    return S_ISREG(info.st_mode) || S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode);
}

// open() with these flags, for regular files and devices only; info describes
// what was opened. -1 when the open fails or finds something else. Opening
// does not wait: a FIFO is refused before anyone is needed at its other end.
inline int open_data_file(const char* fname, int flags, struct stat& info)
{
    const int fd = open(fname, flags | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    const int status_flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &info) != 0 || !is_data_file(info) || status_flags < 0
        || fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace calvox
