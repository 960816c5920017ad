// Read-ahead for a CRAM reader. Uncompressing a slice's blocks (the qualities' order-1 rANS
// above all) is close to half of reading one; a reader alone on a large contig does it on its own
// thread while the pool's other workers sit idle. So while a worker is idle, the reader reads the
// next slice's blocks as stored (and the container around it when the slice is the first of a
// container) and hands their uncompression to the pool; it decodes the records of its current
// slice meanwhile and takes the next slice uncompressed when it gets there.
//
// The reader (cram_decode.cpp) keeps every decision of a plain reader: it reads ahead only what
// it would read next, reparses nothing, and takes the slice only at the offset a plain reader
// would read it from. Anything that failed ahead is not reported: the read-ahead is dropped and
// the reader meets the same failure, with its message, when it gets there. A worker uncompresses
// only what cannot fail noisily (rANS, and gzip through libdeflate); any block it left stored the
// reader uncompresses as before.
//
// Buffers: the uncompressed data goes into buffers the reader already owns (its spare block
// buffers), handed to the worker with the job and back with the slice. Buffers fresh from a
// worker's own heap would fault their pages in on every slice and cost more than they save.
//
// Threads: the reader makes, launches, settles and drops a CramSliceAhead on its own thread. Pool
// tasks share only the job (shared ownership) and take its blocks one at a time, as the reader
// does when it settles: a task that starts after the reader settled or dropped it finds no block
// left and does nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "readdata/cram/cram_structs.h"

class thread_coop;

class CramSliceAhead {
public:
    CramSliceAhead() = default;
    // Leaves the blocks being uncompressed now to finish on their own (their buffers go with the
    // job); the others are not uncompressed.
    ~CramSliceAhead();
    CramSliceAhead(const CramSliceAhead&) = delete;
    CramSliceAhead& operator=(const CramSliceAhead&) = delete;

    // The stream positions of what was read ahead.
    int64_t containerAt = -1;  // the container header's offset when the container was read ahead
    int64_t sliceAt = 0;       // the slice header block's offset
    int64_t endPos = 0;        // just after the slice's last block: where the stream stands
    // The container and its compression header block as read (until taken), when read ahead.
    std::unique_ptr<cram_container> container;
    std::unique_ptr<cram_block> compHdr;

    // Offers the uncompression of the slice's stored blocks to the pool, each into a buffer taken
    // from `spare` (the reader's). The slice is the job's until settle().
    void launch(std::unique_ptr<cram_slice> slice, thread_coop* pool, std::vector<std::vector<uint8_t>>& spare);
    // The slice, its blocks uncompressed as far as the job got: uncompresses here the blocks no
    // task took yet and waits for the others. Unused buffers go back to `spare`.
    std::unique_ptr<cram_slice> settle(std::vector<std::vector<uint8_t>>& spare);

    struct Job;

private:
    std::shared_ptr<Job> job;
};
