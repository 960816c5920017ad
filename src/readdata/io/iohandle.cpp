/*
 * Provides the defaults that handles inherit, the buffering shared by the byte streams, and the
 * handle on a file descriptor. BufferIOHandle copies between the caller and buf, and calls the
 * virtual fill or flush when avail reaches 0. For a reader, avail counts unread bytes and offset
 * is the stream position just past the buffer; for a writer, avail counts free space and offset is
 * the position where the buffer's bytes will go. Code that refills, drains or repositions must
 * change cur, avail and offset together, since tell is computed from them.
 */
#include "readdata/io/iohandle.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/temp_files.h"
#include "readdata/io/io_support.h"

// ---------------------------------------------------------------------------------------------
// IOHandle

IOHandle::~IOHandle() = default;

// Returns -1 so that callers can record an error and leave in one statement. The error goes into
// both errnum, which stays with the handle, and the thread's errno.
int IOHandle::fail(int err) {
    errnum = err;
    errno = err;
    return -1;
}

int IOHandle::set_bufsize(size_t) { return 0; }

// Copies [begin, end) in pieces: 2500 bytes go as 1024, 1024 and 452. Returns -2 when reading
// fails and -3 when writing fails; a source that ends early still gives 0, so the caller cannot
// tell a short copy from the result.
int IOHandle::copy(IOHandle* src, off_t begin, off_t end, std::map<off_t, off_t>*) {
    char tmp[1024];
    src->seek(begin, SEEK_SET);
    while (begin < end) {
        size_t want = (size_t)std::min<off_t>(end - begin, (off_t)sizeof tmp);
        ssize_t k = src->read(tmp, want);
        if (k < 0) return -2;
        if (k == 0) break;
        if (write(tmp, (size_t)k) < 0) return -3;
        begin += k;
    }
    return 0;
}

// Finds the end by seeking there and back, so it moves the position for a moment and relies on a
// seek that supports SEEK_END.
off_t IOHandle::size() {
    off_t here = seek(0, SEEK_CUR);
    off_t end = seek(0, SEEK_END);
    seek(here, SEEK_SET);
    return end;
}

time_t IOHandle::mtime() { return -1; }
int IOHandle::set_async(thread_coop*, BGZFBlockCallback, void*) { return 0; }
long IOHandle::tell_async() { return -1; }
int IOHandle::error() { return errnum; }
const char* IOHandle::strerror() { return ::strerror(errnum); }

int IOHandle::vprintf(const char* fmt, va_list args) {
    char local[1024];
    va_list again;
    // The first vsnprintf uses up args, so formatting a second time into the larger buffer needs
    // its own copy.
    va_copy(again, args);
    int n = vsnprintf(local, sizeof local, fmt, args);
    int result;
    if (n < 0) {
        result = fail(errno ? errno : EINVAL);
    } else if (n < (int)sizeof local) {
        result = (int)write(local, (size_t)n);
    } else {
        char* big = (char*)malloc((size_t)n + 1);
        if (!big) {
            result = fail(ENOMEM);
        } else {
            vsnprintf(big, (size_t)n + 1, fmt, again);
            result = (int)write(big, (size_t)n);
            free(big);
        }
    }
    va_end(again);
    return result;
}

int IOHandle::printf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int r = vprintf(fmt, args);
    va_end(args);
    return r;
}

// ---------------------------------------------------------------------------------------------
// BufferIOHandle

BufferIOHandle::BufferIOHandle(bool write, size_t bufsize) : IOHandle(write) {
    size_ = bufsize;
    bufStorage.reset(new char[bufsize]);
    buf = bufStorage.get();
    cur = buf;
    // A writer starts with the whole buffer free; a reader starts with nothing, so its first read
    // calls fill.
    avail = write ? size_ : 0;
}

BufferIOHandle::~BufferIOHandle() {}

int BufferIOHandle::set_bufsize(size_t n) {
    // Pending output has to leave before the buffer is replaced; if that fails, the old buffer
    // stays in place. A size of 0 keeps the present buffer.
    if (rw_mode && flush() < 0) return -1;
    if (n > 0) {
        bufStorage.reset(new char[n]);
        buf = bufStorage.get();
        size_ = n;
    }
    cur = buf;
    avail = rw_mode ? size_ : 0;
    return 0;
}

// A refill that fails after some bytes were copied returns those bytes; the error stays recorded
// and the next call reports it, so no byte is lost and the position stays exact.
ssize_t BufferIOHandle::read(void* dst, size_t n) {
    if (rw_mode) return fail(EBADF);
    if (n == 0) return 0;
    char* out = (char*)dst;
    size_t done = 0;
    while (done < n) {
        if (avail == 0) {
            if (fill() < 0) return done > 0 ? (ssize_t)done : -1;
            // A fill that succeeds but brings nothing marks the end of the data, so a count below
            // n, or 0, is returned.
            if (avail == 0) break;
        }
        size_t k = std::min(n - done, avail);
        memcpy(out + done, cur, k);
        cur += k;
        avail -= k;
        done += k;
    }
    return (ssize_t)done;
}

ssize_t BufferIOHandle::write(const void* src, size_t n) {
    if (!rw_mode) return fail(EBADF);
    if (n == 0) return 0;
    const char* in = (const char*)src;
    size_t done = 0;
    while (done < n) {
        // A buffer that has just become full is flushed only when another byte needs room, so a
        // write can succeed and its error appear in a later write or in close.
        if (avail == 0 && flush() < 0) return -1;
        size_t k = std::min(n - done, avail);
        memcpy(cur, in + done, k);
        cur += k;
        avail -= k;
        done += k;
    }
    return (ssize_t)n;
}

// Copies up to and including the first delim, or n bytes if none comes sooner, carrying on across
// refills. With "ab\ncd" buffered and '\n' as delim, the hit is at 2 and 3 bytes are taken. No
// terminating zero is added.
ssize_t BufferIOHandle::read_until(void* dst, size_t n, char delim) {
    if (rw_mode) return fail(EBADF);
    if (n == 0) return 0;
    char* out = (char*)dst;
    size_t done = 0;
    while (done < n) {
        if (avail == 0) {
            if (fill() < 0) return done > 0 ? (ssize_t)done : -1;
            if (avail == 0) break;
        }
        size_t look = std::min(n - done, avail);
        const char* hit = (const char*)memchr(cur, delim, look);
        size_t k = hit ? (size_t)(hit - cur) + 1 : look;
        memcpy(out + done, cur, k);
        cur += k;
        avail -= k;
        done += k;
        if (hit) break;
    }
    return (ssize_t)done;
}

off_t BufferIOHandle::tell() const {
    // With offset 1000, a reader that has 300 unread bytes is at 700, and a writer with 300 bytes
    // pending is at 1300.
    return rw_mode ? offset + (off_t)(size_ - avail) : offset - (off_t)avail;
}

// Moves a reader to target and returns whether the underlying position must move as well. With
// offset 1000 and 400 bytes in the buffer, start is 600: target 700 only sets cur to buf + 100 and
// avail to 300. A target outside the buffer drops its contents; one equal to offset returns false,
// because the source already stands there.
bool BufferIOHandle::reposition(off_t target) {
    off_t start = offset - (off_t)(cur + avail - buf);
    if (start <= target && target < offset) {
        avail = (size_t)(offset - target);
        cur = buf + (target - start);
        return false;
    }
    cur = buf;
    avail = 0;
    bool moved = target != offset;
    offset = target;
    return moved;
}

// ---------------------------------------------------------------------------------------------
// POSIXIOHandle

POSIXIOHandle::POSIXIOHandle(const char* path, const char* mode)
    : BufferIOHandle(mode[0] == 'w', kBufferSize) {
    int flags = O_RDONLY;
    if (mode[0] == 'w')
        flags = O_WRONLY | O_CREAT | O_TRUNC;
    else if (mode[0] == 'q')
        flags = O_RDONLY | O_NONBLOCK;
    // Inputs are read more than once and by position: a pipe or device cannot serve that (a FIFO
    // would even block this open until a writer comes, and again on every later open), and an
    // endless one like /dev/zero would never end. Opened without waiting, then refused.
    const bool input = mode[0] == 'r';
    if (mode[0] == 'w' && std::strchr(mode, 'x'))
        fd = openCreatedFile(path);
    else
        fd = ::open(path, flags | O_CLOEXEC | (input ? O_NONBLOCK : 0), 0666);
    // fd stays negative, which makes the other methods refuse to work, and errnum keeps the reason
    // for the caller to look up.
    if (fd < 0) {
        fail(errno);
        return;
    }
    if (input) {
        struct stat st;
        const bool known = fstat(fd, &st) == 0;
        if (!known || !S_ISREG(st.st_mode)) {
            // errno is taken before the close, which may overwrite it.
            const int err = !known ? errno : S_ISDIR(st.st_mode) ? EISDIR : ESPIPE;
            ::close(fd);
            fd = -1;
            fail(err);
            return;
        }
        // The flag was needed only to open without waiting; the file is a regular one, so normal
        // blocking mode is restored.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    findLength();
}

POSIXIOHandle::POSIXIOHandle(int fd_, bool write) : BufferIOHandle(write, kBufferSize), fd(fd_) {
    if (fd >= 0) findLength();
}

// Shares the descriptor instead of duplicating it, so the original must stay open as long as this
// handle is used. The unnamed int only sets this constructor apart from the copy constructor.
POSIXIOHandle::POSIXIOHandle(const POSIXIOHandle& from, int)
    : BufferIOHandle(false, kBufferSize), fd(from.fd), length(from.length) {
    is_dup = 1;
}

// The length of a descriptor that cannot seek (pipe, terminal) stays unknown. A wrapped descriptor
// is put back where it was, and the buffer's file position starts there.
void POSIXIOHandle::findLength() {
    off_t here = lseek(fd, 0, SEEK_CUR);
    if (here < 0) return;
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) return;
    length = end;
    lseek(fd, here, SEEK_SET);
    offset = here;
}

// Closing has to happen here: by the time the base destructor runs, this class's flush can no
// longer be reached.
POSIXIOHandle::~POSIXIOHandle() { close(); }

IOHandle* POSIXIOHandle::dup() {
    if (fd < 0 || rw_mode) {
        fail(EBADF);
        return nullptr;
    }
    return new POSIXIOHandle(*this, 0);
}

IOHandle* POSIXIOHandle::open(const char* url, const char* mode) { return IOHandle::create(url, mode); }

// Writes out what is pending, then gives up the descriptor, which a duplicate leaves open for its
// owner. The result reflects any error recorded on the handle, not just one from closing, and a
// repeated call returns it again.
int POSIXIOHandle::close() {
    if (fd >= 0) {
        if (rw_mode) flush();
        if (!is_dup) ::close(fd);
        fd = -1;
    }
    return errnum != 0 ? -1 : 0;
}

ssize_t POSIXIOHandle::read(void* dst, size_t n) {
    if (fd < 0) return fail(EBADF);
    return BufferIOHandle::read(dst, n);
}

ssize_t POSIXIOHandle::write(const void* src, size_t n) {
    if (fd < 0) return fail(EBADF);
    return BufferIOHandle::write(src, n);
}

ssize_t POSIXIOHandle::read_until(void* dst, size_t n, char delim) {
    if (fd < 0) return fail(EBADF);
    return BufferIOHandle::read_until(dst, n, delim);
}

off_t POSIXIOHandle::seek(off_t off, int whence) {
    if (fd < 0) return fail(EBADF);
    // Asking for the position comes before the checks below, so it also works for writers and for
    // descriptors of unknown length.
    if (whence == SEEK_CUR && off == 0) return tell();
    if (rw_mode || length < 0) return fail(EBADF);
    off_t target;
    if (whence == SEEK_CUR)
        target = tell() + off;
    else if (whence == SEEK_END)
        target = length + off;
    else
        target = off;
    // The end itself is a valid target; the next read there finds no data.
    if (target < 0 || target > length) return fail(EINVAL);
    // A duplicate reads by explicit offset and must not move the file position it shares with the
    // original.
    if (reposition(target) && !is_dup) lseek(fd, target, SEEK_SET);
    return target;
}

int POSIXIOHandle::fill() {
    IO_ASSERT(!rw_mode);
    ssize_t k;
    do {
        // pread leaves the shared file position alone, so the original and its duplicates can each
        // read at their own offset.
        k = is_dup ? pread(fd, buf, size_, offset) : ::read(fd, buf, size_);
    } while (k < 0 && errno == EINTR);
    if (k < 0) return fail(errno);
    // offset moves to the end of the new buffer, as tell and reposition expect. At the end of the
    // file k is 0, which leaves avail at 0.
    offset += k;
    cur = buf;
    avail = (size_t)k;
    return 0;
}

int POSIXIOHandle::flush() {
    if (fd < 0 || !rw_mode) return fail(EBADF);
    size_t pending = size_ - avail;
    const char* p = buf;
    while (pending > 0) {
        // The system may take only part of the bytes, so the loop goes on with the rest. If 60 of
        // 100 are written and the next call fails, offset has grown by 60 and the other 40 move to
        // the front of buf, so tell gives the same position as before.
        ssize_t k = is_dup ? pwrite(fd, p, pending, offset) : ::write(fd, p, pending);
        if (k < 0) {
            if (errno == EINTR) continue;
            // Keep what was not written so that the handle's position stays truthful.
            memmove(buf, p, pending);
            cur = buf + pending;
            avail = size_ - pending;
            return fail(errno);
        }
        p += k;
        pending -= (size_t)k;
        offset += k;
    }
    cur = buf;
    avail = size_;
    return 0;
}

// The length measured when the handle was set up; bytes written since then are not counted.
off_t POSIXIOHandle::size() { return length; }

const char* IOHandle::openErrorText(int err) {
    // The constructor reports ESPIPE for an input that is neither a regular file nor a directory,
    // and the system's own text for it would speak of an illegal seek.
    if (err == ESPIPE) return "not a regular file (pipes and devices cannot be read as inputs)";
    return ::strerror(err);
}

time_t POSIXIOHandle::mtime() {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return -1;
    return st.st_mtime;
}
