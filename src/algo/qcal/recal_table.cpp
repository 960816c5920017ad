// Writer and readers of the recalibration table file.

#include "algo/qcal/recal_table.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "base/crc32.h"
#include "base/err_fmt.h"
#include "base/options.h"
#include "base/temp_files.h"
#include "readdata/io/iohandle.h"

using namespace qcal;

namespace {

// A name's position here is the table's number: the reader checks table i of the file against
// kTableNames[i] and passes i to row(), whose switch picks the parser. Reordering an entry
// therefore means reordering the column counts, the row() cases and the output sequence in
// writeText as well.
const char* const kTableNames[5] = {"Arguments", "Quantized", "RecalTable0", "RecalTable1", "RecalTable2"};
// Leads the header lines of the text form. readPartialTable also looks for it at the start of a
// file, to tell a finished table from a partial one.
const char* const kTag = "#:MORVATEL_QCAL_TABLE";

std::string fmt(const char* f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

// Quality printed in the table for quality index q of event e.
int printedQuality(int e, int q) { return e == 0 ? q : q - 33; }

// The names a read group's rows are written under.
std::vector<std::string> outputNames(const AlignQualBase& t, const std::string& key) {
    // A key without aliases, or with an empty alias list, is written under the key itself, so its
    // counts still reach the file.
    auto it = t.aliases.find(key);
    if (it != t.aliases.end() && !it->second.empty()) return it->second;
    return {key};
}

// A file written under a temporary name beside its final name and published (commitFile) when
// complete; registered as a temporary file, so a failed run leaves none behind.
class PendingFile {
public:
    explicit PendingFile(const std::string& path) : final_(path) {
        try {
            temp_ = uniqueFileBeside(path, ".tmp_");
        } catch (const std::runtime_error&) {
            // An empty temp_ is the failure signal that ok() reports; the constructor does not
            // throw, which lets each writer raise its own exception type.
            temp_.clear();  // errno the reason, for the caller's message
        }
    }
    ~PendingFile() {
        if (!temp_.empty()) TempFiles::remove(temp_);
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    bool ok() const { return !temp_.empty(); }
    const std::string& temp() const { return temp_; }
    // temp_ is cleared only after commitFile succeeds. From then on the destructor has nothing to
    // remove; after a failed commit it still holds the name and deletes the temporary file.
    bool publish() {
        try {
            commitFile(temp_, final_);
        } catch (const std::runtime_error&) {
            return false;
        }
        temp_.clear();
        return true;
    }

private:
    std::string final_, temp_;
};

// Works in two passes over the counts. The first fills the quality histogram and the per-event
// estimates, which need whole read groups; the second formats rows into memory, because each
// table's header states its row count before the rows. The file is opened after that, so a failure
// while counting leaves no output behind. Besides writing, it stores the computed qualities in the
// table's empirical fields.
void writeText(AlignQualBase& t, const std::string& path) {
    const RecalArguments& a = t.args;
    const int maxQual = a.maxQual;
    std::vector<uint64_t> histogram((size_t)maxQual + 1, 0);
    // Per-event summaries and the empirical qualities of the quality cells.
    std::vector<std::array<double, 3>> estimated(t.cells.size());
    // Read groups may have no cell block at all; both passes skip them, and their estimates stay
    // unused.
    for (size_t g = 0; g < t.cells.size(); ++g) {
        QCalDataUnit* block = t.cells[g].get();
        if (!block) continue;
        for (int e = 0; e < 3; ++e) {
            double n = 0, s = 0;
            for (int q = 0; q < kNumQual; ++q) {
                // Within an event's section the first cell is the total and the quality cells
                // follow it, hence the 1 + q.
                QCalDataUnit& u = block[t.sectionStart(e) + 1 + q];
                if (!u.observations) continue;
                const int pq = printedQuality(e, q);
                n += (double)u.observations;
                // Sums the errors that the reported qualities predict, so that the estimate
                // averages error rates and not quality scores. With 100 observations at Q10 and
                // 100 at Q30 the sum is 10 + 0.1 = 10.1, the rate 10.1 / 200 = 0.0505 and the
                // estimate about 12.97, far below the plain mean of 20.
                s += (double)u.observations * std::pow(10.0, -pq / 10.0);
                u.empirical = calcEmpiricalQuality(u.observations, maxQual, pq, u.errors / kErrorScale);
                const long r = std::lround(u.empirical);
                // The histogram pools all three events and all read groups by rounded empirical
                // quality, weighted by observations. It becomes both the Count column of the
                // Quantized table and the input of quantizeQualities. The range test keeps the
                // index inside the maxQual + 1 slots.
                if (r >= 0 && r <= maxQual) histogram[(size_t)r] += u.observations;
            }
            // Without quality cells (every reported quality above the table's range) the estimate
            // has no data: the top quality stands in, so the row still reads back as a prior.
            estimated[g][e] = n > 0 ? -10.0 * std::log10(s / n) : (double)maxQual;
        }
    }
    // Diagnostic output, switched on by the environment variable being present, whatever its
    // value. It reports the largest error count of a single cell and the bits needed to hold it: a
    // maximum of 5 gives 3 bits.
    if (std::getenv("Basetune_print_max_error")) {
        uint64_t maxErr = 0;
        for (size_t g = 0; g < t.cells.size(); ++g)
            if (t.cells[g])
                for (size_t i = 0; i < t.cellsPerReadGroup; ++i)
                    maxErr = std::max<uint64_t>(maxErr, (uint64_t)(t.cells[g][i].errors / kErrorScale));
        int bits = 0;
        for (uint64_t v = maxErr; v; v >>= 1) ++bits;
        std::fprintf(stderr, "maxError = %ld, %d bits\n", (long)maxErr, bits);
    }
    const std::vector<int> quant = quantizeQualities(histogram, maxQual, a.quantizingLevels);

    // Context and cycle rows are gathered apart because they share one table in the file, where
    // the context rows of all groups come before the first cycle row.
    std::vector<std::string> rows0, rows1, rows2ctx, rows2cyc;
    for (size_t g = 0; g < t.cells.size(); ++g) {
        QCalDataUnit* block = t.cells[g].get();
        if (!block) continue;
        const std::vector<std::string> names = outputNames(t, t.readGroups[g].key);
        // Repeats a row under each output name of the group. Two aliases give two identical rows
        // apart from the name, and the row counts in the table headers include these copies
        // because they are taken from the vectors' sizes.
        auto emit = [&](std::vector<std::string>& out, const std::string& body) {
            for (const std::string& n : names) out.push_back(n + body);
        };
        for (int e = 0; e < 3; ++e) {
            QCalDataUnit& tot = block[t.sectionStart(e)];
            if (!tot.observations) continue;
            // The total row uses the estimate from the first pass as its prior quality, where the
            // finer rows use their own printed quality. That is why the estimates must be complete
            // before this point.
            tot.empirical = calcEmpiricalQuality(tot.observations, maxQual, estimated[g][e], tot.errors / kErrorScale);
            emit(rows0, std::string("\t") + kEventLetters[e] + "\t" + fmt("%.4f", tot.empirical) + "\t" +
                            fmt("%.4f", estimated[g][e]) + "\t" + std::to_string(tot.observations) + "\t" +
                            fmt("%.2f", tot.errors / kErrorScale));
        }
        for (int e = 0; e < 3; ++e)
            for (int q = 0; q < kNumQual; ++q) {
                QCalDataUnit& u = block[t.sectionStart(e) + 1 + q];
                if (!u.observations) continue;
                const int pq = printedQuality(e, q);
                u.empirical = calcEmpiricalQuality(u.observations, maxQual, pq, u.errors / kErrorScale);
                emit(rows1, "\t" + std::to_string(pq) + "\t" + kEventLetters[e] + "\t" + fmt("%.2f", u.empirical) +
                                "\t" + std::to_string(u.observations) + "\t" + fmt("%.2f", u.errors / kErrorScale));
            }
        for (int e = 0; e < 3; ++e) {
            const int k = e == 0 ? a.mismatchesContextSize : a.indelsContextSize;
            const int nctx = t.numContexts(e);
            for (int q = 0; q < kNumQual; ++q) {
                const int pq = printedQuality(e, q);
                // The last context index of each quality is left out, so counts kept under it do
                // not appear in the text form. The partial form writes whole blocks and keeps
                // them.
                for (int c = 0; c < nctx - 1; ++c) {
                    QCalDataUnit& u = block[t.contextStart(e) + (size_t)q * nctx + c];
                    if (!u.observations) continue;
                    std::string text;
                    // The first letter of the context sits in the lowest two bits. For k = 2 and c
                    // = 6 (binary 01 10) the text is kBaseLetters[2] followed by kBaseLetters[1].
                    for (int m = 0; m < k; ++m) text += kBaseLetters[(c >> (2 * m)) & 3];
                    u.empirical = calcEmpiricalQuality(u.observations, maxQual, pq, u.errors / kErrorScale);
                    emit(rows2ctx, "\t" + std::to_string(pq) + "\t" + text + "\tContext\t" + kEventLetters[e] + "\t" +
                                       fmt("%.2f", u.empirical) + "\t" + std::to_string(u.observations) + "\t" +
                                       fmt("%.2f", u.errors / kErrorScale));
                }
            }
        }
        for (int e = 0; e < 3; ++e)
            for (int q = 0; q < kNumQual; ++q) {
                const int pq = printedQuality(e, q);
                // As with contexts, the last slot is not written. Slot y stands for cycle y -
                // maxCycle, so slot 0 is the most negative cycle and slot maxCycle is cycle 0.
                for (int y = 0; y < t.cycleKeys - 1; ++y) {
                    QCalDataUnit& u = block[t.cycleStart(e) + (size_t)q * t.cycleKeys + y];
                    if (!u.observations) continue;
                    u.empirical = calcEmpiricalQuality(u.observations, maxQual, pq, u.errors / kErrorScale);
                    // Appended piece by piece: GCC 12 sees overlapping copies in a chain of operator+ here.
                    std::string row = "\t";
                    row.append(std::to_string(pq)).append("\t").append(std::to_string(y - t.maxCycle));
                    row.append("\tCycle\t").append(1, kEventLetters[e]).append("\t").append(fmt("%.2f", u.empirical));
                    row.append("\t").append(std::to_string(u.observations)).append("\t");
                    row.append(fmt("%.2f", u.errors / kErrorScale));
                    emit(rows2cyc, row);
                }
            }
    }

    // Declared before the stream so that on an exception the stream is destroyed, and thus closed,
    // before the temporary file is removed.
    PendingFile file(path);
    std::ofstream out;
    if (file.ok()) out.open(file.temp(), std::ios::binary | std::ios::trunc);
    if (!file.ok() || !out) throw std::invalid_argument(err_fmt("Failed to open file %s: %s\n", path.c_str(),
                                                                std::strerror(errno)));
    // Empty strings are written as the word null, because the reader drops null values and keeps
    // its default for that argument.
    auto str = [](const std::string& s) { return s.empty() ? std::string("null") : s; };
    auto boolText = [](bool b) { return b ? "true" : "false"; };
    out << kTag << ".V1:5\n";
    // The 17 is the number of argument rows written below, from binary_tag_name to
    // solid_recal_mode. The reader consumes exactly that many rows and then one separator line, so
    // adding or removing a row without changing the number would shift everything after it.
    out << kTag << ":2:17;\n" << kTag << ":Arguments:Recalibration argument collection values used in this run\n";
    out << "Argument\tValue\n";
    out << "binary_tag_name\t" << str(a.binaryTagName) << "\n";
    // The covariate list is fixed text; the contents of args.covariates are not written here,
    // though the partial form does store them.
    out << "covariate\tReadGroupCovariate,QualityScoreCovariate,ContextCovariate,CycleCovariate\n";
    out << "default_platform\t" << str(a.defaultPlatform) << "\n";
    out << "deletions_default_quality\t" << (int)a.deletionsDefaultQuality << "\n";
    out << "force_platform\t" << str(a.forcePlatform) << "\n";
    out << "indels_context_size\t" << a.indelsContextSize << "\n";
    out << "insertions_default_quality\t" << (int)a.insertionsDefaultQuality << "\n";
    out << "low_quality_tail\t" << (int)a.lowQualityTail << "\n";
    out << "maximum_cycle_value\t" << a.maximumCycleValue << "\n";
    out << "mismatches_context_size\t" << a.mismatchesContextSize << "\n";
    out << "mismatches_default_quality\t" << (int)a.mismatchesDefaultQuality << "\n";
    out << "no_standard_covs\t" << boolText(a.noStandardCovs) << "\n";
    out << "quantizing_levels\t" << a.quantizingLevels << "\n";
    out << "recalibration_report\tnull\n";
    out << "run_without_dbsnp\t" << boolText(a.runWithoutDbsnp) << "\n";
    out << "solid_nocall_strategy\tTHROW_EXCEPTION\n";
    out << "solid_recal_mode\tSET_Q_ZERO\n\n";
    // The row count is maxQual + 1, one row per quality from 0, and it also sizes the quantization
    // arrays on the reading side. The maximum itself has no row among the arguments.
    out << kTag << ":3:" << (maxQual + 1) << "\n" << kTag << ":Quantized:Quality quantization map\n";
    out << "QualityScore\tCount\tQuantizedScore\n";
    for (int q = 0; q <= maxQual; ++q) out << q << "\t" << histogram[q] << "\t" << quant[q] << "\n";
    out << "\n";
    out << kTag << ":6:" << rows0.size() << "\n" << kTag << ":RecalTable0:\n";
    out << "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors\n";
    for (const auto& r : rows0) out << r << "\n";
    out << "\n";
    out << kTag << ":6:" << rows1.size() << "\n" << kTag << ":RecalTable1:\n";
    out << "ReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors\n";
    for (const auto& r : rows1) out << r << "\n";
    out << "\n";
    out << kTag << ":8:" << rows2ctx.size() + rows2cyc.size() << "\n" << kTag << ":RecalTable2:\n";
    out << "ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\tEmpiricalQuality\tObservations\tErrors\n";
    for (const auto& r : rows2ctx) out << r << "\n";
    for (const auto& r : rows2cyc) out << r << "\n";
    // The blank line after a table is part of the format: the reader asks for one separator after
    // each table, the last included, and reports failure if there is none.
    out << "\n";
    // Buffered bytes may fail to reach the disk only when flushed or closed, so the stream is
    // tested after both, and the file is published only once both have succeeded.
    out.flush();
    if (!out) throw std::runtime_error(err_fmt("Failed to write to file %s: %s\n", path.c_str(), std::strerror(errno)));
    out.close();
    if (!out || !file.publish())
        throw std::runtime_error(err_fmt("Failed to write to file %s: %s\n", path.c_str(), std::strerror(errno)));
}

// ---- partial form ----

// Both ends keep a CRC of every byte of the partial form, which its trailer carries: a damaged
// count would otherwise be added into the merged table like any other.
struct BinOut {
    // Values go out as raw memory in the machine's own byte order and type sizes, with no
    // conversion. The fixed-width type named at each put call is thus the format itself and must
    // match the get call that reads it.
    std::ofstream& o;
    uint32_t crc = 0;
    void raw(const void* data, size_t n) {
        o.write(static_cast<const char*>(data), (std::streamsize)n);
        crc = crc32Update(crc, data, n);
    }
    template <typename T>
    void put(T v) {
        raw(&v, sizeof v);
    }
    // Stored as a 32-bit length followed by the bytes, without a terminator. BinIn::str refuses
    // lengths above 2^20.
    void str(const std::string& s) {
        put<uint32_t>((uint32_t)s.size());
        raw(s.data(), s.size());
    }
};

struct BinIn {
    std::ifstream& i;
    // Turns false at the first failed read and stays so; later reads then do nothing. Callers can
    // therefore read several fields in a row and test once, but must not use the values before
    // that test.
    bool ok = true;
    uint32_t crc = 0;
    bool raw(void* data, size_t n) {
        if (ok && !i.read(static_cast<char*>(data), (std::streamsize)n)) ok = false;
        if (ok) crc = crc32Update(crc, data, n);
        return ok;
    }
    template <typename T>
    T get() {
        T v{};
        raw(&v, sizeof v);
        return v;
    }
    // Strings of a table are short: names and keys. A longer length is a corrupt file.
    std::string str() {
        const uint32_t n = get<uint32_t>();
        if (!ok || n > (1u << 20)) {
            ok = false;
            return {};
        }
        std::string s(n, '\0');
        if (n) raw(s.data(), n);
        return s;
    }
};

// The trailer of the partial form, after the alias map: this mark, the stretches of the genome
// the sharded run counted (uint32 count; per stretch the contig string, int64 start and end),
// then the CRC-32 of every byte before the CRC. Readers that stop after the alias map never see it.
constexpr char kPartialTrailerMark[8] = {'M', 'V', 'Q', 'P', 'A', 'R', 'T', '1'};

// Field order and widths must mirror readArgs exactly, since the binary form carries no field
// names. A new argument has to be added to both and to sameArgs, or shards counted with different
// values of it would merge.
void writeArgs(BinOut& b, const RecalArguments& a) {
    b.put<int32_t>(a.maxQual);
    b.str(a.binaryTagName);
    b.put<uint32_t>((uint32_t)a.covariates.size());
    for (const auto& c : a.covariates) b.str(c);
    b.str(a.defaultPlatform);
    b.put<int8_t>(a.deletionsDefaultQuality);
    b.str(a.forcePlatform);
    b.put<int32_t>(a.indelsContextSize);
    b.put<int8_t>(a.insertionsDefaultQuality);
    b.put<int8_t>(a.lowQualityTail);
    b.put<int32_t>(a.maximumCycleValue);
    b.put<int32_t>(a.mismatchesContextSize);
    b.put<int8_t>(a.mismatchesDefaultQuality);
    b.put<uint8_t>(a.noStandardCovs);
    b.put<int32_t>(a.quantizingLevels);
    b.put<double>(a.prior);
    b.put<uint8_t>(a.runWithoutDbsnp);
    b.put<int32_t>(a.minQual);
    b.put<int32_t>(a.useFileQuantization);
    b.put<int8_t>(a.tailQualThreshold);
}

RecalArguments readArgs(BinIn& b) {
    RecalArguments a;
    a.maxQual = b.get<int32_t>();
    a.binaryTagName = b.str();
    const uint32_t n = b.get<uint32_t>();
    // Limits the list before looping over it, as the count comes straight from the file and the
    // checksum is not known until the end.
    if (n > 1024) b.ok = false;
    for (uint32_t i = 0; b.ok && i < n; ++i) a.covariates.push_back(b.str());
    a.defaultPlatform = b.str();
    a.deletionsDefaultQuality = b.get<int8_t>();
    a.forcePlatform = b.str();
    a.indelsContextSize = b.get<int32_t>();
    a.insertionsDefaultQuality = b.get<int8_t>();
    a.lowQualityTail = b.get<int8_t>();
    a.maximumCycleValue = b.get<int32_t>();
    a.mismatchesContextSize = b.get<int32_t>();
    a.mismatchesDefaultQuality = b.get<int8_t>();
    a.noStandardCovs = b.get<uint8_t>() != 0;
    a.quantizingLevels = b.get<int32_t>();
    a.prior = b.get<double>();
    a.runWithoutDbsnp = b.get<uint8_t>() != 0;
    a.minQual = b.get<int32_t>();
    a.useFileQuantization = b.get<int32_t>();
    a.tailQualThreshold = b.get<int8_t>();
    return a;
}

// Writes the raw counts in full precision, unlike the text form, which rounds errors to two
// decimals. The order is arguments, layout numbers, read-group blocks, alias map, trailer;
// readPartialTable consumes the same sequence.
void writePartial(AlignQualBase& t, const std::string& path, const PartCoverage& coverage) {
    PendingFile file(path);
    std::ofstream out;
    if (file.ok()) out.open(file.temp(), std::ios::binary | std::ios::trunc);
    if (!file.ok() || !out)
        throw std::runtime_error(err_fmt("Failed to open file %s: %s\n", path.c_str(), std::strerror(errno)));
    BinOut b{out};
    writeArgs(b, t.args);
    // From here to the cycle limits come the numbers that fix the cell layout. They could be
    // worked out from the arguments and constants, and are stored so that the reader can refuse a
    // file whose blocks are laid out differently from its own.
    b.put<int32_t>(kNumQual);
    for (int e = 0; e < 3; ++e) b.put<int32_t>((int32_t)(e == 0 ? t.sectionSizeM : t.sectionSizeI));
    b.put<int32_t>(kQuantizationFloor);
    b.put<int32_t>(kNumQual * t.ctxKeysM);
    b.put<int32_t>(kNumQual * t.ctxKeysI);
    b.put<int32_t>(-t.maxCycle);
    b.put<int32_t>(t.maxCycle);
    b.put<uint32_t>((uint32_t)t.readGroups.size());
    for (size_t g = 0; g < t.readGroups.size(); ++g) {
        if (!t.cells[g]) {
            // A group without counts is stored as a bare zero, with no key after it. The reader
            // passes over it, so later groups may get smaller ids in the loaded table than they
            // had here.
            b.put<uint32_t>(0);
            continue;
        }
        b.put<uint32_t>((uint32_t)t.cellsPerReadGroup);
        b.str(t.readGroups[g].key);
        // The block is a memory image of QCalDataUnit, so a change to that struct's fields, order
        // or padding changes the file format.
        b.raw(t.cells[g].get(), t.cellsPerReadGroup * sizeof(QCalDataUnit));
    }
    b.put<uint32_t>((uint32_t)t.aliases.size());
    for (const auto& [key, names] : t.aliases) {
        b.str(key);
        b.put<uint32_t>((uint32_t)names.size());
        for (const auto& n : names) b.str(n);
    }
    b.raw(kPartialTrailerMark, sizeof kPartialTrailerMark);
    const std::vector<PartCoverage::Span> spans = coverage.spans();
    b.put<uint32_t>((uint32_t)spans.size());
    for (const PartCoverage::Span& s : spans) {
        b.str(s.contig);
        b.put<int64_t>(s.start);
        b.put<int64_t>(s.end);
    }
    // Taken before the checksum itself is written, because put feeds its own bytes into the
    // running value too. The reader takes its copy at the same point.
    const uint32_t crc = b.crc;
    b.put<uint32_t>(crc);
    out.flush();
    out.close();
    if (!out || !file.publish())
        throw std::runtime_error(err_fmt("Failed to write to file %s: %s\n", path.c_str(), std::strerror(errno)));
}

// Compares each field that writeArgs stores. The prior gets special care: NaN is unequal to
// itself, so two NaN priors are recognised by that and count as equal; a plain comparison would
// reject shards that were run alike.
bool sameArgs(const RecalArguments& a, const RecalArguments& b) {
    return a.maxQual == b.maxQual && a.binaryTagName == b.binaryTagName && a.covariates == b.covariates &&
           a.defaultPlatform == b.defaultPlatform && a.deletionsDefaultQuality == b.deletionsDefaultQuality &&
           a.forcePlatform == b.forcePlatform && a.indelsContextSize == b.indelsContextSize &&
           a.insertionsDefaultQuality == b.insertionsDefaultQuality && a.lowQualityTail == b.lowQualityTail &&
           a.maximumCycleValue == b.maximumCycleValue && a.mismatchesContextSize == b.mismatchesContextSize &&
           a.mismatchesDefaultQuality == b.mismatchesDefaultQuality && a.noStandardCovs == b.noStandardCovs &&
           a.quantizingLevels == b.quantizingLevels && (a.prior == b.prior || (a.prior != a.prior && b.prior != b.prior)) &&
           a.runWithoutDbsnp == b.runWithoutDbsnp && a.minQual == b.minQual &&
           a.useFileQuantization == b.useFileQuantization && a.tailQualThreshold == b.tailQualThreshold;
}

}  // namespace

namespace qcal {

// Starts with one bin per quality and repeatedly joins the neighbouring pair that costs least,
// until the number of bins is down to levels. The result maps each quality from 0 to maxQual to
// the score of its bin. The histogram must hold at least maxQual + 1 entries. With levels above
// maxQual nothing is joined and the map is the identity.
std::vector<int> quantizeQualities(const std::vector<uint64_t>& histogram, int maxQual, int levels) {
    // A run of neighbouring qualities from lo to hi, both included. The bins stay sorted, touch
    // without gaps and together cover 0 to maxQual, so the final loop fills the whole map.
    struct Bin {
        int lo, hi;
        double count, errors;
    };
    const int n = maxQual + 1;
    std::vector<double> initCount(n), initLogErr(n);
    std::vector<Bin> bins;
    for (int q = 0; q < n; ++q) {
        const double cnt = (double)histogram[q];
        // Expected errors are cut to whole numbers per quality before any summing: 1500
        // observations at Q30 predict 1.5 errors and count as 1.
        const double err = std::trunc(cnt * std::pow(10.0, -q / 10.0));
        initCount[q] = cnt;
        initLogErr[q] = std::log10(std::pow(10.0, -q / 10.0));
        bins.push_back({q, q, cnt, err});
    }
    // At least one bin must remain: with a limit of zero the loop below would go on with a single
    // bin, which has no neighbour to join.
    if (levels < 1) levels = 1;
    // Adding one to both numbers keeps the logarithm finite when a bin expects no errors.
    auto mergedLogErr = [](double count, double errors) { return std::log10((errors + 1) / (count + 1)); };
    while ((int)bins.size() > levels) {
        size_t best = 0;
        double bestPenalty = 0;
        for (size_t i = 0; i + 1 < bins.size(); ++i) {
            const double cnt = bins[i].count + bins[i + 1].count, err = bins[i].errors + bins[i + 1].errors;
            double pen = 0;
            if (cnt > 0) {
                const double m = mergedLogErr(cnt, err);
                // The cost is how far each original quality's log error rate moves, weighted by
                // its observations and measured from the starting values, not from earlier merges.
                // If Q30 with 1500 observations joins an empty Q31, the merged rate is 2 / 1501,
                // or -2.875 in log10, and the cost about 1500 x 0.125 = 187. Qualities up to
                // kQuantizationFloor add nothing, so joining them is free.
                for (int j = bins[i].lo; j <= bins[i + 1].hi; ++j)
                    if (j > kQuantizationFloor) pen += initCount[j] * std::fabs(initLogErr[j] - m);
            }
            // The strict comparison leaves ties with the leftmost pair. Pairs without observations
            // cost zero, so they are joined before pairs with a positive cost.
            if (i == 0 || pen < bestPenalty) {
                best = i;
                bestPenalty = pen;
            }
        }
        bins[best].hi = bins[best + 1].hi;
        bins[best].count += bins[best + 1].count;
        bins[best].errors += bins[best + 1].errors;
        bins.erase(bins.begin() + (long)best + 1);
    }
    std::vector<int> map((size_t)n);
    for (const Bin& b : bins) {
        int score;
        // An unmerged quality keeps its own score. A merged bin without observations has no rate
        // to compute and takes the top score. Otherwise the smoothed rate is turned back into a
        // quality: 1 error in 1500 gives 2 / 1501, or 28.75, which rounds to 29, held between 1
        // and maxQual.
        if (b.lo == b.hi) score = b.lo;
        else if (b.count == 0) score = std::max(maxQual, 1);
        else {
            score = (int)std::lround(-10.0 * mergedLogErr(b.count, b.errors));
            score = std::min(std::max(score, 1), maxQual);
        }
        for (int q = b.lo; q <= b.hi; ++q) map[q] = score;
    }
    return map;
}

}  // namespace qcal

// An empty path means no output is wanted. Coverage matters to the partial form alone; a null
// pointer there writes a trailer with zero stretches.
void writeRecalTable(AlignQualBase& table, const std::string& path, bool partial, const PartCoverage* coverage) {
    if (path.empty()) return;
    if (partial) writePartial(table, path, coverage ? *coverage : PartCoverage());
    else writeText(table, path);
}

// Expects a freshly made table, because a key that is already present is taken for a repeat within
// the file. On false the table may already hold the file's arguments and some of its groups and
// should be dropped; coverage is assigned at the very end, after all checks have passed.
bool readPartialTable(AlignQualBase& t, const std::string& path, PartCoverage* coverage) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "Failed to open file %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    auto early = [&]() {
        std::fprintf(stderr, "File %s terminated unexpectedly\n", path.c_str());
        return false;
    };
    auto bad = [&](const char* what) {
        std::fprintf(stderr, "Error: partial table file %s is corrupt: %s\n", path.c_str(), what);
        return false;
    };
    // The text form begins with its tag line; the binary form with a small maxQual.
    char head[sizeof kTag - 1] = {};
    if (in.read(head, sizeof head) && std::memcmp(head, kTag, sizeof head) == 0) {
        std::fprintf(stderr,
                     "Error: %s is a finished recalibration table, not a partial table: --merge takes the partial "
                     "tables that runs with --shard write\n",
                     path.c_str());
        return false;
    }
    // A file shorter than the probe leaves the stream in a failed state, which would make the
    // following reads fail; clear comes first, then the position goes back to the start, so the
    // probed bytes enter the checksum.
    in.clear();
    in.seekg(0);
    BinIn b{in};
    RecalArguments a = readArgs(b);
    if (!b.ok) return early();
    // These limits are tested before the layout is computed, since the values decide the size of
    // the cell blocks, and a damaged value would not show in the checksum until the whole file had
    // been read.
    if (a.maxQual < 1 || a.maxQual >= kNumQual) return bad("maximum quality");
    if (a.mismatchesContextSize < 1 || a.mismatchesContextSize > kMaxContextSize || a.indelsContextSize < 1 ||
        a.indelsContextSize > kMaxContextSize)
        return bad("context size");
    if (a.maximumCycleValue < 1 || a.maximumCycleValue > kMaxCycleValue) return bad("cycle range");
    t.args = a;
    t.setMaxCycle(a.maximumCycleValue);
    // Assigned again after setMaxCycle, so that the arguments stand exactly as in the file
    // whatever that call changes in them, before updateLayout works from them.
    t.args = a;
    t.updateLayout();
    const int32_t numQual = b.get<int32_t>();
    int32_t sec[3];
    for (int& s : sec) s = b.get<int32_t>();
    const int32_t floor = b.get<int32_t>();
    const int32_t ctxM = b.get<int32_t>(), ctxI = b.get<int32_t>();
    const int32_t minC = b.get<int32_t>(), maxC = b.get<int32_t>();
    if (!b.ok) return early();
    // The file's layout numbers must equal those derived from its own arguments here. Without this
    // match the raw blocks below would be read into the wrong cells.
    if (numQual != kNumQual || sec[0] != (int32_t)t.sectionSizeM || sec[1] != (int32_t)t.sectionSizeI ||
        sec[2] != (int32_t)t.sectionSizeI || floor != kQuantizationFloor || ctxM != kNumQual * t.ctxKeysM ||
        ctxI != kNumQual * t.ctxKeysI || minC != -t.maxCycle || maxC != t.maxCycle)
        return bad("table layout");
    const uint32_t groups = b.get<uint32_t>();
    if (!b.ok) return early();
    if (groups > (1u << 20)) return bad("read-group count");
    for (uint32_t g = 0; g < groups; ++g) {
        const uint32_t n = b.get<uint32_t>();
        if (!b.ok) return early();
        if (n == 0) continue;
        if (n != t.cellsPerReadGroup) return bad("cells per read group");
        const std::string key = b.str();
        if (!b.ok) return early();
        if (t.findKey(key) >= 0) return bad("repeated read group");
        const int id = t.registerKey(key, -1);
        // Held by a local owner until the read is complete, so a file that ends inside a block
        // frees the memory and the table does not receive half-filled cells.
        std::unique_ptr<QCalDataUnit[]> cells(t.newCells());
        if (!b.raw(cells.get(), n * sizeof(QCalDataUnit))) return early();
        t.cells[id] = std::move(cells);
    }
    const uint32_t nAlias = b.get<uint32_t>();
    if (!b.ok) return early();
    if (nAlias > (1u << 20)) return bad("alias count");
    for (uint32_t i = 0; i < nAlias; ++i) {
        const std::string key = b.str();
        const uint32_t n = b.get<uint32_t>();
        if (!b.ok) return early();
        if (n > (1u << 20)) return bad("alias count");
        // Looking up the key creates its entry even when the list is empty; outputNames treats
        // such an entry like a missing one.
        std::vector<std::string>& names = t.aliases[key];
        for (uint32_t j = 0; j < n; ++j) {
            names.push_back(b.str());
            if (!b.ok) return early();
        }
    }
    char mark[sizeof kPartialTrailerMark];
    if (!b.raw(mark, sizeof mark)) {
        std::fprintf(stderr,
                     "File %s terminated unexpectedly: it ends before its check trailer (cut short, or written by "
                     "an older version)\n",
                     path.c_str());
        return false;
    }
    if (std::memcmp(mark, kPartialTrailerMark, sizeof mark) != 0) return bad("check trailer");
    const uint32_t nSpans = b.get<uint32_t>();
    if (!b.ok) return early();
    if (nSpans > (1u << 24)) return bad("stretch count");
    PartCoverage covered;
    for (uint32_t i = 0; i < nSpans; ++i) {
        const std::string contig = b.str();
        const int64_t start = b.get<int64_t>(), end = b.get<int64_t>();
        if (!b.ok) return early();
        covered.add(contig, start, end);
    }
    // Must be copied before the stored checksum is read, as that read also updates the running
    // value.
    const uint32_t expected = b.crc;
    const uint32_t crc = b.get<uint32_t>();
    if (!b.ok) return early();
    if (crc != expected) return bad("its bytes do not match their checksum (the file was damaged)");
    // The checksum covers only what comes before it, so bytes appended to an otherwise intact file
    // are caught here.
    if (in.peek() != std::char_traits<char>::eof()) return bad("bytes after its check trailer");
    if (coverage) *coverage = std::move(covered);
    return true;
}

// Checks that both tables were counted with equal arguments and the same cell layout before adding
// anything, so a refused shard leaves dst as it was. The path serves only the message.
bool mergePartialTable(AlignQualBase& dst, AlignQualBase& src, const std::string& path) {
    if (!sameArgs(dst.args, src.args) || dst.cellsPerReadGroup != src.cellsPerReadGroup ||
        dst.maxCycle != src.maxCycle || dst.ctxKeysM != src.ctxKeysM || dst.ctxKeysI != src.ctxKeysI) {
        std::fprintf(stderr, "Error: partial table file %s was counted with other arguments than the first\n",
                     path.c_str());
        return false;
    }
    dst.merge(src);
    return true;
}

// ---- text reader ----

namespace {

// Reads the text form line by line. load() checks the frame of the file and of each table, and
// row() parses one data row according to the table's number. The order matters: context sizes and
// the cycle limit come from the first table and are used to check the rows of the last.
class TableReader {
public:
    TableReader(RecalTableRows& rows, const std::string& path) : rows_(rows), path_(path) {}

    bool load(const char* sep) {
        sep_ = sep;
        file_.reset(IOHandle::create(path_.c_str(), "r"));
        if (!file_) {
            std::fprintf(stderr, "Failed to open file %s: %s\n", path_.c_str(), std::strerror(errno));
            return false;
        }
        std::string line;
        if (!next(line)) return missing();
        std::vector<std::string> f;
        // The counts sit behind the separators: with the colon, a first line ending in .V1:5
        // yields 5 as its third field, and a table line ending in :2:17; yields 2 columns and 17
        // rows.
        split(line.c_str(), sep_, f);
        if (f.size() < 3) return wrongFormat();
        int count = 0;
        if (!decimal(f[2], count) || count < 0) return wrongFormat();
        for (int i = 0; i < count; ++i) {
            if (!next(line)) return missing();
            f.clear();
            split(line.c_str(), sep_, f);
            if (f.size() < 4) return wrongFormat();
            int columns = 0, nrows = 0;
            if (!decimal(f[2], columns) || !decimal(f[3], nrows) || nrows < 0) return wrongFormat();
            if (!next(line)) return missing();
            f.clear();
            split(line.c_str(), sep_, f);
            if (f.size() < 3) return wrongFormat();
            const std::string name = f[2];
            // Tested before the name is compared, because i indexes arrays of five entries.
            if (i >= 5) {
                std::fprintf(stderr, "Error: unsupported table %s\n", name.c_str());
                return false;
            }
            if (name != kTableNames[i]) {
                std::fprintf(stderr, "Error: expecting %d-th table %s but got %s\n", i, kTableNames[i], name.c_str());
                return false;
            }
            static const int kColumns[5] = {2, 3, 6, 6, 8};
            if (columns != kColumns[i]) {
                std::fprintf(stderr, "Error: there should be %d columns but got %d in this table: %s\n", kColumns[i],
                             columns, name.c_str());
                return false;
            }
            if (!next(line)) return missing();  // column header
            if (i == 1) {
                // The row count sizes two arrays right away, so an absurd number in the header is
                // refused before memory is taken for it.
                if (nrows > 100000) return wrongFormat();
                rows_.quantized.assign((size_t)nrows, 0);
                rows_.quantizedCounts.assign((size_t)nrows, 0);
            }
            for (int r = 0; r < nrows; ++r) {
                if (!next(line)) {
                    std::fprintf(stderr, "Error: table file terminates prematurely: %s\n", path_.c_str());
                    return false;
                }
                if (!row(i, line)) return false;
            }
            if (!next(line)) return missing();  // separator
        }
        return true;
    }

private:
    // Returns false at the end of input or on a read failure, but throws when the buffer limit is
    // reached, so an overlong line is not split and parsed as two rows. The newline is removed; an
    // empty line counts as a line, which is how separators are read.
    bool next(std::string& line) {
        char buf[4096];
        const ssize_t n = file_->read_until(buf, 4095, '\n');
        if (n <= 0) return false;
        if (n > 4094 || (n == 4095 && buf[n - 1] != '\n')) throw std::runtime_error("Recal table line is too long\n");
        line.assign(buf, (size_t)n);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return true;
    }
    bool missing() {
        std::fprintf(stderr, "Error: failed to read table file %s\n", path_.c_str());
        return false;
    }
    static bool wrongFormat() {
        std::fprintf(stderr, "Error: wrong format for quality table\n");
        return false;
    }
    // Decimal prefix ("17;" is 17).
    static bool decimal(const std::string& s, int& out) {
        errno = 0;
        char* end = nullptr;
        const long v = std::strtol(s.c_str(), &end, 10);
        if (end == s.c_str() || errno || v < INT32_MIN || v > INT32_MAX) return false;
        out = (int)v;
        return true;
    }
    static bool wholeInt(const std::string& s, long long lo, long long hi, long long& out) {
        return parseWholeInt(s.c_str(), lo, hi, &out);
    }
    // The whole text must be a number. strtod also accepts words such as inf and nan, and turns
    // overflow into infinity; isfinite rejects these.
    static bool finiteNumber(const std::string& s, double& out) {
        char* end = nullptr;
        errno = 0;
        out = std::strtod(s.c_str(), &end);
        return end != s.c_str() && *end == 0 && std::isfinite(out);
    }
    bool tokens(const std::string& line, size_t n, std::vector<std::string>& f) {
        f.clear();
        split(line.c_str(), "\t", f);
        if (f.size() != n) {
            std::fprintf(stderr, "Error: there should be %zu tokens in this line: %s\n", n, line.c_str());
            return false;
        }
        return true;
    }
    bool badNumber(const std::string& line) {
        std::fprintf(stderr, "Error: invalid number in this line: %s\n", line.c_str());
        return false;
    }
    int event(const std::string& s) {
        if (s == "M") return 0;
        if (s == "I") return 1;
        if (s == "D") return 2;
        std::fprintf(stderr, "Error: invalid operation %s\n", s.c_str());
        return -1;
    }
    // Observations and errors of a row into a cell (empirical -1).
    bool cellOf(const std::string& obs, const std::string& err, double reported, QCalDataUnit& u) {
        long long o = 0;
        double e = 0;
        if (!wholeInt(obs, 0, INT64_MAX, o) || !finiteNumber(err, e) || e < 0 || e > 1e18) return false;
        u.reported = reported;
        u.empirical = -1.0;
        u.observations = (uint64_t)o;
        u.errors = (uint64_t)std::nearbyint(e * kErrorScale);
        return true;
    }
    // Quality value of a RecalTable1/2 row (plus 33 for insertions and deletions); -1 when skipped.
    int qualityValue(const std::string& text, int e, const std::string& line, bool& fail) {
        long long v = 0;
        if (!wholeInt(text, -1000000, 1000000, v)) {
            // badNumber prints the message and returns false, so fail becomes true here.
            fail = !badNumber(line);
            return -1;
        }
        v += e == 0 ? 0 : 33;
        if (v < 0 || v > rows_.args.maxQual || v > 255) {
            std::fprintf(stderr, "Warning: skip this large score %s in this line: %s\n", text.c_str(), line.c_str());
            return -1;
        }
        return (int)v;
    }
    // Widens the span of quality indices seen for the group and event, with the 33 already added
    // for indels. Callers do this after their checks on the row, so skipped rows do not stretch
    // it.
    void growRange(const std::string& group, int e, int v) {
        DimensionIndex& d = rows_.ranges[group][e];
        d.min = std::min(d.min, v);
        d.max = std::max(d.max, v);
    }

    bool row(int table, const std::string& line) {
        std::vector<std::string> f;
        RecalArguments& a = rows_.args;
        switch (table) {
            case 0: {
                if (!tokens(line, 2, f)) return false;
                const std::string& k = f[0];
                const std::string& v = f[1];
                // Keeps the default for that argument; this is the counterpart of the null that
                // the writer prints for empty strings.
                if (v == "null") return true;
                auto int8 = [&](int8_t& out) {
                    long long x;
                    // Accepts both signed and unsigned spellings of a byte: 255 and -1 end up as
                    // the same stored value, as do 200 and -56.
                    if (!wholeInt(v, -128, 255, x)) return badNumber(line);
                    out = (int8_t)(uint8_t)x;
                    return true;
                };
                auto int32 = [&](int32_t& out, long long lo, long long hi) {
                    long long x;
                    if (!wholeInt(v, lo, hi, x)) return badNumber(line);
                    out = (int32_t)x;
                    return true;
                };
                auto boolean = [&](bool& out) {
                    if (v == "true") out = true;
                    else if (v == "false") out = false;
                    else return badNumber(line);
                    return true;
                };
                if (k == "binary_tag_name") a.binaryTagName = v;
                else if (k == "default_platform") a.defaultPlatform = v;
                else if (k == "force_platform") a.forcePlatform = v;
                else if (k == "covariate") split(v.c_str(), ",", a.covariates);
                else if (k == "deletions_default_quality") return int8(a.deletionsDefaultQuality);
                else if (k == "insertions_default_quality") return int8(a.insertionsDefaultQuality);
                else if (k == "low_quality_tail") return int8(a.lowQualityTail);
                else if (k == "mismatches_default_quality") return int8(a.mismatchesDefaultQuality);
                // Context sizes and the cycle range size the apply tables: held to what a real
                // table can need.
                else if (k == "indels_context_size") return int32(a.indelsContextSize, 1, kMaxContextSize);
                else if (k == "mismatches_context_size") return int32(a.mismatchesContextSize, 1, kMaxContextSize);
                else if (k == "maximum_cycle_value") return int32(a.maximumCycleValue, 1, kMaxCycleValue);
                else if (k == "quantizing_levels") return int32(a.quantizingLevels, INT32_MIN, INT32_MAX);
                else if (k == "no_standard_covs") return boolean(a.noStandardCovs);
                else if (k == "run_without_dbsnp") return boolean(a.runWithoutDbsnp);
                // Names not handled above, such as solid_recal_mode, are accepted without effect,
                // so extra arguments in a file do not stop the load.
                return true;
            }
            case 1: {
                if (!tokens(line, 3, f)) return false;
                long long q = 0, count = 0, score = 0;
                if (!wholeInt(f[0], INT32_MIN, INT32_MAX, q) || !wholeInt(f[1], 0, INT64_MAX, count) ||
                    !wholeInt(f[2], INT32_MIN, INT32_MAX, score))
                    return badNumber(line);
                // A row that does not fit is reported and passed over while loading goes on; the
                // quality it was meant for keeps the zero set when the arrays were sized.
                if (q < 0 || q >= (long long)rows_.quantized.size() || score < 0 || score > a.maxQual) {
                    std::fprintf(stderr, "Error: the quantization level %lld exceeds the maximum %zu in this line: %s\n",
                                 q, rows_.quantized.size(), line.c_str());
                    return true;
                }
                rows_.quantized[(size_t)q] = (uint8_t)score;
                rows_.quantizedCounts[(size_t)q] = count;
                return true;
            }
            case 2: {
                if (!tokens(line, 6, f)) return false;
                const int e = event(f[1]);
                if (e < 0) return false;
                double est = 0;
                QCalDataUnit u;
                if (!finiteNumber(f[3], est) || !cellOf(f[4], f[5], est, u)) return badNumber(line);
                // Gives the group an entry among the ranges even if no quality, context or cycle
                // row follows for it, without touching an entry that exists.
                rows_.ranges.try_emplace(f[0]);
                rows_.groups[f[0]][e] = u;
                return true;
            }
            case 3: {
                if (!tokens(line, 6, f)) return false;
                const int e = event(f[2]);
                if (e < 0) return false;
                bool fail = false;
                const int v = qualityValue(f[1], e, line, fail);
                if (fail) return false;
                if (v < 0) return true;
                QCalDataUnit u;
                // The cell's reported quality is the printed one, so the 33 is taken off again: an
                // insertion row with 45 is stored under index 78 with a reported quality of 45. A
                // repeated row replaces the earlier one.
                if (!cellOf(f[4], f[5], (double)(v - (e ? 33 : 0)), u)) return badNumber(line);
                growRange(f[0], e, v);
                rows_.qualities[f[0]][e][v] = u;
                return true;
            }
            default: {
                if (!tokens(line, 8, f)) return false;
                const int e = event(f[4]);
                if (e < 0) return false;
                bool fail = false;
                const int v = qualityValue(f[1], e, line, fail);
                if (fail) return false;
                if (v < 0) return true;
                QCalDataUnit u;
                if (!cellOf(f[6], f[7], (double)(v - (e ? 33 : 0)), u)) return badNumber(line);
                if (f[3] == "Cycle") {
                    long long c = 0;
                    if (!wholeInt(f[2], INT32_MIN + 1LL, INT32_MAX, c)) return badNumber(line);
                    // The limit was read with the arguments, which come first in the file. A cycle
                    // beyond it costs its row and a warning, and leaves the quality and cycle
                    // ranges untouched.
                    if (c > a.maximumCycleValue || c < -(long long)a.maximumCycleValue) {
                        std::fprintf(stderr, "Warning: skip this large cycle %s in this line: %s\n", f[2].c_str(),
                                     line.c_str());
                        return true;
                    }
                    growRange(f[0], e, v);
                    rows_.minCycle = std::min(rows_.minCycle, (int)c);
                    rows_.maxCycle = std::max(rows_.maxCycle, (int)c);
                    // Keyed by the number's own text: "07" and "7" are one cycle.
                    rows_.cycles[f[0]][e][v][std::to_string(c)] = u;
                } else if (f[3] == "Context") {
                    const int k = e == 0 ? a.mismatchesContextSize : a.indelsContextSize;
                    // The length is checked first because contextIndexOfText is told to read k
                    // letters from the text. Unlike an out-of-range cycle, a malformed context
                    // ends the load: it suggests that the rows do not belong to the stated context
                    // size.
                    if ((int)f[2].size() != k) {
                        std::fprintf(stderr, "Error: length of context %s does not meet the requirement in this line: %s\n",
                                     f[2].c_str(), line.c_str());
                        return false;
                    }
                    if (contextIndexOfText(f[2].data(), k) < 0) {
                        std::fprintf(stderr, "Error: context %s holds a letter other than A, C, G, T in this line: %s\n",
                                     f[2].c_str(), line.c_str());
                        return false;
                    }
                    growRange(f[0], e, v);
                    rows_.contexts[f[0]][e][v][f[2]] = u;
                } else {
                    std::fprintf(stderr, "Error: unknown covariate %s in this line: %s\n", f[3].c_str(), line.c_str());
                    return false;
                }
                return true;
            }
        }
    }

    RecalTableRows& rows_;
    const std::string& path_;
    const char* sep_ = ":";
    std::unique_ptr<IOHandle> file_;
};

}  // namespace

// Rows are added to the given object as they are parsed, so after false or an exception it may
// hold part of the table. Quality limits come from rows.args.maxQual as the caller left it, since
// the text form has no argument row for it. The separator applies to the header lines; data rows
// are split at tabs.
bool readRecalTable(RecalTableRows& rows, const std::string& path, const char* sep) {
    TableReader reader(rows, path);
    return reader.load(sep);
}
