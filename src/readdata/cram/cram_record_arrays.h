// The record copies of CRAM files being written. A container keeps a private copy of every record
// handed to it until it is encoded; allocating and freeing a copy per record costs more than the
// copying. Once a container is encoded its copies go back, and later containers copy their records
// into them (a copy's buffer grows as needed). The copies are shared by every file of the process:
// a run writes one part file per shard, and a part that starts with copies an earlier part has
// finished with neither allocates them (touching fresh memory a page at a time) nor frees them all
// again when it closes. Encodes run on other threads than the one adding records, so the shared
// arrays are locked.
#pragma once

#include <vector>

struct bam1_t;

class cram_record_arrays {
public:
    cram_record_arrays() = default;
    cram_record_arrays(const cram_record_arrays&) = delete;
    cram_record_arrays& operator=(const cram_record_arrays&) = delete;
    ~cram_record_arrays();

    // Spare copies for a new container (none when no container has given any back).
    std::vector<bam1_t*> take();
    // Takes the copies back (their contents are dropped); `copies` is left empty.
    void give(std::vector<bam1_t*>& copies);
};
