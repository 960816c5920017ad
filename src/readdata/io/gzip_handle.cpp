/*
 * Inflates or deflates a gzip stream on its way between the base class's buffer and an inner
 * handle. When reading, BufferIOHandle calls fill, which pulls compressed bytes into zbuf and
 * inflates them into buf. When writing, it calls flush, which deflates buf through zbuf into
 * inner. The zlib state lives across these calls, and only finish, run by close or the destructor,
 * writes the end of the stream; until then the output is incomplete.
 */
#include "readdata/io/gzip_handle.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

GzipHandle::GzipHandle(IOHandle* inner_, int level)
    : BufferIOHandle(inner_ && inner_->rw_mode, kBufferSize), inner(inner_) {
    zbuf.reset(new char[zsize]);
    // 31 is zlib's largest window (15) plus 16, which selects the gzip header and trailer instead
    // of the zlib ones.
    int r = rw_mode ? deflateInit2(&zs, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) : inflateInit2(&zs, 31);
    // zinit stays false here, so fill and flush refuse to run and finish does not release a state
    // that was never set up.
    if (r != Z_OK) {
        fail(ENOMEM);
        return;
    }
    zinit = true;
}

GzipHandle::~GzipHandle() {
    finish();
}

IOHandle* GzipHandle::dup() {
    fail(EINVAL);
    return nullptr;
}

IOHandle* GzipHandle::open(const char* url, const char* mode) {
    if (!inner) return nullptr;
    IOHandle* h = inner->open(url, mode);
    if (!h) return nullptr;
    // The first run of digits in the mode is the level and a 'u' overrides it: "w6" gives 6, "wu"
    // gives 0, plain "w" gives -1.
    int level = -1;
    const char* d = strpbrk(mode, "0123456789");
    if (d) level = (int)strtol(d, nullptr, 10);
    if (strchr(mode, 'u')) level = 0;
    return new GzipHandle(h, level);
}

ssize_t GzipHandle::read(void* dst, size_t n) {
    if (!inner) return fail(EBADF);
    return BufferIOHandle::read(dst, n);
}

ssize_t GzipHandle::write(const void* src, size_t n) {
    if (!inner) return fail(EBADF);
    return BufferIOHandle::write(src, n);
}

ssize_t GzipHandle::read_until(void* dst, size_t n, char delim) {
    if (!inner) return fail(EBADF);
    return BufferIOHandle::read_until(dst, n, delim);
}

off_t GzipHandle::seek(off_t, int) { return fail(EINVAL); }
off_t GzipHandle::size() { return inner ? inner->size() : -1; }
time_t GzipHandle::mtime() { return inner ? inner->mtime() : -1; }

int GzipHandle::fill() {
    if (rw_mode || !inner || !zinit || finished) return fail(EBADF);
    if (pending_error) return fail(pending_error);
    zs.next_out = (Bytef*)buf;
    zs.avail_out = (uInt)size_;
    int err = 0;
    while (zs.avail_out > 0) {
        // Compressed bytes left over when buf filled up stay in zs for the next call, so inner is
        // read only once they are used up.
        if (zs.avail_in == 0) {
            ssize_t k = inner->read(zbuf.get(), zsize);
            if (k < 0) {
                err = inner->error() ? inner->error() : EIO;
                break;
            }
            if (k == 0) {
                // The data ends here. Inside a member that means the file was cut: an error,
                // never a silently shorter stream.
                if (in_member) err = EIO;
                break;
            }
            zs.next_in = (Bytef*)zbuf.get();
            zs.avail_in = (uInt)k;
        }
        in_member = true;
        int r = inflate(&zs, Z_NO_FLUSH);
        // The reset keeps next_in and avail_in, so the rest of zbuf is read as the next member. If
        // the input ends right here, in_member is false and the end is a normal one.
        if (r == Z_STREAM_END) {
            // Members follow one another: the next bytes start a new one.
            inflateReset(&zs);
            in_member = false;
            continue;
        }
        // Z_BUF_ERROR only means that inflate could make no progress with what it had; the loop
        // brings more input or ends on a full buffer.
        if (r != Z_OK && r != Z_BUF_ERROR) {
            err = EIO;
            break;
        }
    }
    size_t produced = size_ - zs.avail_out;
    cur = buf;
    avail = produced;
    offset += (off_t)produced;
    if (err) {
        // Hand out what was inflated before the failure; this and every later refill fail.
        pending_error = err;
        if (produced > 0) return 0;
        return fail(err);
    }
    return 0;
}

int GzipHandle::flush() {
    if (!rw_mode || !inner || !zinit || finished) return fail(EBADF);
    zs.next_in = (Bytef*)buf;
    zs.avail_in = (uInt)(size_ - avail);
    while (zs.avail_in > 0) {
        zs.next_out = (Bytef*)zbuf.get();
        zs.avail_out = (uInt)zsize;
        // Z_NO_FLUSH lets zlib hold bytes back for better compression, so a successful flush
        // empties buf but need not make its data reach inner.
        if (deflate(&zs, Z_NO_FLUSH) != Z_OK) return fail(EIO);
        ssize_t k = (ssize_t)(zsize - zs.avail_out);
        if (k > 0 && inner->write(zbuf.get(), (size_t)k) != k) return fail(inner->error() ? inner->error() : EIO);
    }
    cur = buf;
    avail = size_;
    return 0;
}

int GzipHandle::finish() {
    // A second call, such as the destructor's after close, does no work and repeats the recorded
    // outcome.
    if (finished) return errnum ? -1 : 0;
    finished = true;
    if (zinit) {
        if (rw_mode) {
            zs.next_in = (Bytef*)buf;
            zs.avail_in = (uInt)(size_ - avail);
            // The finish may need more than one output buffer (an incompressible tail at level 0).
            int r = Z_OK;
            // Z_OK means zlib has more to give, Z_STREAM_END that the trailer is out. A recorded
            // error stops the output, yet the zlib state is still released and inner still closed
            // below.
            while (errnum == 0 && inner && r == Z_OK) {
                zs.next_out = (Bytef*)zbuf.get();
                zs.avail_out = (uInt)zsize;
                r = deflate(&zs, Z_FINISH);
                if (r != Z_OK && r != Z_STREAM_END) {
                    fail(EIO);
                    break;
                }
                ssize_t k = (ssize_t)(zsize - zs.avail_out);
                if (k > 0 && inner->write(zbuf.get(), (size_t)k) != k) fail(inner->error() ? inner->error() : EIO);
            }
            cur = buf;
            avail = size_;
            deflateEnd(&zs);
        } else {
            inflateEnd(&zs);
        }
        zinit = false;
    }
    if (inner && inner->close() != 0 && errnum == 0) errnum = inner->error() ? inner->error() : EIO;
    return errnum ? -1 : 0;
}

int GzipHandle::close() { return finish(); }
