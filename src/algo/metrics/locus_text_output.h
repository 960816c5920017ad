#pragma once
// The per-locus text output of Depthsurvey, shared by the merge thread and the engines.
//
// Each engine writes its shard's lines into a part file, which the merge thread appends to the
// output in genome order. At 30x these lines are some 60 bytes per base, so the copy is much of
// the run's serial work. An engine whose shard comes right after the last shard merged may
// instead claim the output: it copies what its part holds so far, then writes its lines straight
// to the output, and the merge thread has nothing to copy for it. At one thread this is every shard
// after the first.
//
// "Right after" is by shard number: the shards that write lines are numbered in merge order (only
// the unmapped ones, which write none, are numbered first when they are cut first). So the first
// shard of a run with unmapped reads always goes through its part. The merge thread checks every
// merge against the claims, and a claim out of turn ends the run (std::runtime_error) rather than
// leave lines out of order.
//
// Thread use: claim from any engine; write and appendFile only by the engine holding the claim, or
// by the merge thread while nobody holds it; mergePart and mergeWritten on the merge thread.
#include <mutex>
#include <string>

class LocusTextOutput {
public:
    // fd: the output, positioned at its end (its header flushed); the path names it in messages.
    LocusTextOutput(std::string name, std::string path, int fd);

    // Engine side. True when the shard comes right after the last one merged and nobody holds the
    // output: the caller then holds it until its shard is merged, through mergeWritten.
    bool claim(int shardNumber);
    void write(const char* data, size_t n);
    // Appends the whole file at path (a part) to the output.
    void appendFile(const std::string& path);

    // Merge side, in genome order, once per shard with a part file (appended here; the caller then
    // removes it) or with its lines already written under a claim.
    void mergePart(int shardNumber, const std::string& partPath);
    void mergeWritten(int shardNumber);

private:
    [[noreturn]] void outOfTurn(int shardNumber) const;

    const std::string name, path;
    const int fd;
    std::mutex mutex;
    int lastMerged = -1;  // shard number of the last shard merged
    int holder = -1;      // shard number holding a claim, -1 for none
};
