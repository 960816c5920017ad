// The per-thread recycle bin of the read source: the read objects and record buffers it makes and
// drops by the thousand per window.
//
// A walker makes the reads of a window and drops them a few windows later, in first-in first-out
// order, which keeps the general allocator on its slow paths. Each thread keeps the blocks it was
// given back for its next takes: buffers in power-of-two size classes from 256 bytes to 64 KiB,
// objects in 16-byte size classes up to 256 bytes; larger ones, and those beyond what a class
// keeps, go straight to the allocator. Every block is plain malloc (buffers) or operator new
// (objects) memory, so a block may be given back on another thread than the one that took it, and
// a buffer may be grown with realloc or released with free by its owner instead.
//
// Under AddressSanitizer the bin works the same, and the blocks it holds are poisoned until they
// are taken again: a read used after it was dropped is reported as a use after poison.
#pragma once

#include <cstddef>
#include <cstdint>

class ReadRecycleBin {
public:
    // A buffer of at least need bytes (need > 0), its size in *capacity; throws std::bad_alloc.
    static uint8_t* takeBuffer(int need, int* capacity);
    // Gives back a buffer of capacity bytes (null: nothing).
    static void giveBuffer(uint8_t* p, int capacity);
    // Memory for an object of n bytes; throws std::bad_alloc.
    static void* takeObject(size_t n);
    // Gives back what takeObject(n) returned (null: nothing).
    static void giveObject(void* p, size_t n);
};
