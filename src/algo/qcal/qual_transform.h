#pragma once
// The read filter that applies recalibration tables: every read group of the merged input header
// is mapped to at most one table, and each read of a mapped group gets its base, insertion and
// deletion qualities rewritten (saving the old qualities as "OQ" on request). Without a table it
// can restore qualities from "OQ" instead (use_oq). Tables are owned by the driver.

#include <cstdint>
#include <memory>
#include <vector>

#include "algo/qcal/read_basetune.h"
#include "readdata/reads/read_filter.h"

class MergedBAMHeader;

class QualTransform : public ReadFilter {
public:
    explicit QualTransform(MergedBAMHeader* header);
    // Maps the read groups; throws std::invalid_argument "Conflicting Basetune tables" when a
    // read group is claimed by two tables.
    void setTables(const std::vector<ReadBasetune*>& tables, const std::vector<int>& flags);
    bool needsIndelQuals(const ReadGroupInfo* rg) override;
    Read* filter(Read* read) override;

    std::vector<ReadBasetune*> tables;
    std::vector<int> flags;
    std::vector<ReadGroupSlot> slots;
    MergedBAMHeader* header;
    bool useOq = false, removeBiBd = false, removeOq = false;
};

// The init-phase task of one table: builds it (nothing for null); an exception prints its text
// and ends the process with status -1.
void runReadBasetuneInit(ReadBasetune* table, thread_coop* pool);

// The driver's start-up step for recalibration tables: each BasetuneFilter of `filters`, in
// order, gets its table loaded (build delayed to the init phase) and configured, and is replaced
// by a QualTransform over that one table; then every read group is checked against all tables at
// once (a read group claimed by two tables throws std::invalid_argument). The tables (null for a
// filter without one) are appended to `tables`, which owns them.
void installBasetuneFilters(std::vector<std::unique_ptr<ReadFilter>>& filters, MergedBAMHeader* header,
                            std::vector<std::unique_ptr<ReadBasetune>>& tables);
