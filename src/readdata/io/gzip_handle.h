// A plain gzip stream (any number of concatenated members when reading, one member when writing)
// through another handle. Sequential only: no seek, no dup.
#pragma once

#include <zlib.h>

#include "readdata/io/iohandle.h"

class GzipHandle : public BufferIOHandle {
public:
    static constexpr size_t kBufferSize = 16384;
    static constexpr size_t kCompressedSize = 65536;

    // Takes ownership of inner; reads when inner reads, writes when it writes. level 0-9 or -1
    // (zlib's default) applies to writing.
    GzipHandle(IOHandle* inner, int level);
    ~GzipHandle() override;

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
    int finish();

    std::unique_ptr<IOHandle> inner;
    z_stream zs{};
    bool zinit = false;
    std::unique_ptr<char[]> zbuf;
    size_t zsize = kCompressedSize;
    bool in_member = false;  // reader: inside a member whose end has not been seen
    int pending_error = 0;   // reader: the stream failed; reported once the bytes before it are taken
    bool finished = false;
};
