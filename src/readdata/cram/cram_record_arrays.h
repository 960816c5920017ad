// The record copies of a CRAM file being written. A container keeps a private copy of every record
// handed to it until it is encoded; allocating and freeing a copy per record costs more than the
// copying. Once a container is encoded its copies go back to the file, and the file's next
// containers copy their records into them (a copy's buffer grows as needed). Encodes run on other
// threads than the one adding records, so the file's arrays are locked.
#pragma once

#include <mutex>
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

private:
    std::mutex m;
    std::vector<std::vector<bam1_t*>> arrays;
};
