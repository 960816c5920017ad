/*
 * Thin wrappers that give an IOHandle the calling style of C stdio, with failures folded into 0,
 * -1 or null, and the accessors of one process-wide mutex.
 */
#include "readdata/cram/cram_stream.h"

#include <cstdlib>

#include "readdata/io/gzip_handle.h"
#include "readdata/io/iohandle.h"

IOHandle* cramio_stream_open(const char* path, const char* mode) { return IOHandle::create(path, mode); }

IOHandle* cramio_stream_gzopen(const char* path, const char* mode) {
    bool write = mode && mode[0] == 'w';
    IOHandle* inner = IOHandle::create(path, write ? "w" : "r");
    if (!inner) return nullptr;
    // -1 stays when the mode has no digit; with several, the last wins, so "w16" gives level 6.
    int level = -1;
    for (const char* p = mode; p && *p; p++)
        if (*p >= '0' && *p <= '9') level = *p - '0';
    return new GzipHandle(inner, level);
}

// The handle is freed even when close fails, so s must not be used again.
int cramio_stream_close(IOHandle* s) {
    if (!s) return -1;
    int r = s->close();
    delete s;
    return r;
}

IOHandle* cramio_stream_dup(IOHandle* s) { return s ? s->dup() : nullptr; }

// The result counts bytes, not items, so it matches fread for size 1; an error and the end of the
// stream both give 0.
size_t cramio_stream_read(void* buf, size_t size, size_t count, IOHandle* s) {
    ssize_t r = s->read(buf, size * count);
    return r < 0 ? 0 : (size_t)r;
}

size_t cramio_stream_write(const void* buf, size_t size, size_t count, IOHandle* s) {
    ssize_t r = s->write(buf, size * count);
    return r < 0 ? 0 : (size_t)r;
}

int cramio_stream_getc(IOHandle* s) {
    // An unsigned char keeps byte 0xff at 255, apart from the -1 of end or failure.
    unsigned char c;
    return s->read(&c, 1) == 1 ? c : -1;
}

int cramio_stream_putc(int c, IOHandle* s) {
    unsigned char b = (unsigned char)c;
    return s->write(&b, 1) == 1 ? b : -1;
}

int64_t cramio_stream_tell(IOHandle* s) { return (int64_t)s->seek(0, SEEK_CUR); }

int cramio_stream_seek(IOHandle* s, int64_t offset, int whence) {
    return s->seek((off_t)offset, whence) < 0 ? -1 : 0;
}

int cramio_stream_flush(IOHandle* s) { return s->flush(); }

char* cramio_stream_gets(char* buf, int size, IOHandle* s) {
    if (size < 2) return nullptr;
    ssize_t n = s->read_until(buf, (size_t)size - 1, '\n');
    if (n <= 0) return nullptr;
    buf[n] = 0;
    return buf;
}

std::mutex& cram_lock_get() {
    static std::mutex m;
    return m;
}
void cram_lock_put(std::mutex&) {}
void cram_lock(std::mutex& m) { m.lock(); }
void cram_unlock(std::mutex& m) { m.unlock(); }
