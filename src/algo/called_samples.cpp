/*
 * Keeps the sample names with two opposite maps, from output column to header sample and back.
 * assign() sets up the full list, and select() narrows and reorders it.
 */
#include "algo/called_samples.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

void CalledSamples::assign(std::vector<std::string> names) {
    names_ = std::move(names);
    index_.clear();
    column_.clear();
    for (size_t i = 0; i < names_.size(); ++i) {
        index_.push_back((int)i);
        column_.push_back((int)i);
    }
}

void CalledSamples::assignWithoutReads(std::vector<std::string> names) {
    names_ = std::move(names);
    index_.assign(names_.size(), -1);
    // With no entries here, columnOf() gives -1 for every header sample.
    column_.clear();
}

void CalledSamples::select(const std::vector<std::string>& list, const std::string& who) {
    // The new lists are built aside and swapped in after the check, so a throw changes nothing.
    std::vector<std::string> names;
    std::vector<int> index;
    std::vector<int> column(names_.size(), -1);
    bool bad = false;
    for (const std::string& s : list) {
        int h = -1;
        // A position in names_ is a header sample number only while names_ is the full input list,
        // so select() has to follow assign().
        for (size_t i = 0; i < names_.size(); ++i)
            if (names_[i] == s) h = (int)i;
        if (std::find(names.begin(), names.end(), s) != names.end()) {
            std::fprintf(stderr, "%s: sample name %s is already specified\n", who.c_str(), s.c_str());
            bad = true;
        } else if (h < 0) {
            std::fprintf(stderr, "%s: sample name %s is not in input\n", who.c_str(), s.c_str());
            bad = true;
        } else {
            // Input A, B, C with the list C, A gives index 2, 0 and column 1, -1, 0.
            column[h] = (int)names.size();
            names.push_back(s);
            index.push_back(h);
        }
    }
    if (bad) throw std::invalid_argument(who + ": invalid sample list");
    names_ = std::move(names);
    index_ = std::move(index);
    column_ = std::move(column);
}
