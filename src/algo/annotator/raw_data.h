// Accumulators that combine the raw INFO values of one annotation ID over several records of a
// site (joint genotyping, merging), and parse or write the allele-specific raw forms.
//
// The combining code calls reset before a site, accumulate once per input value with the map
// from every allele of the combined record to the same allele of the input (negative: absent),
// and format for the text to write. A value that does not parse, an allele map pointing past the
// value's allele fields, or allele maps of different sizes between two resets make accumulate
// return false; values added before the failure stay added.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "algo/annotator/annotator.h"

class Annotator::RawData {
public:
    explicit RawData(std::string id) : id(std::move(id)) {}
    virtual ~RawData() = default;
    virtual void reset() = 0;
    virtual bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t len) = 0;
    // Sets key to the ID and text to the value; false (both unchanged) when there is nothing.
    virtual bool format(std::string& key, std::string& text) const = 0;

    std::string id;
};

// Sum of the values: "%d" while every value was an integer text, else "%.3f".
class SumRawData : public Annotator::RawData {
public:
    using RawData::RawData;
    void reset() override;
    bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t len) override;
    bool format(std::string& key, std::string& text) const override;
    int integer = -1;
    double total = 0;
};

// Upper median of the values, "%d" (truncated) while every value was an integer text.
class MedianRawData : public Annotator::RawData {
public:
    using RawData::RawData;
    void reset() override;
    bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t len) override;
    bool format(std::string& key, std::string& text) const override;
    int integer = -1;
    std::vector<double> values;
};

// Per-allele sums of dimension values each: "a,b|c,d|...".
template <class T>
class ASSumRawData : public Annotator::RawData {
public:
    ASSumRawData(std::string id, int dimension) : RawData(std::move(id)), dimension(dimension) {}
    void reset() override { values.clear(); }
    bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t len) override;
    bool format(std::string& key, std::string& text) const override;
    int dimension;
    std::vector<T> values;
};

// Per-allele value -> count histograms: "v,c,v,c|v,c".
class ASKVRawData : public Annotator::RawData {
public:
    using RawData::RawData;
    void reset() override { histograms.clear(); }
    bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t len) override;
    bool format(std::string& key, std::string& text) const override;
    std::vector<std::map<int, int>> histograms;
};

Annotator::RawData* newMedianRawData(const char* id);

// A builder whose annotator, with median raw data, serves the algos of dynamic type A only (it
// wins over the shared annotators of the same IDs for such an algo).
template <class T, class A>
class AlgoSpecificAnnotatorBuilder : public TemplateAnnotatorBuilder<T> {
public:
    using TemplateAnnotatorBuilder<T>::TemplateAnnotatorBuilder;
    Annotator::RawData* createRawData(const char* id) override { return newMedianRawData(id); }
    int score(const Algo* algo) const override { return dynamic_cast<const A*>(algo) ? 10 : 0; }
};

// Pieces of text[0, len) between separators; a trailing separator adds an empty last piece and
// an empty text has none.
void splitRaw(const char* text, size_t len, char sep, std::vector<std::pair<const char*, size_t>>& out);
