// Byte buffers of the blocks a CRAM encoder fills, compresses and writes. A fresh buffer of a
// megabyte comes from the kernel a page at a time (a page fault for every 4 kB first touched) and
// goes back to it when freed, so filling fresh ones for every slice costs more than the copying
// itself. Buffers that are done with (a block's raw data once compressed, a losing trial result,
// the data of a written block) are kept instead and handed out again. The buffers are shared by
// all threads: an encode task fills them and the thread that writes its container lets them go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// An empty buffer with room for at least `room` bytes: the smallest kept one that is large
// enough, else a new one.
std::vector<uint8_t> cram_buffer_take(size_t room);
// Keeps b's room for a later take and leaves b empty without room. Small buffers, and buffers
// beyond what is kept already, are freed.
void cram_buffer_give(std::vector<uint8_t>& b);
