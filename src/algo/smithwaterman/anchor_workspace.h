// Work matrices of SWPairwiseAlignment::alignWithAnchors, carried across a series of reads that
// are aligned to one reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/smithwaterman/smith_waterman.h"

namespace SMITHWATERMAN {

// Rows are read letters (0..N) and columns reference letters (0..M), stride M+1 rounded up to a
// multiple of 4 so that the fills work four columns at a time.
// Forward matrices hold the prefix alignment scores from the read's start; backward matrices
// hold, at reversed row N-i and reversed column M-j, the best score of completing an alignment
// from forward cell (i, j) to its end; the join store keeps the forward scores of the cells that
// lie on an optimal alignment below the junction row.
struct AnchorWorkspace {
    // Lays the matrices out for an M x N pair, growing them by half again when they are too
    // small. A new reference length starts the series afresh.
    void reserve(int M, int N);

    int M = -1;
    size_t stride = 0;
    size_t rowCapacity = 0;
    std::vector<int32_t> fwdScore, fwdGap, fwdDel;
    std::vector<int32_t> bwdScore, bwdGap, bwdDel;
    std::vector<int32_t> joinScore, joinGap, joinDel;
    std::vector<uint32_t> joinSeen;  // generation stamp of each join cell
    uint32_t generation = 0;
    // Rows known to hold the values of the previous call: forward rows 0..fwdValid, reversed
    // backward rows 0..bwdValid-1. A caller's fwdFrom and bwdFrom are trusted only this far.
    int fwdValid = 0;
    int bwdValid = 1;
    // Forward rows 1..bandValid hold the values of a banded fill over the columns bandLo/bandHi
    // give them, for the letters the previous call shares with the caller's fwdFrom rows. A
    // banded fill keeps those of them whose band holds the new one: a cell's value is the best
    // over paths inside the band, and a wider band in some rows still holds every optimal cell.
    int bandValid = 0;
    std::vector<int> listA, listB, cand;
    std::vector<int64_t> joinRowBest;  // best sum through each column of the join's first row
    // Columns [bandLo[i], bandHi[i]) of forward row i that the banded fill computed; every
    // other cell of the row reads as lying on no optimal alignment.
    std::vector<int> bandLo, bandHi;
    std::vector<uint8_t> readClasses;  // profile row of each read letter, for the banded fill
    // The traceback of the last banded call, which a next banded call follows from any cell of
    // the rows it keeps where the path took a step (the rest of the path reads only those rows).
    // Per row: the column of the path's first step there (-1: none) and that step's run,
    // counted from the path's end; pathRows is 0 when the last call traced no band.
    struct PathRun {
        int kind;    // RUN_M, RUN_I or RUN_D
        int length;  // letters
        int endRow;  // of a diagonal run: the row it leads to
    };
    std::vector<int> pathColumn, pathRunOf;
    std::vector<PathRun> pathRuns, pathScratch;  // pathRuns: the last run first
    int pathRows = 0;
    int pathEndRow = 0, pathEndColumn = 0;  // where the path leaves the matrix
    // Letter profiles of the reference (forward) and of the reversed reference (backward): one
    // row per read letter class A, C, G, T, N and other; made for profileReference and the two
    // pair scores.
    std::vector<int32_t> fwdProfile, bwdProfile;
    std::string profileReference;
    // The reference letters as the profiles score them: A, C, G, T, and N for every other byte.
    std::string profileLetters;
    int32_t profileMatch = 0, profileMismatch = 0;
    // Whether the profiles hold the scores of this reference (m letters) and score set.
    bool profilesFor(const char* reference, int m, const SWParameters& p) const;
};

}  // namespace SMITHWATERMAN
