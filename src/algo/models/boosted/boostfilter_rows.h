// The record-level pieces of Boostfilter, free of the traversal: model rows from a record's
// features, the split of the booster's class probabilities, the genotype the class asks for, and
// the output line of a scored record.
//
// The model is a four-class classifier: class 0 rejects the call, class 1 makes the first
// sample's genotype heterozygous ("0/1"), class 2 homozygous alternate ("1/1"), class 3 leaves the
// call as it is. ML_PROB is always the probability of class 0.
#pragma once

#include <string>
#include <vector>

#include "algo/models/boosted/boost_features.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_record.h"

constexpr int kBoostClasses = 4;

// The message of a model column that the feature extraction does not produce.
extern const char kBoostVersionMismatch[];

// The values of `key` of `sample` in rec joined with ',', or `fallback` when the sample or the key
// is absent or holds no value.
std::string getSampleFormatValue(const VCFRecord& rec, const std::string& sample, const std::string& key,
                                 const std::string& fallback);

// The positions in a built feature vector (whose names are vectorNames) of the model's columns;
// an empty list stands for every entry of the vector. A name the vector lacks throws
// std::invalid_argument kBoostVersionMismatch.
std::vector<int> boostColumns(const std::vector<std::string>& names, const std::vector<std::string>& vectorNames);

// Appends the record's row, the values at `columns`, to the row-major matrix.
void appendFeatureRow(const FeatureRecord& record, const std::vector<int>& columns, std::vector<double>& matrix);

// Splits rows of kBoostClasses probabilities: each row's class is the index of its largest value
// (the lower index on a tie), its reject probability the value of class 0. A trailing partial row
// is ignored.
void splitPredictions(const std::vector<float>& out, std::vector<int>& classes, std::vector<double>& rejects);

// The first sample's GT text in the line, "./." when the line has none.
std::string firstSampleGenotype(const VCFCache::Event& e);

// The genotype a class gives a call whose first sample's genotype is gt, or "" to keep gt: classes
// 1 and 2 rewrite only a diploid genotype over REF and the first ALT ("0/1", "1|1", "./1", ...);
// one that names a second ALT ("1/2", "0|2") or another ploidy keeps its alleles, since "0/1" or
// "1/1" would put REF or the wrong ALT in their place. A genotype with no called allele ("./.",
// ".|.", or no GT at all, which reads as "./.") stays missing: the sample's FORMAT values are then
// mostly absent too, so the class was found on the features' fallbacks, and in a call set of
// several samples the site's call usually belongs to another sample.
std::string boostGenotype(int cls, const std::string& gt);

// The output line of input line e: every column as read except FILTER, INFO ML_PROB and the first
// sample's GT. Any earlier ML_PROB is replaced (its header allows one value); a record that
// already carries "MLrejected" stays rejected whatever the new decision (a filtered VCF filtered
// again never has a record un-filtered). A rejected record gets "MLrejected" once, after its other
// filters, and loses "PASS" (which readers would take as passing). newGt "" keeps the genotype; a record without a GT key
// gets one in front. When newGt changes the first sample's allele counts, the record's INFO AC, AN
// and AF are counted again from the genotypes as written (as bcftools +fill-tags counts them), so
// that they describe the new genotype; keys the record lacks are not added, and every other key
// (MLEAC and MLEAF included) stays as read.
void formatBoostedLine(const VCFCache::Event& e, bool rejected, double reject, const std::string& newGt,
                       std::string& out);
