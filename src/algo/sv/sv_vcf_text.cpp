/*
 * Builds the header and record text of structural variants and sends it to the file through one
 * checked print routine. The free functions only return strings (header, FILTER, breakend ALT);
 * the writer's members add the REF base and the read counts and pass the finished line to put,
 * which throws when the stream reports an error. The header has to be written before the first
 * record, because that call decides whether records carry a normal column. A REF base comes from
 * the reference when it yields one and otherwise from the soft-clip record's own sequence.
 */
#include "algo/sv/sv_vcf_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <stdexcept>

#include "algo/sv/sv_qual_score.h"
#include "base/err_fmt.h"
#include "readdata/reference/fa_handle.h"
#include "readdata/reference/locus.h"

namespace {

// The last line ends with a line break, as do both ALT blocks, so svHeaderText can join the parts
// without adding separators.
constexpr const char* kInfoLines =
    "##fileformat=VCFv4.1\n"
    "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"Confidence interval around POS for imprecise variants\">\n"
    "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"Confidence interval around END for imprecise variants\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position of the variant described in this record\">\n"
    "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"Imprecise structural variation\">\n"
    "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">\n"
    "##INFO=<ID=SVLEN,Number=.,Type=Integer,Description=\"Difference in length between REF and ALT alleles\">\n"
    "##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description=\"Somatic mutation in primary\">\n"
    "##INFO=<ID=VAF,Number=1,Type=Float,Description=\"Variant Allele Frequency\">\n"
    "##INFO=<ID=DPR,Number=1,Type=Float,Description=\"Avg Depth in Region (+/- 1bp)\">\n"
    "##INFO=<ID=MATEID,Number=1,Type=String,Description=\"Breakend mate\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths of the reference and the alternate allele\">\n"
    "##FILTER=<ID=q30,Description=\"Score below 30\">\n";

constexpr const char* kBreakendAlts =
    "##ALT=<ID=BND,Description=\"Breakend\">\n"
    "##ALT=<ID=INS,Description=\"Insertion\">\n"
    // Imprecise records of the realignment may be written in either mode.
    "##ALT=<ID=INV,Description=\"Inversion\">\n"
    "##ALT=<ID=DUP,Description=\"Duplication\">\n"
    "##ALT=<ID=DEL,Description=\"Deletion\">\n"
    "##ALT=<ID=FUS,Description=\"Fusion\">\n";

constexpr const char* kTypedAlts =
    "##ALT=<ID=INV,Description=\"Inversion\">\n"
    "##ALT=<ID=DUP,Description=\"Duplication\">\n"
    "##ALT=<ID=DEL,Description=\"Deletion\">\n"
    "##ALT=<ID=INS,Description=\"Insertion\">\n"
    "##ALT=<ID=FUS,Description=\"Fusion\">\n";

constexpr const char* kColumns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";

}  // namespace

std::string svHeaderText(int synMode, const std::vector<Contig>& contigs) {
    std::string text = kInfoLines;
    text += synMode == 0 ? kBreakendAlts : kTypedAlts;
    char buf[64];
    for (const Contig& c : contigs) {
        // Only the length goes through the fixed buffer; the contig name is appended as a string,
        // so a long name cannot be cut off here.
        std::snprintf(buf, sizeof buf, ",length=%u>\n", c.length);
        text += std::string("##contig=<ID=") + c.name + buf;
    }
    return text + kColumns;
}

std::string svFilterText(double score, double threshold) {
    // Score and threshold are compared as the integers qualOf returns, the same value the records
    // print as QUAL. FILTER and QUAL therefore agree: a score slightly under the threshold still
    // passes when both map to the same integer.
    const int limit = qualOf(threshold);
    if (qualOf(score) >= limit) return "PASS";
    char buf[256];
    std::snprintf(buf, sizeof buf, "q%d", limit);
    return buf;
}

std::string breakendAlt(char side, char ref, const std::string& seq, const std::string& otherContig,
                        uint32_t otherPos, char otherSide) {
    // The bracket tells the side of the other end, while the side of this end decides whether REF
    // comes last or first. With side R, REF A, sequence GT and the other end at chr2:500 on side L
    // the text is AGT[chr2:500[; with side L, REF G, no sequence and the other end on side R it is
    // ]chr2:500]G.
    const char bracket = otherSide == 'R' ? ']' : '[';
    char buf[1024];
    if (side == 'L') {
        std::snprintf(buf, sizeof buf, "%c%s:%d%c%s%c", bracket, otherContig.c_str(), (int)otherPos, bracket,
                      seq.c_str(), ref);
    } else {
        std::snprintf(buf, sizeof buf, "%c%s%c%s:%d%c", ref, seq.c_str(), bracket, otherContig.c_str(),
                      (int)otherPos, bracket);
    }
    return buf;
}

void SvVcfWriter::put(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    // Cleared so that a failure reports its own cause and not an errno left by an earlier call;
    // when the failing write sets none, EIO stands in.
    errno = 0;
    const int n = std::vfprintf(file, format, ap);
    va_end(ap);
    // The stream's error flag is sticky, so an earlier failed write on the same stream also raises
    // here, even if this print succeeded.
    if (n < 0 || std::ferror(file))
        throw std::runtime_error(
            err_fmt("Failed to write file %s: %s", path.c_str(), std::strerror(errno ? errno : EIO)));
}

void SvVcfWriter::writeHeader(const std::string& headerText, const std::string& tumour, const std::string& normal) {
    normalColumn = !normal.empty();
    if (normalColumn) {
        put("%s\t%s\t%s\n", headerText.c_str(), tumour.c_str(), normal.c_str());
    } else {
        put("%s\t%s\n", headerText.c_str(), tumour.c_str());
    }
}

char SvVcfWriter::fetchBase(const std::string& contig, uint32_t pos) {
    // Position 0 has no base, and pos - 1 would wrap around to the largest 32-bit value.
    if (!reference || pos == 0) return 0;
    char base = 0;
    // Converts the 1-based position to a half-open 0-based range: pos 1 asks for [0, 1). A result
    // of 0 sends the callers to their fallback.
    if (reference->fetch(contig.c_str(), pos - 1, pos, &base) != 1) return 0;
    return base;
}

char SvVcfWriter::breakendRef(const std::string& contig, uint32_t pos, const PointMtStruct& record) {
    const char base = fetchBase(contig, pos);
    if (base) return base;
    return baseAt(record.seq, record.clipLen, record.side);
}

char SvVcfWriter::insertionRef(const std::string& contig, uint32_t pos, const PointMtStruct& first) {
    const char base = fetchBase(contig, pos);
    if (base) return base;
    // The fallback for a left clip is the first base after the clipped ones. For the other side it
    // is the last of the clipLen + refLen bases, complemented: with refLen 60 and clipLen 20 that
    // is index 79.
    if (first.side == 'L') return "ACGT"[baseCode(first.seq, first.clipLen)];
    return complementBase("ACGT"[baseCode(first.seq, (uint64_t)first.refLen + first.clipLen - 1)]);
}

namespace {

// Reference reads at a breakend: its depth minus its supporting reads, 0 when negative.
long long refCount(uint64_t depth, uint64_t reads) { return depth > reads ? (long long)(depth - reads) : 0; }

}  // namespace

void SvVcfWriter::writeBreakendPair(const BNDIndex& b, const std::string& contig1, const std::string& contig2,
                                    double score, double threshold) {
    const int qual = qualOf(score);
    const std::string filter = svFilterText(score, threshold);
    const char* normalText = normalColumn ? "\t./.:.,." : "";
    struct End {
        const std::string& contig;
        uint32_t pos;
        const PointMtStruct* record;
        const std::string& seq;
    };
    // Index 1 - e below picks the mate, so each line prints its own position, REF and junction
    // sequence but names the other end's contig, position and side in ALT.
    const End ends[2] = {{contig1, b.pos1, b.first, b.seq1}, {contig2, b.pos2, b.second, b.seq2}};
    for (int e = 0; e < 2; ++e) {
        const End& self = ends[e];
        const End& other = ends[1 - e];
        const char ref = breakendRef(self.contig, self.pos, *self.record);
        const std::string alt = breakendAlt(self.record->side, ref, self.seq, other.contig, other.pos, other.record->side);
        // AD holds the reference count and then the supporting reads: depth 40 with 12 reads
        // prints 28,12, and depth 5 with 8 reads prints 0,8.
        put("%s\t%d\t.\t%c\t%s\t%d\t%s\tSVTYPE=%s;SOMATIC\tGT:AD\t./.:%lld,%lld%s\n", self.contig.c_str(),
            (int)self.pos, ref, alt.c_str(), qual, filter.c_str(), "BND",
            refCount(self.record->depth, self.record->reads), (long long)self.record->reads, normalText);
    }
}

void SvVcfWriter::writeInsertion(const std::string& contig, uint32_t pos, char ref, double score, double threshold,
                                 uint64_t altCount, uint64_t depthSum) {
    put("%s\t%d\t.\t%c\t<INS>\t%d\t%s\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:%lld,%lld%s\n", contig.c_str(), (int)pos, ref,
        qualOf(score), svFilterText(score, threshold).c_str(), refCount(depthSum, altCount), (long long)altCount,
        normalColumn ? "\t./.:.,." : "");
}

void SvVcfWriter::writeImprecise(const std::string& contig, uint32_t a, uint32_t b, const char* type, char ref,
                                 uint32_t& counter) {
    // The two positions may come in either order: 5000 and 3000 give POS 3000, END 5001 and SVLEN
    // 2001. Equal positions still give a length of 1.
    const int pos = (int)std::min(a, b);
    const int end = (int)std::max(a, b) + 1;
    put("%s\t%d\t.\t%c\t<%s>\t%d\tPASS\tCIPOS=%d,%d;IMPRECISE;SVTYPE=%s;SVLEN=%d;SOMATIC;CIEND=%d,%d;END=%d\tGT\t./.%s\n",
        contig.c_str(), pos, ref, type, 100, -100, 100, type, end - pos, -100, 100, end, normalColumn ? "\t./." : "");
    // Counted after the write, so a record whose write throws is not included.
    ++counter;
}
