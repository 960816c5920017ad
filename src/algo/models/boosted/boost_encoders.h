// The categorical encoders and feature-name tables of the boosted-tree models. The trainer
// (Boostfit) and the filter build the encoder sets with the same two functions, so a model is
// always applied with the codes it was trained with: every category list here is part of every
// trained model and must never change order.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace BoostmodelData {

// A fixed list of categories; the code of a value is the index of its first occurrence in the
// list, and a value outside the list gets the number of distinct categories.
template <typename T>
class Encoder {
public:
    explicit Encoder(std::vector<T> list) : categories(std::move(list)) {
        for (size_t i = 0; i < categories.size(); ++i) codes.emplace(categories[i], (int)i);
    }
    virtual ~Encoder() = default;
    int encode(const T& value) const {
        const auto it = codes.find(value);
        return it == codes.end() ? (int)codes.size() : it->second;
    }
    const std::vector<T>& list() const { return categories; }

private:
    std::vector<T> categories;
    std::map<T, int> codes;
};

// Column names of the default models (69 common names) and the class extras.
extern const std::vector<std::string> baseFeatureNames;
extern const std::vector<std::string> snpExtraFeatureNames;    // 2
extern const std::vector<std::string> indelExtraFeatureNames;  // 5
// The features that hold category codes rather than measures.
extern const std::vector<std::string> categoricalFeatureNames;  // 8

// Default columns: the common names, then the class's extras (71 for SNPs, 74 for INDELs).
std::vector<std::string> defaultSnpFeatures();
std::vector<std::string> defaultIndelFeatures();

}  // namespace BoostmodelData

// The encoders of SNP records: AC, DB, REF, ALT, REF_ALT_inter, AC_MLEAF_inter.
struct SnpEncoderSet {
    BoostmodelData::Encoder<std::string> ac{{}}, ref{{}}, alt{{}}, refAlt{{}}, acMleaf{{}};
    BoostmodelData::Encoder<bool> db{{}};
};

// The encoders of INDEL records: AC, DB, REF, ALT, RU.
struct IndelEncoderSet {
    BoostmodelData::Encoder<std::string> ac{{}}, ref{{}}, alt{{}}, ru{{}};
    BoostmodelData::Encoder<bool> db{{}};
};

void makeSnpEncoders(SnpEncoderSet& set);
void makeIndelEncoders(IndelEncoderSet& set);
