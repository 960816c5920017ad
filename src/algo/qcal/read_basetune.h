#pragma once
// One loaded recalibration table that rewrites read qualities.
//
// Life: construct -> (filter options: prior, min_qual, rounding, static levels) -> init(delay)
// loads the text table and numbers its read groups -> the driver maps input read groups with
// mapReadGroup -> delayed_init(pool) turns the raw rows into one byte table per read group and
// event (one pool task per read group) -> recalibrate from any number of reader threads at once
// (the instance is read-only by then) -> destroy. Load-only instances (the plot) keep the raw rows
// and build nothing.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/qcal/recal_table.h"

class Read;
class thread_coop;

// A read group's place in the tables of a QualTransform: which table, which group of it.
struct ReadGroupSlot {
    int32_t table = -1;
    int32_t tableReadGroup = -1;
};

class ReadBasetune {
public:
    using DimensionIndex = ::DimensionIndex;
    enum MUTATION : int { M = 0, I = 1, D = 2 };

    ReadBasetune(const std::string& tableFile, int loadOnly);
    ~ReadBasetune();
    ReadBasetune(const ReadBasetune&) = delete;
    ReadBasetune& operator=(const ReadBasetune&) = delete;

    // Throws std::invalid_argument "Error: Basetune failed to load table file <path>".
    void init(int delayBuild);
    void delayed_init(thread_coop* coop);
    void setStaticQuantization(const std::vector<int>& levels);
    int mapReadGroup(const char* name, const char* platform);
    // Rewrites the arrays in place (insQuals/delQuals may be null); false when the read is not
    // recalibrated by this table.
    bool recalibrate(Read* read, uint8_t quals[], char insQuals[], char delQuals[], const ReadGroupSlot* slot) const;
    void clearEPSVecOne(const std::string& name, int group);

    RecalArguments& args() { return rows.args; }
    const RecalArguments& args() const { return rows.args; }
    int numReadGroups() const { return (int)readGroupIndex.size(); }
    // The apply table of (group, event): entry for quality v, context c, cycle slot y, or the
    // default for v outside the range. For tests and diagnostics.
    uint8_t lookup(int group, int event, int v, int c, int y) const;

    std::vector<int32_t> platformOf;
    RecalTableRows rows;
    std::string path;
    bool loadOnly;
    bool delayedBuild = false;
    bool roundingDown = false;
    bool staticQuantization = false;
    std::vector<int> staticLevels;
    std::map<std::string, int> readGroupIndex;
    std::vector<uint8_t> quantization;

private:
    void build();
    void applyStaticLevels();
    uint8_t roundQual(double x) const;

    std::vector<std::unique_ptr<uint8_t[]>> tables_;
    std::vector<DimensionIndex> ranges_;
    std::vector<int> cycleIndex_;  // 4 x maximumCycleValue slots
    int cycleSlots_ = 1;
    thread_coop* pool_ = nullptr;
    bool built_ = false;
};
