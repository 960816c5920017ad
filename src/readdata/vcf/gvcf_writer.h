// The VCF output of gVCF runs. Every reference position of the sample is covered either by a
// variant record or by a reference block; the shard engines cut their blocks at shard edges, so
// this writer keeps one block open (`pending`) while it appends the parts, joins the first block of
// each part (the result's `head`) with it, and keeps the part's open last block (`tail`) for the
// next part. Parts already appended are authoritative for the positions they cover up to the end
// of the open block or last variant: the next part's leading records that start inside that span
// are dropped, a block record reaching beyond it is cut to begin where the span ends, and a
// variant that starts inside the open block and reaches beyond it stretches the block over it.
//
// A slice of a sharded run (param.partial) keeps its open blocks as "#FGQB" lines at its contig
// edges (the first block written of a contig as a head line before the contig's records, the
// block open at the end as a tail line after them); merge(path) joins slices through them. Callers
// create their output as a GVCFWriter whether or not they emit gVCF: without blocks the joining
// does nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "readdata/vcf/gq_block.h"
#include "readdata/vcf/vcf_part_span.h"
#include "readdata/vcf/vcf_writer.h"

class GVCFWriter : public VCFWriter {
public:
    // A shard's part with its first and last open reference blocks, which are not in the part.
    class Result : public VCFWriter::Result {
    public:
        GQBlock head;
        GQBlock tail;
    };

    explicit GVCFWriter(const std::string& name);

    using VCFWriter::merge;
    // Appends one part and joins its blocks; a null result (or one without a contig index) ends
    // the current contig, which is how close ends the output.
    void merge(VCFWriter::Result* r, IOHandle* part) override;
    std::unique_ptr<VCFWriter> createShardWriter() override;
    // Merges one finished slice file, joining the blocks of its "#FGQB" lines. The file is read
    // in order, not through its index; a slice whose edge lines, records or layout do not fit
    // its header (contigs, --shard stretches) is refused naming the file, the line and the field.
    void merge(const char* path) override;

    // Writes b and empties it at its end. mode 0: the record form of a non-empty block; any other
    // mode: b's "#FGQB" line (also for an empty block), and with mode < 0 the contig's byte range
    // starts after it. contig: the name written in the line (default: the current contig's).
    void writeBlock(GQBlock& b, int mode, const char* contig = nullptr);

    // Fills b, whose start and end are set, from a block record's FORMAT and sample columns; false
    // when the lists differ in length, DP or GQ is missing, or the block has no position. A record
    // keeps only the middle (DP) and smallest (MIN_DP) depth of its positions: the first position
    // gets MIN_DP and the others DP, so that the block written again, or cut at its end, or joined
    // to its neighbours, still has both.
    static bool parseGQBlock(GQBlock& b, const char* keys, const char* values);
    // The joining step of the open block b1 with the block b2 that follows it (see the .cpp);
    // false when two blocks to be joined have minimum-PL lists of different lengths.
    static bool mergeGQBlock(GQBlock& b1, GQBlock& b2);

    GQBlock pending;
    bool needHead = false;

private:
    // mergeGQBlock(pending, x), the write of a still pending block, then (unless deferred) the
    // swap that makes x the open block.
    void joinStep(GQBlock& x, bool deferSwap);
    // Drops the part's leading records that lie inside the span of `pending` (see the .cpp).
    void scanLeading(GQBlock& head, IOHandle* part, GenomeIndex::ContigIndex* ci);
    // Ends the current contig; with tailLine the open block follows it as a tail "#FGQB" line.
    void endContigIndex(bool tailLine);
    [[noreturn]] void badRecord(const std::string& line, const char* what) const;

    // merge(path): the slice read in order, then checked, then joined contig by contig.
    struct SliceContig;
    // Reads the lines after the header (lineNo: the header's last); returns the last line's number.
    long long scanSlice(IOHandle* in, const VcfPartHeader& h, long long lineNo, std::vector<SliceContig>& out);
    void openSliceContig(const std::string& contig, long long line, const VcfPartHeader& h,
                         std::set<std::string>& seen, std::vector<SliceContig>& out);
    void scanRecord(const std::string& line, long long lineNo, off_t mark, off_t after, SliceContig& c);
    void checkSlice(const VcfPartHeader& h, const std::vector<SliceContig>& cs, long long lastLine) const;
    // exact: the edge blocks begin and end at the stretches' edges (a run without --interval).
    void checkHead(const SliceContig& c, const std::vector<std::pair<uint32_t, uint32_t>>& st, bool exact) const;
    void checkTail(const SliceContig& c, const std::vector<std::pair<uint32_t, uint32_t>>& st, bool exact) const;
    [[noreturn]] void badEdge(long long line, const char* field, const std::string& why) const;
    [[noreturn]] void badSlice(long long line, const std::string& why) const;

    std::string source;      // the part or slice being merged, for messages
    std::string sampleLine;  // the column line of the first slice merged
};
