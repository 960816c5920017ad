#include "base/crc32.h"

#include <isa-l/crc.h>

// ISA-L picks a carry-less-multiply kernel for the processor at run time (the widest vectors it
// has) and keeps only constant tables, so there is no engine object to create or share. Its gzip
// CRC takes and returns the finished value, as zlib's crc32 does.
uint32_t crc32Update(uint32_t crc, const void* data, size_t size) {
    if (size == 0) return crc;
    return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), size);
}
