// CalledSamples: the samples a variant caller writes, in output column order, and how they map
// to the samples of the merged input header (a read's read group names its header sample).
#pragma once

#include <string>
#include <vector>

class CalledSamples {
public:
    // Every sample of the input, in input order: output column i is header sample i.
    void assign(std::vector<std::string> names);
    // Samples that no read maps to (joint calling from VCF inputs): every index is -1.
    void assignWithoutReads(std::vector<std::string> names);
    // Narrows the samples to those listed, in the list's order. Each unknown or repeated name is
    // reported on stderr ("<who>: sample name ..."), then std::invalid_argument
    // ("<who>: invalid sample list") is thrown and nothing changes.
    void select(const std::vector<std::string>& list, const std::string& who);

    // Output column of header sample h, -1 when it is not called (or h is out of range).
    int columnOf(int h) const {
        return h < 0 || (size_t)h >= column_.size() ? -1 : column_[(size_t)h];
    }

    size_t size() const { return names_.size(); }
    bool empty() const { return names_.empty(); }
    const std::vector<std::string>& names() const { return names_; }
    // Output column -> header sample.
    const std::vector<int>& index() const { return index_; }
    // Header sample -> output column, -1 when not called.
    const std::vector<int>& column() const { return column_; }

private:
    std::vector<std::string> names_;
    std::vector<int> index_, column_;
};
