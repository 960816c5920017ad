#pragma once
// The variant expression language of the random-forest filters: each feature is a small
// arithmetic expression over a record's QUAL, INFO and FORMAT fields, e.g.
//   QUAL / (DP + 1)      AD<0>[1] / DP<0>      -MQ % 7
// A name alone is QUAL or an INFO field; name<k> is FORMAT field name of sample k; [i] takes the
// i-th value (without it, the sum of all values). Missing values are NaN; x / 0 is 0.5.
//
// A list of texts is parsed, checked against the VCF header and compiled once into one program
// for a small stack machine; evaluation fills one double per expression, on either form of a
// record. The compiled program is read-only: several threads evaluate one expression at once.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_record.h"

// A required element is missing where the grammar had already committed to a form (an operator
// without its operand, "<" without a sample index, "(" without its ")").
class ExpectationFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace ast {

struct variable {
    std::string name;
    std::optional<uint32_t> sample;
    std::optional<uint32_t> subscript;
};

// The order of the variable map: without a sample index first, then by sample index, by name
// (bytes), no subscript before a subscript, subscripts ascending.
bool operator<(const variable& a, const variable& b);

}  // namespace ast

class VariantExpression {
public:
    class Evaluator {
    public:
        // Empty out, then one value per expression in list order; true.
        virtual bool evaluate(const VCFCache::Event& event, std::vector<double>& out) const = 0;
        virtual bool evaluate(const VCFRecord& record, std::vector<double>& out) const = 0;
        virtual ~Evaluator() = default;
    };

    // header is kept by pointer and must outlive the expression (FORMAT references of a
    // VCFRecord find their sample by the header's names). Throws std::runtime_error for a text
    // that does not parse or compile and for a field the header does not define as a number;
    // ExpectationFailure for a missing required element.
    VariantExpression(const VCFHeader* header, const std::vector<std::string>& texts);
    virtual ~VariantExpression();
    VariantExpression(const VariantExpression&) = delete;
    VariantExpression& operator=(const VariantExpression&) = delete;

    bool evaluate(const VCFCache::Event& event, std::vector<double>& out) const { return evaluator->evaluate(event, out); }
    bool evaluate(const VCFRecord& record, std::vector<double>& out) const { return evaluator->evaluate(record, out); }

private:
    std::unique_ptr<Evaluator> evaluator;
};

// The one evaluator: the compiled program of a list of expressions.
class BoostSpiritEvaluator : public VariantExpression::Evaluator {
public:
    BoostSpiritEvaluator(const VCFHeader* header, const std::vector<std::string>& texts);

    bool evaluate(const VCFCache::Event& event, std::vector<double>& out) const override;
    bool evaluate(const VCFRecord& record, std::vector<double>& out) const override;

    // The machine's stack size; a list needing more is refused at construction.
    static constexpr size_t kStackSize = 4096;

    // Instructions; 6 and 7 take one operand word.
    enum Op : uint32_t {
        NEG = 0,
        ADD = 1,
        SUB = 2,
        MUL = 3,
        DIV = 4,
        MOD = 5,
        PUSH_CONST = 6,
        PUSH_SLOT = 7,
        END = 8,
    };

    struct FieldRef {
        std::optional<uint32_t> sample;
        std::optional<uint32_t> subscript;
        uint32_t slot;
    };

    const VCFHeader* header;
    std::vector<uint32_t> code;
    std::vector<double> constants;
    std::map<ast::variable, uint32_t> variables;
    std::vector<size_t> starts;
    std::multimap<std::string, FieldRef, std::less<>> fieldIndex;
    std::vector<uint32_t> qualSlots;

private:
    void run(const std::vector<double>& slots, std::vector<double>& out) const;
    void checkFields();
};
