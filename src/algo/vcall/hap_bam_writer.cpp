/*
 * Builds the records of a haplotype BAM and writes them in sorted order. hapBamRecord turns a read
 * into a record of its own with its tags. A copied writer keeps such records in a min-heap, and
 * flushBefore writes those that later additions can no longer precede. The main writer takes whole
 * parts through merge and remembers the last contig and region end, so the head of the next part
 * can be compared with them. Both kinds need open before flushBefore, merge or close, and open
 * resets the bounds that addRecord checks.
 */
#include "algo/vcall/hap_bam_writer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <new>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/assembler/haplotype.h"
#include "base/temp_files.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_writer.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/bam/sam_header.h"

namespace {

[[noreturn]] void internalError(const char* what) { throw std::logic_error(std::string("HapBamWriter: ") + what); }

// The region start (after the 'A') and end (after the first '_') of a record's "ZH" tag.
void regionOf(const bam1_t* rec, int* start, int* end) {
    // For the text "A1200_1500_H3" the start is 1200 and the end 1500. Either output pointer may
    // be null when the caller needs one value only, and a text without an underscore gives an end
    // of 0.
    const uint8_t* tag = bam_find_tag(rec, "ZH");
    if (!tag) internalError("tagAI");
    const char* text = bam_tag_string(tag);
    if (!text) internalError("aiStr");
    if (*text != 'A') internalError("*aiStr == 'A'");
    char* rest = nullptr;
    const unsigned long s = std::strtoul(text + 1, &rest, 10);
    if (start) *start = (int)s;
    if (end) {
        const char* us = std::strchr(text, '_');
        *end = us ? (int)std::strtoul(us + 1, nullptr, 10) : 0;
    }
}

// Lets a unique_ptr own a record, so that it is freed on the paths that throw as well.
struct RecordFree {
    void operator()(bam1_t* r) const { bam_destroy1(r); }
};

}  // namespace

// ---- HapRead ----

HapRead::HapRead(const Haplotype& hap, const Read& model) {
    name = "HAPLOTYPE";
    bases = hap.bases;
    length = hap.len;
    // Points into the haplotype's own cigar vector, so a change that reallocates that vector
    // invalidates this read too.
    cigar = hap.cigar.data();
    nCigar = (int32_t)hap.cigar.size();
    start = mpos = (Locus)hap.loc.start;
    end = (Locus)hap.loc.end;
    mapq = 60;
    extFlags = 0;
    flag = BAM_FREAD1;
    isize = 0;
    // The shared 'N' block, grown for haplotypes longer than its standard 4096 bytes.
    quals = (const uint8_t*)Read::getInsQuals();
    tid = model.tid;
    mtid = model.mtid;
    input = model.input;
    readGroup = model.readGroup;
}

// ---- HapBamWriter ----

HapBamWriter::HapBamWriter(const MergedBAMHeader* merged, SamHeader& model,
                           const std::map<std::string, std::string>& options_)
    : options(options_) {
    // Changes the caller's model. With a null merged header the model keeps the read groups it
    // already had.
    if (merged) model.rgLines = merged->rgLines;
    header = model.makeBamHeader();
}

// Members not named here take their defaults. The header pointer is shared, and the copy flag is
// what keeps the destructor from freeing it a second time.
HapBamWriter::HapBamWriter(const HapBamWriter& other) : header(other.header), options(other.options), copy(true) {}

HapBamWriter::~HapBamWriter() {
    // Records still waiting are owned by the heap, so a writer destroyed without a flush has to
    // free them here.
    for (bam1_t* r : heap) bam_destroy1(r);
    if (!copy && header) {
        bam_free_header(header);
        std::free(header);
    }
}

bool HapBamWriter::recordLess(const bam1_t* a, const bam1_t* b) {
    const bam1_core_t &x = a->core, &y = b->core;
    if (x.tid != y.tid) return x.tid < y.tid;
    if (x.pos != y.pos) return x.pos < y.pos;
    const bool ra = x.flag & BAM_FREVERSE, rb = y.flag & BAM_FREVERSE;
    // The strands differ here, so a comes first exactly when b is the reverse one.
    if (ra != rb) return rb;
    if (int c = std::strcmp(bam_get_qname(a), bam_get_qname(b))) return c < 0;
    if (x.flag != y.flag) return x.flag < y.flag;
    if (x.qual != y.qual) return x.qual < y.qual;
    if (x.mtid != y.mtid) return x.mtid < y.mtid;
    if (x.mpos != y.mpos) return x.mpos < y.mpos;
    if (x.isize != y.isize) return x.isize < y.isize;
    // Records equal so far (a region's haplotypes at one place) keep one order whatever else the
    // heap holds: by their bytes (cigar, bases, tags).
    const int n = std::min(a->data_len, b->data_len);
    // When one record's bytes are a prefix of the other's, the shorter record goes first.
    if (int c = std::memcmp(a->data, b->data, (size_t)n)) return c < 0;
    return a->data_len < b->data_len;
}

void HapBamWriter::open(const char* path) {
    auto w = std::make_unique<BamWriter>();
    w->options = options;
    const auto level = options.find("bam_compression");
    // A level of -1 stands for an option that was not given. Text that is not a number parses as
    // 0.
    w->level = level != options.end() ? (int)std::strtol(level->second.c_str(), nullptr, 10) : -1;
    w->initBam(path, header, 1, copy ? 0 : 1);
    // The member is set only after initBam has returned, so isOpen stays false if a first opening
    // throws.
    writer = std::move(w);
    // No record has contig -2, not even an unmapped one with -1, so the first merged part is
    // compared with no earlier region. Resetting the bounds below lets the same writer start a new
    // file at a lower position.
    lastContig = -2;
    lastRegionEnd = 0;
    addedContig = boundContig = writtenContig = -1;
    boundPos = writtenPos = 0;
}

void HapBamWriter::addRecord(bam1_t* rec) {
    // Ownership passes to the writer at once, so a refused record is freed when the check throws.
    // For example, after flushBefore(900) on contig 2, a record there at 880 is refused and one at
    // 900 is accepted.
    std::unique_ptr<bam1_t, RecordFree> owned(rec);
    const bam1_core_t& c = rec->core;
    if ((c.tid == boundContig && c.pos < boundPos) || c.tid < writtenContig ||
        (c.tid == writtenContig && c.pos < writtenPos))
        internalError("record added before the last flushed position");
    heap.push_back(owned.release());
    // HeapOrder swaps the arguments of recordLess, which turns the standard max-heap into one
    // whose front is the smallest record.
    std::push_heap(heap.begin(), heap.end(), HeapOrder());
    addedContig = c.tid;
}

void HapBamWriter::writeRecord(const bam1_t* rec) {
    if (writer->writeBam(rec) < 0)
        throw std::runtime_error("HapBamWriter: cannot write to " + writer->file);
}

void HapBamWriter::flushBefore(int pos) {
    if (!writer) internalError("writer != nullptr");
    // The bound applies to the contig of the latest added record, because the caller passes a
    // position without a contig.
    boundContig = addedContig;
    boundPos = pos;
    // Only the front's position is tested, not its contig. With pos 900 and records at 850, 870
    // and 900, the first two are written and the third waits.
    while (!heap.empty() && heap.front()->core.pos < pos) {
        std::pop_heap(heap.begin(), heap.end(), HeapOrder());
        // The record leaves the heap before it is written, so this pointer is its sole owner and
        // frees it even if the write throws.
        std::unique_ptr<bam1_t, RecordFree> rec(heap.back());
        heap.pop_back();
        writeRecord(rec.get());
        writtenContig = rec->core.tid;
        writtenPos = rec->core.pos;
    }
}

void HapBamWriter::close() {
    if (!writer) internalError("writer != nullptr");
    // Flushing up to INT_MAX empties the heap of real positions. It must come before doneBam,
    // while the writer still takes records.
    if (copy) flushBefore(INT_MAX);
    writer->doneBam();
    writer.reset();
}

void HapBamWriter::merge(const char* path) {
    if (!writer) internalError("writer != nullptr");
    std::unique_ptr<BAMHandle> in(openBamInput(path, nullptr, false));
    if (!in) throw std::runtime_error(std::string("HapBamWriter: cannot open part ") + path);
    in->rewind();
    bam1_t* raw = bam_init1();
    if (!raw) throw std::bad_alloc();
    std::unique_ptr<bam1_t, RecordFree> rec(raw);
    bool skipping = true, any = false;
    for (;;) {
        raw = rec.get();
        const int n = in->bam_read1(raw);
        if (n <= 0) break;
        any = true;
        // Regions are half-open. If the previous part ended with region end 1500, a leading record
        // tagged A1200_1500 is dropped, while one tagged A1500_1800 is kept and ends the skipping
        // for the rest of the part.
        if (skipping && raw->core.tid == lastContig) {
            int regionStart = 0;
            regionOf(raw, &regionStart, nullptr);
            if (regionStart < lastRegionEnd) continue;
            skipping = false;
        }
        writeRecord(raw);
    }
    // Uses the record after the loop's last read returned nothing, and so relies on that read
    // leaving the earlier contents in place. A part without records leaves the remembered contig
    // and region end as they were.
    if (any) {
        regionOf(rec.get(), nullptr, &lastRegionEnd);
        lastContig = rec->core.tid;
    }
    // The record and the input handle are released before the part is removed from disk.
    rec.reset();
    in->close();
    in.reset();
    TempFiles::remove(path);
}

int alignmentEditDistance(const bam1_t* rec, const char* refAt, Locus refStart, Locus refEnd) {
    const uint32_t* cigar = bam_get_cigar(rec);
    const uint8_t* seq = bam_get_seq(rec);
    // r walks the reference and q the read's bases. A cigar of 5M1I4M with one mismatching base
    // gives 2.
    int64_t r = rec->core.pos;
    int q = 0, nm = 0;
    for (int i = 0; i < (int)rec->core.n_cigar; ++i) {
        const uint32_t c = bam_cigar_get(cigar, i);
        const int op = bam_cigar_op(c);
        const int len = (int)bam_cigar_oplen(c);
        switch (op) {
        case BAM_CMATCH:
        case BAM_CEQUAL:
        case BAM_CDIFF:
            // Checked before the bases are indexed, for both the reference window and the read.
            // The caller then leaves out the NM tag.
            if (r < (int64_t)refStart || r + len > (int64_t)refEnd || q + len > rec->core.l_qseq) return -1;
            for (int k = 0; k < len; ++k) {
                const char b = "=ACMGRSVTWYHKDBN"[bam_seqi(seq, q + k)];
                // The reference base is upper-cased, so lower-case (soft-masked) stretches don't
                // count as mismatches.
                if (b != std::toupper((unsigned char)refAt[r + k])) ++nm;
            }
            r += len;
            q += len;
            break;
        case BAM_CINS:
            nm += len;
            q += len;
            break;
        case BAM_CDEL:
            nm += len;
            r += len;
            break;
        // A skipped stretch moves along the reference but is no edit, unlike a deletion.
        case BAM_CREF_SKIP:
            r += len;
            break;
        case BAM_CSOFT_CLIP:
            q += len;
            break;
        // Hard clips and padding use up neither read nor reference bases.
        default:
            break;
        }
    }
    return nm;
}

HapBamRecordPtr hapBamRecord(Read& r, int hap, int readIndex, int mapq, const Read& model, const char* refAt,
                          Locus refStart, Locus refEnd, Locus regionStart, Locus regionEnd) {
    bam1_t* rec = bam_init1();
    if (!rec) throw std::bad_alloc();
    HapBamRecordPtr owned(rec);
    r.toBam(rec);
    if (mapq >= 0) rec->core.qual = (uint8_t)mapq;
    // Runs after toBam has filled the record, and also clears the first-read flag that HapRead
    // sets.
    rec->core.flag &= (uint16_t) ~(BAM_FPAIRED | BAM_FPROPER_PAIR | BAM_FMUNMAP | BAM_FMREVERSE | BAM_FREAD1 |
                                   BAM_FREAD2);
    rec->core.mtid = -1;
    rec->core.mpos = -1;
    rec->core.isize = 0;
    if (readIndex < 0 && model.readGroup && model.readGroup->id)
        bam_append_tag(rec, "RG", 'Z', (int)std::strlen(model.readGroup->id) + 1, (const uint8_t*)model.readGroup->id);
    const int nm = alignmentEditDistance(rec, refAt, refStart, refEnd);
    if (nm >= 0) {
        const int32_t v = nm;
        bam_append_tag(rec, "NM", 'i', 4, (const uint8_t*)&v);
    }
    // Two unsigned and two signed 32-bit numbers with their letters stay below 50 characters, so
    // neither text is cut.
    char tag[96];
    std::snprintf(tag, sizeof tag, "A%u_%u_H%d", (unsigned)regionStart, (unsigned)regionEnd, hap);
    // The length includes the terminating zero, which a 'Z' tag must carry. merge reads the region
    // back from this text.
    bam_append_tag(rec, "ZH", 'Z', (int)std::strlen(tag) + 1, (const uint8_t*)tag);
    if (readIndex >= 0) {
        std::snprintf(tag, sizeof tag, "A%u_%u_H%d_R%d", (unsigned)regionStart, (unsigned)regionEnd, hap, readIndex);
        bam_append_tag(rec, "ZR", 'Z', (int)std::strlen(tag) + 1, (const uint8_t*)tag);
    }
    return owned;
}
