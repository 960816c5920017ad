// The CRAM file layer: variable-length integers (ITF8, LTF8), blocks with their CRC32 and
// uncompression, container headers, the file definition and the SAM header container, and the
// cram_fd itself (open, options, close).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>
#include <string>

#include "readdata/cram/cram_structs.h"

// ITF8 / LTF8 from [cp, end): the number of bytes used, or 0 when the value runs past end.
int safe_itf8_get(const uint8_t* cp, const uint8_t* end, int32_t* val);
int safe_ltf8_get(const uint8_t* cp, const uint8_t* end, int64_t* val);
// Writes the encoding at cp (room for 5 / 9 bytes); returns the bytes written.
int itf8_put(uint8_t* cp, int32_t val);
int ltf8_put(uint8_t* cp, int64_t val);

// Reads one block from the file's stream (checking its CRC32 in 3.x unless ignore_crc32).
// Null on failure, with the file's error bits set. With spare buffers, the data goes into one of
// them (taken from the list).
std::unique_ptr<cram_block> cram_read_block(cram_fd* fd, std::vector<std::vector<uint8_t>>* spare = nullptr);
// Turns a block of any stored method into RAW data in place: 0 or -1. With spare buffers, the
// uncompressed data goes into one of them, and the compressed data's buffer joins them.
int cram_uncompress_block(cram_block* b, std::vector<std::vector<uint8_t>>* spare = nullptr);
// cram_uncompress_block for a rANS or gzip block, on any thread and without a message: the data
// goes into `out` (sized by the caller), which gets the compressed data's buffer back.
// False, with the block as it was, for any other block or any failure (cram_uncompress_block
// then gives the verdict and its message).
bool cram_uncompress_block_quietly(cram_block* b, std::vector<uint8_t>& out);
// From spare buffers (may be null) a buffer of n bytes for a caller that writes every one of
// them: the smallest that holds them without growing, else the largest; a new buffer when there
// are none. As many bytes as it held are left as they were; only those it did not hold are filled.
std::vector<uint8_t> cram_take_buffer(std::vector<std::vector<uint8_t>>* spare, size_t n);
// Reads the next container header; null at a failure (error bits set). The end-of-file container
// comes back with is_eof set.
std::unique_ptr<cram_container> cram_read_container(cram_fd* fd);

// Opening for reading fails (null) on a file that is not CRAM, of a version not read here, or
// with an unreadable header; *why (when given) then says what was refused, if more than errno.
cram_fd* cramfd_open(const char* path, const char* mode, std::string* why = nullptr);
// A file over an opened stream (taken over); reads the file definition and the SAM header.
cram_fd* cramfd_attach(IOHandle* fp, const char* path, const char* mode, std::string* why = nullptr);
int cramfd_close(cram_fd* fd);
cramhdr* cramfd_read_header(cram_fd* fd);
// Seeks the file's stream; forgets a read-ahead (it no longer lies where the reader goes next).
int cramfd_seek(cram_fd* fd, int64_t offset, int whence);
// Where the reader stands: the stream's position, or with a read-ahead pending where the stream
// stood before it.
int64_t cramfd_tell(cram_fd* fd);

// Options by numeric code (the access layer maps names to codes).
enum cram_option : int {
    CRAM_OPT_DECODE_MD = 0,
    CRAM_OPT_PREFIX = 1,
    CRAM_OPT_VERBOSITY = 2,
    CRAM_OPT_SEQS_PER_SLICE = 3,
    CRAM_OPT_SLICES_PER_CONTAINER = 4,
    CRAM_OPT_RANGE = 5,
    CRAM_OPT_VERSION = 6,
    CRAM_OPT_EMBED_REF = 7,
    CRAM_OPT_IGNORE_MD5 = 8,
    CRAM_OPT_MULTI_SEQ_PER_SLICE = 10,
    CRAM_OPT_NO_REF = 11,
    CRAM_OPT_USE_BZIP2 = 12,
    CRAM_OPT_USE_LZMA = 16,
    CRAM_OPT_USE_RANS = 17,
    CRAM_OPT_IGNORE_CRC32 = 101,
    CRAM_OPT_COMPRESSION_LEVEL = 102,
};

// Marks an error: bits, and errno when given.
void cramfd_fail(cram_fd* fd, int bits, int err = 0);
