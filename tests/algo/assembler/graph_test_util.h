// Shared helpers of the assembler graph tests: sequence lists over strings that stay put.
#pragma once

#include <deque>
#include <random>
#include <string>

#include "algo/assembler/read_sequence_list.h"

namespace asmtest {

// Feeds a read list from strings the struct owns. Each one is first copied into a deque, whose
// growth at the end leaves existing elements in place, so character pointers given to the list
// stay valid.
struct Sequences {
    std::deque<std::string> texts;
    GRAPH::ReadSequenceList list{1, 0};

    void ref(const std::string& s) { add(s, GRAPH::kUnnamedSample, true, 1); }
    void read(const std::string& s, int count = 1, const char* sample = "S1") { add(s, sample, false, count); }
    void add(const std::string& s, const char* sample, bool isRef, int count) {
        texts.push_back(s);
        const std::string& t = texts.back();
        list.add(sample, isRef ? "ref" : "read", t.c_str(), 0, static_cast<int>(t.size()), count, isRef);
    }
};

// Takes raw mt19937 output, so a seed repeats the same bases.
inline std::string randomBases(unsigned seed, int n) {
    std::mt19937 rng(seed);
    std::string s;
    for (int i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
    return s;
}

}  // namespace asmtest
