#include "base/crc32.h"

#include <libdeflate.h>

// libdeflate picks a carry-less-multiply kernel for the processor at run time and keeps only
// constant tables, so there is no engine object to create or share.
uint32_t crc32Update(uint32_t crc, const void* data, size_t size) {
    if (size == 0) return crc;
    return libdeflate_crc32(crc, data, size);
}
