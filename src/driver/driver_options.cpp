/*
 * Defines the option record's construction, move and teardown in one place, with the headers of
 * the types it owns included.
 */
#include "driver/driver_options.h"

#include "algo/qcal/read_basetune.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_filter.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/reference/fa_handle.h"
#include "readdata/reference/interval_list.h"

DriverOptions::DriverOptions() = default;

DriverOptions::~DriverOptions() { release(); }

DriverOptions::DriverOptions(DriverOptions&&) noexcept = default;
DriverOptions& DriverOptions::operator=(DriverOptions&&) noexcept = default;

void DriverOptions::release() {
    readCache.reset();
    inputHandles.clear();
    readFilters.clear();
    tables.clear();
    // CramRef gets the handle's address while the handle still exists; the null test lets a second
    // release pass.
    if (refHandle) CramRef::remove(refHandle.get());
    refHandle.reset();
    intervals.reset();
}
