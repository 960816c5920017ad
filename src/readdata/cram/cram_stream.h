// The byte streams of the CRAM codec: every byte the codec reads (files and .crai indexes alike)
// goes through these functions over an IOHandle, so CRAM files may be local or remote. Also the
// one lock that all open CRAM files share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

class IOHandle;

IOHandle* cramio_stream_open(const char* path, const char* mode);
// A gzip stream (for .crai files); the mode's digit, if any, is the compression level.
IOHandle* cramio_stream_gzopen(const char* path, const char* mode);
int cramio_stream_close(IOHandle* s);
IOHandle* cramio_stream_dup(IOHandle* s);
size_t cramio_stream_read(void* buf, size_t size, size_t count, IOHandle* s);
size_t cramio_stream_write(const void* buf, size_t size, size_t count, IOHandle* s);
int cramio_stream_getc(IOHandle* s);
int cramio_stream_putc(int c, IOHandle* s);
int64_t cramio_stream_tell(IOHandle* s);
int cramio_stream_seek(IOHandle* s, int64_t offset, int whence);
int cramio_stream_flush(IOHandle* s);
// Reads one line of at most size - 1 bytes (the newline included) and ends it with a NUL; null
// when nothing was read.
char* cramio_stream_gets(char* buf, int size, IOHandle* s);

std::mutex& cram_lock_get();
void cram_lock_put(std::mutex& m);
void cram_lock(std::mutex& m);
void cram_unlock(std::mutex& m);
