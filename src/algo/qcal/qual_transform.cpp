// Applying recalibration tables to the reads of the read source.

#include "algo/qcal/qual_transform.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "algo/qcal/basetune_filter.h"
#include "base/temp_files.h"
#include "readdata/bam/bam_record.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"

namespace {

// Decides per read group which recalibration table applies and rewrites the qualities of reads as
// they pass through. installBasetuneFilters runs first: it loads the tables, swaps each parsed
// filter for a QualTransform and checks the read groups across tables. setTables fills the slots
// that filter and needsIndelQuals then look up by read group index. filter changes a read in
// place, or builds a new record when tags must be added or removed. runReadBasetuneInit does the
// delayed build, before which recalibrate leaves reads unchanged.
struct BamDeleter {
    void operator()(bam1_t* b) const { bam_destroy1(b); }
};
using BamPtr = std::unique_ptr<bam1_t, BamDeleter>;

// Length of a 'Z' tag value inside the record's data (the NUL not counted); -1 when it runs past
// the data or the tag is not a string.
long zTagLength(const bam1_t* b, const uint8_t* tag) {
    // `tag` points at the type byte, so the text begins one byte later. The search stops at the
    // end of the data, so an unterminated value gives -1 instead of a read past the record.
    if (!tag || *tag != 'Z') return -1;
    const uint8_t* v = tag + 1;
    const uint8_t* end = b->data + b->data_len;
    if (v > end) return -1;
    const void* nul = std::memchr(v, 0, (size_t)(end - v));
    return nul ? (long)((const uint8_t*)nul - v) : -1;
}

// The indel qualities of a read as writable bytes of its own record, or null when they are not
// the read's own (a shared default block) or are shorter than the read.
char* ownIndelQuals(Read* read, bool insertion) {
    auto* b = dynamic_cast<BAMRead*>(read);
    if (!b) return nullptr;
    const bam1_t& rec = b->record();
    const char* q = insertion ? read->getInsQuals() : read->getDelQuals();
    const uint8_t* p = (const uint8_t*)q;
    // The value must lie inside the record with at least one byte before it, because the next
    // check reads the type byte at p - 1.
    if (p <= rec.data || p >= rec.data + rec.data_len) return nullptr;
    if (zTagLength(&rec, p - 1) < read->length) return nullptr;
    return const_cast<char*>(q);
}

// Shared by the filters and threads of the process, so the length warning is printed once.
std::atomic<bool> warnedOqLength{false};

}  // namespace

QualTransform::QualTransform(MergedBAMHeader* h) : ReadFilter("QualTransform"), header(h) {
    // Slots are indexed by the read group's index. Without a header there are none, and filter
    // returns reads untouched.
    slots.resize(h ? h->readGroups.size() : 0);
}

void QualTransform::setTables(const std::vector<ReadBasetune*>& t, const std::vector<int>& f) {
    tables = t;
    flags = f;
    int conflicts = 0, applicable = 0;
    bool anyTable = false;
    for (ReadBasetune* x : tables) anyTable |= x != nullptr;
    for (size_t g = 0; g < slots.size(); ++g) {
        ReadGroupSlot& s = slots[g];
        s = ReadGroupSlot();
        const ReadGroupInfo& rg = header->readGroups[g];
        if (!rg.id || !rg.platform || tables.empty()) continue;
        for (size_t i = 0; i < tables.size(); ++i) {
            // With a null platform mapReadGroup only looks the name up. The call further down
            // passes the platform, which the table records, once a table is chosen.
            if (!tables[i] || tables[i]->mapReadGroup(rg.id, nullptr) < 0) continue;
            if (s.table >= 0) {
                std::fprintf(stderr, "Error: read group %s is in more than one Basetune tables\n", rg.id);
                // A conflict does not end the loop, so further clashes are printed too before the
                // throw.
                ++conflicts;
            }
            s.table = (int32_t)i;
        }
        if (s.table < 0) continue;
        s.tableReadGroup = tables[(size_t)s.table]->mapReadGroup(rg.id, rg.platform);
        if (s.tableReadGroup < 0) {
            std::fprintf(stderr,
                         "Warning: read group %s has an unknown platform %s, quality correction will not be applied\n",
                         rg.id, rg.platform);
            s = ReadGroupSlot();
        } else {
            ++applicable;
        }
    }
    if (conflicts) throw std::invalid_argument("Conflicting Basetune tables");
    if (anyTable && !applicable)
        std::fprintf(stderr, "Warning: none of the Basetune tables is applicable to the input BAM files\n");
    // The first entry with kUseOq decides the removal switches for the whole filter.
    for (int x : flags)
        if (x & BasetuneFilter::kUseOq) {
            useOq = true;
            removeBiBd = x & BasetuneFilter::kRemoveBiBd;
            removeOq = x & BasetuneFilter::kRemoveOq;
            break;
        }
}

bool QualTransform::needsIndelQuals(const ReadGroupInfo* rg) {
    if (!rg || rg->index < 0 || (size_t)rg->index >= slots.size()) return false;
    const ReadGroupSlot& s = slots[(size_t)rg->index];
    // `flags` runs parallel to `tables`, so the slot's table number indexes both.
    return s.table >= 0 && tables[(size_t)s.table] && !(flags[(size_t)s.table] & BasetuneFilter::kNoIndel);
}

Read* QualTransform::filter(Read* read) {
    if (!read->readGroup) return read;
    const int idx = read->readGroup->index;
    if (idx < 0 || (size_t)idx >= slots.size()) return read;
    const ReadGroupSlot& s = slots[(size_t)idx];
    if (s.table >= 0 && tables[(size_t)s.table]) {
        const int f = flags[(size_t)s.table];
        ReadBasetune* table = tables[(size_t)s.table];
        const int len = read->length;
        std::string saved;
        // The old qualities must be copied before recalibrate overwrites them in place. The extra
        // byte is the NUL that ends the tag; quality 40 is stored as 73, the letter I.
        if (f & BasetuneFilter::kKeepOq) {
            saved.resize((size_t)len + 1, '\0');
            for (int i = 0; i < len; ++i) saved[(size_t)i] = (char)(read->quals[i] + 33);
        }
        uint8_t* quals = const_cast<uint8_t*>(read->getQuals());
        if (!(f & BasetuneFilter::kNoIndel)) {
            read->addIndelQuals();
            // Fetched again so that no address from before addIndelQuals is used.
            quals = const_cast<uint8_t*>(read->getQuals());
            table->recalibrate(read, quals, ownIndelQuals(read, true), ownIndelQuals(read, false), &s);
        } else {
            table->recalibrate(read, quals, nullptr, nullptr, &s);
        }
        // An absent quality 0xff wraps to 32 when 33 is added, and taking 33 off as a byte gives
        // 0xff again, so the saved text still shows the absence.
        if (f & BasetuneFilter::kKeepOq) {
            // A read without qualities has no qualities to keep.
            if (len > 0 && (uint8_t)(saved[0] - 33) == 0xff) return read;
            BamPtr rec(bam_init1());
            read->toBam(rec.get());
            // An existing OQ tag stays as it is: the read goes on with its new qualities and gets
            // no second tag.
            if (bam_find_tag(rec.get(), "OQ")) return read;
            bam_append_tag(rec.get(), "OQ", 'Z', len + 1, (const uint8_t*)saved.data());
            auto* out = new BAMRead(rec.get(), read->readGroup, !(f & BasetuneFilter::kNoIndel), read->input);
            out->extFlags = read->extFlags;
            return out;
        }
        return read;
    }
    if (useOq) {
        BamPtr rec(bam_init1());
        read->toBam(rec.get());
        uint8_t* oq = bam_find_tag(rec.get(), "OQ");
        if (!oq) return read;
        const long n = zTagLength(rec.get(), oq);
        // The lengths must match exactly, as the loop below writes n bytes over the record's base
        // qualities. A malformed tag has length -1 and ends here as well.
        if (n != read->length) {
            if (!warnedOqLength.exchange(true))
                std::fprintf(stderr, "Warning: read %s has an OQ tag of %ld qualities for %d bases; such reads are "
                                     "left unchanged\n", read->name, n, read->length);
            return read;
        }
        uint8_t* q = bam_get_qual(rec.get());
        // The text starts after the type byte; the letter I, 73, becomes quality 40. This must
        // come before the removals below, which shift the record's data.
        for (long i = 0; i < n; ++i) q[i] = (uint8_t)(oq[1 + i] - 33);
        bool kept = false;
        if (uint8_t* bi = bam_find_tag(rec.get(), "BI")) {
            if (removeBiBd) bam_remove_tag(rec.get(), bi);
            else kept = true;
        }
        if (uint8_t* bd = bam_find_tag(rec.get(), "BD")) {
            if (removeBiBd) bam_remove_tag(rec.get(), bd);
            else kept = true;
        }
        // OQ is looked up again because removing BI or BD moves the bytes behind them, so `oq` may
        // no longer point at the tag.
        if (removeOq)
            if (uint8_t* o = bam_find_tag(rec.get(), "OQ")) bam_remove_tag(rec.get(), o);
        auto* out = new BAMRead(rec.get(), read->readGroup, kept, read->input);
        out->extFlags = read->extFlags;
        return out;
    }
    return read;
}

void runReadBasetuneInit(ReadBasetune* table, thread_coop* pool) {
    if (!table) return;
    try {
        table->delayed_init(pool);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        std::fflush(stdout);
        exitAfterFailure(-1);
    }
}

void installBasetuneFilters(std::vector<std::unique_ptr<ReadFilter>>& filters, MergedBAMHeader* header,
                            std::vector<std::unique_ptr<ReadBasetune>>& tables) {
    std::vector<ReadBasetune*> all;
    std::vector<int> allFlags;
    for (auto& f : filters) {
        auto* bf = dynamic_cast<BasetuneFilter*>(f.get());
        if (!bf) continue;
        std::unique_ptr<ReadBasetune> table;
        if (!bf->table.empty()) {
            table = std::make_unique<ReadBasetune>(bf->table, 0);
            bf->configure(table.get());
            // init(1) reads the rows and numbers the read groups, which setTables needs next, but
            // leaves the build for later.
            table->init(1);
        }
        auto transform = std::make_unique<QualTransform>(header);
        transform->setTables({table.get()}, {bf->flags});
        all.push_back(table.get());
        allFlags.push_back(bf->flags);
        tables.push_back(std::move(table));
        // This destroys the BasetuneFilter, so `bf` must not be used afterwards; its flags were
        // copied above.
        f = std::move(transform);
    }
    if (all.empty()) return;
    // Each transform above saw a single table and cannot notice a read group claimed twice. This
    // temporary one sees them together for that check and is then dropped.
    QualTransform check(header);
    check.setTables(all, allFlags);
}
