#pragma once
// Finding the overlapping mates of a window for Depthsurvey's mate-overlap counting, with the
// pairing rule of extractOverlappingMates (read_clip.h): among the reads whose mate position lies
// before their own end, in list order, the first read of a name waits for the next one of that
// name, and the two move out as a pair (the waiting one first); a third read of the name waits
// anew.
//
// Every window pairs a few hundred reads, so the shared function's per-call map (a node allocated
// per read, the whole name hashed a character at a time) costs more than the counting it feeds.
// This table is kept by the engine from window to window: open addressing over a flat array,
// emptied by a generation number rather than cleared, and names hashed eight bytes a step. Names
// are still compared in full, so the pairs are the same ones whatever the hash does.
#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

class Read;

namespace depthsurvey {

class MateTable {
public:
    // Moves the pairs of overlapping mates from reads to out, as described above.
    void extract(std::list<Read*>& reads, std::list<Read*>& out);

private:
    struct Slot {
        uint64_t hash = 0;
        uint32_t generation = 0;  // the slot is in use in this window when equal to `generation`
        bool waiting = false;     // holds a read of the name that waits for its mate
        std::list<Read*>::iterator read;
    };
    void prepare(size_t reads);

    // The slots of the largest window so far; a window uses the first `used` (a power of two, at
    // least twice its reads), so that after a deep region the table stays as compact as the
    // window is.
    std::vector<Slot> slots;
    size_t used = 0;
    uint32_t generation = 0;
};

}  // namespace depthsurvey
