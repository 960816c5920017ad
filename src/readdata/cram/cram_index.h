// The .crai index: gzip text, one line of six numbers per slice (reference id, 1-based start,
// span, container offset, slice offset, slice size). Loaded into one node array per reference,
// entries contained in an earlier one nested below it.
#pragma once

#include <cstdint>

struct cram_fd;

// One .crai entry as the writers collect it: one slice (or one reference run of a multi-reference
// slice). Written to the .crai with start + 1.
struct cram_index {
    int refid = 0;
    int start = 0;       // 0-based
    int span = 0;
    int64_t offset = 0;  // container offset in the file
    int slice = 0;       // slice offset from the start of the container's data (its landmark)
    int len = 0;         // slice size in bytes
};

struct cram_index_node {
    int nchildren = 0;
    int capacity = 0;
    cram_index_node* children = nullptr;
    int refid = 0;
    int start = 0;  // 1-based
    int end = 0;    // 1-based inclusive
    int slice = 0;  // slice offset (landmark)
    int len = 0;    // slice size
    int64_t offset = 0;  // container offset
};

// Loads "<path>.crai" into *index (array indexed by reference id + 1) and *size: 0 / -1. Nothing
// happens when *index is already loaded.
int cram_index_load(cram_index_node** index, int* size, const char* path);
void cram_index_free(cram_index_node* index, int size);
// The first top-level entry of refid containing the 1-based pos, else the last starting before
// it, else the first; null when the reference has no entries.
cram_index_node* cram_index_query(cram_index_node* index, int size, int refid, int64_t pos,
                                  cram_index_node* from);
// Positions the file on its recorded range through the attached index: 0 / -1.
int cramfd_seek_range(cram_fd* fd);
