// Read filters: every read the read source takes from the inputs passes through the run's chain of
// filters, each of which keeps, replaces or drops it. Filters are built by name from the driver's
// --read_filter arguments through a registry filled before main runs. A header modifier also edits
// the input headers while they are merged and rewrites records before they become reads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct ReadGroupInfo;
struct bam1_t;
class Read;

class ReadFilter {
public:
    explicit ReadFilter(std::string n) : name(std::move(n)) {}
    virtual ~ReadFilter() = default;
    ReadFilter(const ReadFilter&) = delete;
    ReadFilter& operator=(const ReadFilter&) = delete;

    // The read itself to pass it on, a new read in its place, or null to drop it. Called from all
    // walker threads at once: must not change the filter.
    virtual Read* filter(Read* read) = 0;
    virtual int reserved() { return 0; }
    // Options after the name's comma (null: none). False after printing every problem.
    virtual bool parse(const char* options) {
        (void)options;
        return true;
    }
    virtual bool needsIndelQuals(const ReadGroupInfo* rg) {
        (void)rg;
        return false;
    }
    virtual void printHelp() {}

    std::string name;
};

class ReadHeaderModifier : public ReadFilter {
public:
    using ReadFilter::ReadFilter;
};

// --replace_rg OLD=ID:NEW<TAB>SM:...: replaces read group OLD of one input by a new read-group
// line and rewrites the RG tags of that input's records.
class ReadGroupModifier : public ReadHeaderModifier {
public:
    // Throws std::invalid_argument for an option without '=' or without ID.
    ReadGroupModifier(const std::string& option, int input);
    Read* filter(Read* read) override { return read; }
    bool parse(const char* options) override;
    // Rewrites one read-group line's tags of input `input`; true when it changed them.
    virtual bool modifyHeader(std::map<std::string, std::string>& rgTags, int input);
    // The record (possibly edited in place) or null to drop it.
    virtual bam1_t* modifyRecord(bam1_t* rec, int input);
    virtual bool appliesTo(int i) { return i == input; }
    // False, after a warning, when no input follows the option.
    bool checkInputs(int inputCount);

    int input;
    bool active = false;
    std::string option;
    std::string oldId;
    std::string newId;
    std::map<std::string, std::string> tags;
};

class ReadFilterBuilder {
public:
    explicit ReadFilterBuilder(std::string n) : name(std::move(n)) {}
    virtual ~ReadFilterBuilder() = default;
    virtual ReadFilter* create(const char* options) = 0;
    virtual bool isListed() const { return name.empty() || name[0] != '_'; }
    std::string name;
};

// Filter name -> builder, ordered by name; built on first use so that registrations from any
// static initialiser find it ready.
std::map<std::string, ReadFilterBuilder*>& readFilterRegistry();

template <typename T>
class TemplateReadFilterBuilder : public ReadFilterBuilder {
public:
    explicit TemplateReadFilterBuilder(const char* n) : ReadFilterBuilder(n) { readFilterRegistry()[name] = this; }
    ReadFilter* create(const char* options) override {
        auto f = std::make_unique<T>();
        if (!f->parse(options)) return nullptr;
        return f.release();
    }
};

// The filter of one --read_filter argument "Name[,options]". An unregistered name throws
// std::invalid_argument "Unknown ReadFilter name <name>"; null when the filter rejected its
// options (it printed why).
ReadFilter* createReadFilter(const char* arg);

// Splits "k=v,k2,k3=v3" into a map (a repeated key keeps its last value, an item without '=' has
// an empty value).
std::map<std::string, std::string> splitFilterOptions(const char* options);

// Drops reads whose mapping quality is below min_map_qual (default 10).
class MapQualFilter : public ReadFilter {
public:
    MapQualFilter() : ReadFilter("MapQualFilter") {}
    Read* filter(Read* read) override;
    bool parse(const char* options) override;
    void printHelp() override;
    int minMapQual = 10;
};

// Keeps or drops reads by flag bits: options drop=FLAGS and pass=FLAGS, FLAGS being "all" or SAM
// flag names / numbers joined by '+'.
class FlagFilter : public ReadFilter {
public:
    struct Item {
        bool pass;
        int32_t bits;
    };
    explicit FlagFilter(const char* n = "FlagFilter") : ReadFilter(n) {}
    Read* filter(Read* read) override;
    bool parse(const char* options) override;
    void printHelp() override;
    // The flag table text shared with the read_flag_mask help topic (after the usage line).
    void printFlagTable(FILE* out) const;

    std::vector<Item> items;
    bool dropMode = true;
    int32_t mask = 0;
};

// The drop mask of a read_flag_mask option: defaultMask changed by the drop/pass items of `spec`,
// with the lockedBits kept as in defaultMask. Throws std::invalid_argument on a bad spec.
int parseReadFlagMask(int defaultMask, const char* spec, int lockedBits);

// Drops reads whose aligned part is shorter than min_align_len (default 30) because of soft
// clips at both ends (count_both_ends=true, the default) or at either end.
class OverclippingFilter : public ReadFilter {
public:
    OverclippingFilter() : ReadFilter("OverclippingFilter") {}
    Read* filter(Read* read) override;
    bool parse(const char* options) override;
    void printHelp() override;
    int minAlignLen = 30;
    bool countBothEnds = true;
};
