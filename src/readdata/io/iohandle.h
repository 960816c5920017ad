// Byte-stream handles: one interface for every byte the system reads or writes, local or remote,
// plain or compressed. Handles never throw: failures return -1 (or null from create) and leave an
// errno value in the handle.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <sys/types.h>

class thread_coop;

// Reports where a block of a parallel BGZF writer really landed: `provisional` is the offset handed
// out by tell_async() (block number << 16 | offset), `real` the virtual offset of the same byte.
typedef void (*BGZFBlockCallback)(void* user, long provisional, long real);

class IOHandle {
public:
    virtual ~IOHandle() = 0;

    // A new reader of the same source with its own position; null (errno in the handle) if refused.
    virtual IOHandle* dup() = 0;
    // Opens another url of the same kind as this handle.
    virtual IOHandle* open(const char* url, const char* mode) = 0;
    virtual int close() = 0;
    virtual int set_bufsize(size_t n);
    virtual ssize_t read(void* dst, size_t n) = 0;
    virtual ssize_t write(const void* src, size_t n) = 0;
    virtual off_t seek(off_t offset, int whence) = 0;
    // Reads up to and including delim, at most n bytes; no terminating NUL is added.
    virtual ssize_t read_until(void* dst, size_t n, char delim) = 0;
    virtual int flush() = 0;
    // Appends src's bytes [begin, end) to this handle. Returns 0, -2 for a read failure of src,
    // -3 for a write failure here. `offsets` is filled only by BGZF handles.
    virtual int copy(IOHandle* src, off_t begin, off_t end, std::map<off_t, off_t>* offsets);
    virtual off_t size();
    virtual time_t mtime();
    virtual int set_async(thread_coop* coop, BGZFBlockCallback callback, void* user);
    virtual long tell_async();
    virtual int error();
    virtual const char* strerror();

    // Opens a local path, or a remote object for "s3://", "http://" and "https://" names. Modes:
    // "r" read; "q" read without blocking; "w" write, creating or truncating; "wx" write a local
    // file that createUniqueFile (base/temp_files.h) made: it is never created again and a
    // symbolic link in its place is not followed. Digits and 'u' give BGZF handles their level.
    static IOHandle* create(const char* url, const char* mode);
    // As create, but a name whose last component ends in ".gz" is wrapped in a BGZF handle.
    static IOHandle* create_gz(const char* url, const char* mode);
    static off_t file_size(const char* url);
    // The text for an errno left by create(): a local input that is not a regular file (a pipe,
    // device, socket or directory) is refused with ESPIPE, told as such here.
    static const char* openErrorText(int err);

    int vprintf(const char* fmt, va_list args);
    int printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    unsigned rw_mode : 1;  // 1: the handle writes
    unsigned is_dup : 1;   // 1: made by dup()
    int errnum = 0;        // last errno recorded; never cleared

protected:
    explicit IOHandle(bool write) : rw_mode(write ? 1 : 0), is_dup(0) {}
    IOHandle(const IOHandle&) = delete;
    IOHandle& operator=(const IOHandle&) = delete;
    // Records err in the handle and in errno; returns -1 for the callers' convenience.
    int fail(int err);
};

// A handle with one front buffer between the caller and the source or sink.
class BufferIOHandle : public IOHandle {
public:
    BufferIOHandle(bool write, size_t bufsize);
    ~BufferIOHandle() override = 0;

    int set_bufsize(size_t n) override;
    ssize_t read(void* dst, size_t n) override;
    ssize_t write(const void* src, size_t n) override;
    ssize_t read_until(void* dst, size_t n, char delim) override;

    // Refills the buffer in read mode: 0 (avail 0 at end of data) or -1.
    virtual int fill() = 0;

    off_t tell() const;
    // Moves the read position to target; true when the buffer was dropped and the source must be
    // repositioned.
    bool reposition(off_t target);

    // The next n bytes in place when the buffer already holds them (no refill), else null. The
    // pointer stays valid until the next read, fill or seek; consumeBuffered(n) then moves on as a
    // read of those n bytes would.
    const uint8_t* peekBuffered(size_t n) const {
        return !rw_mode && avail >= n ? reinterpret_cast<const uint8_t*>(cur) : nullptr;
    }
    void consumeBuffered(size_t n) {
        cur += n;
        avail -= n;
    }

protected:
    std::unique_ptr<char[]> bufStorage;
    char* buf = nullptr;  // bufStorage.get()
    char* cur = nullptr;
    size_t size_ = 0;
    size_t avail = 0;
    off_t offset = 0;
};

// A local file or an open descriptor.
class POSIXIOHandle : public BufferIOHandle {
public:
    static constexpr size_t kBufferSize = 16384;

    POSIXIOHandle(const char* path, const char* mode);
    POSIXIOHandle(int fd, bool write);
    ~POSIXIOHandle() override;

    IOHandle* dup() override;
    IOHandle* open(const char* url, const char* mode) override;
    int close() override;
    ssize_t read(void* dst, size_t n) override;
    ssize_t write(const void* src, size_t n) override;
    off_t seek(off_t offset, int whence) override;
    ssize_t read_until(void* dst, size_t n, char delim) override;
    int flush() override;
    off_t size() override;
    time_t mtime() override;
    int fill() override;

private:
    POSIXIOHandle(const POSIXIOHandle& from, int);  // positioned reading copy, made by dup()
    void findLength();

    int fd = -1;
    off_t length = -1;
};
