// Memory for the constant tables that static initialisers build before main.
#pragma once

#include <cstddef>

// Zeroed memory for `count` objects of T, kept until the process ends. The tables of a run are
// carved from one region that the system may back with a transparent huge page: touching a
// megabyte of tables in 4 KiB pages costs hundreds of page faults at every start, one huge page
// costs one. Not thread-safe; meant for static initialisers.
void* tableMemory(size_t bytes, size_t align);

template <class T>
T* tableArray(size_t count) {
    return static_cast<T*>(tableMemory(count * sizeof(T), alignof(T) < 64 ? 64 : alignof(T)));
}
