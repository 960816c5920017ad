// CRAM writing through the codec: records of the fixture BAM and of htslib-test's edge-case SAMs are
// written by our encoder (sequential, whole containers) and must read back, through samtools and
// through our own reader, as the records that went in (tags as sets; MD and NM aside, since the
// codec regenerates them). Also: the codec choice from value statistics, the HUFFMAN codes, the
// refusals of aux fields CRAM cannot carry, a missing contig in the M5 step, and containers
// written as slices and then copied into another file.
// concurrency tests: CramWrite.ContainersEncodedConcurrently
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "readdata/bam/bam_handle.h"
#include "readdata/cram/cram_access.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_encoders.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/cram/cram_stats.h"
#include "readdata/cram/cram_stream.h"
#include "readdata/cram/cramhdr.h"
#include "readdata/cram/sam_text.h"
#include "readdata/io/iohandle.h"
#include "readdata/reference/fa_handle.h"
#include "support/test_files.h"

namespace {

using testsupport::run;

const std::string kBamDir = MORVATEL_TEST_DATA "/bam";
const std::string kRef = kBamDir + "/ref.fa";
const std::string kBam = kBamDir + "/sample.bam";
const std::string kHtsTest = "/usr/share/htslib-test/test";

// Single-quotes a path for the shell command lines given to run. The path itself must hold no
// single quote, which would end the quoting early.
std::string q(const std::string& s) { return "'" + s + "'"; }

// Owns its records: the destructor frees each one, so a pointer put into recs must not be freed
// elsewhere. The open handle is kept beside them because writeCram and the tests take the header
// from it long after the reading is done.
struct BamRecords {
    std::unique_ptr<BAMImpl> handle;
    std::vector<bam1_t*> recs;
    ~BamRecords() {
        for (bam1_t* b : recs) bam_destroy1(b);
    }
};

void readBam(const std::string& path, BamRecords& out) {
    out.handle = std::make_unique<BAMImpl>(path.c_str());
    out.handle->open("r");
    out.handle->readHeader();
    bam1_t* rec = nullptr;
    while (out.handle->bam_read1(rec) > 0) {
        // The read refills the same rec on each pass, so a copy is kept; storing rec itself would
        // leave every entry pointing at one record.
        out.recs.push_back(bam_dup_record(rec));
    }
    if (rec) bam_destroy1(rec);
}

using Options = std::map<std::string, std::string>;

// Opens a CRAM for writing with its options and reference provider set, before the caller gives it
// a header or a record. Returns null when the file cannot be opened. A refused option is reported
// as a test failure, but the writer is still returned.
cram_fd* openWriter(const std::string& out, const Options& opts, CramRef* ref) {
    cram_fd* fd = cramio_open(out.c_str(), "wb");
    if (!fd) return nullptr;
    for (const auto& [k, v] : opts) {
        // The version has to go in as text: std::stoi would turn "2.1" into 2 and lose the minor
        // number. The other options are whole numbers.
        int r = k == "version" ? cramio_set_option_text(fd, k.c_str(), v.c_str())
                               : cramio_set_option(fd, k.c_str(), std::stoi(v));
        EXPECT_EQ(0, r) << k << "=" << v;
    }
    cramio_set_ref_provider(fd, ref);
    return fd;
}

// Writes the records through the codec alone (its own container cuts, flushed at close). Returns
// "" or the codec's error text.
std::string writeCram(const BamRecords& in, const std::string& ref, const std::string& out, const Options& opts) {
    std::unique_ptr<FAHandle> fa;
    CramRef* prov = nullptr;
    if (!ref.empty()) {
        fa = std::make_unique<FAHandle>(ref.c_str());
        prov = CramRef::acquire(fa.get());
    }
    std::string err;
    cram_fd* fd = openWriter(out, opts, prov);
    if (!fd) return "cannot open " + out;
    // The prefixes "header: " and "record: " tell the caller which stage failed;
    // M5StepNamesTheMissingContig looks for the first of them.
    if (cramio_write_header(fd, cramio_header_from_bam(in.handle->getHeader())) < 0) {
        err = std::string("header: ") + cramio_strerror(fd);
    } else {
        for (bam1_t* b : in.recs)
            if (cramio_put_record(fd, b) < 0) {
                err = std::string("record: ") + cramio_strerror(fd);
                break;
            }
    }
    // Records still held in the last container are only written here, so a failing close counts as
    // a failed write. An earlier error is kept, since it names the cause.
    if (cramio_close(fd) < 0 && err.empty()) err = "close failed";
    // Comes after the close, because the final flush may still need reference bases from the
    // provider.
    if (fa) CramRef::remove(fa.get());
    return err;
}

// CRAM keeps no mapping quality for unmapped records: both sides show it as 0.
std::string zeroUnmappedMapq(const std::string& text) {
    // Splits each line at its tabs, sets column 5 (MAPQ) to 0 when the flag in column 2 has the
    // unmapped bit, and joins the line again. A record with flag 4 and MAPQ 37 thus comes out with
    // MAPQ 0, one with flag 0 unchanged.
    std::string out;
    for (const auto& line : testsupport::splitLines(text)) {
        std::vector<std::string> f;
        size_t p = 0;
        for (;;) {
            size_t t = line.find('\t', p);
            // At the last field t is npos, and substr with that length takes the rest of the line.
            // An empty field is kept as an empty string, so the columns do not shift.
            f.push_back(line.substr(p, t == std::string::npos ? t : t - p));
            if (t == std::string::npos) break;
            p = t + 1;
        }
        // The size test comes first because the text may hold tool messages with few or no tabs,
        // in which f[1] and f[4] would not exist.
        if (f.size() > 4 && (std::atoi(f[1].c_str()) & BAM_FUNMAP)) f[4] = "0";
        for (size_t i = 0; i < f.size(); i++) out += (i ? "\t" : "") + f[i];
        out += "\n";
    }
    return out;
}

// The command's error output is merged into the text, so a complaint from samtools shows up as a
// difference in the comparison instead of being lost.
std::string samView(const std::string& file, const std::string& ref) {
    return zeroUnmappedMapq(cramtest::normaliseSam(run("samtools view -T " + q(ref) + " " + q(file) + " 2>&1"), true));
}

// One record as text: core fields, name, CIGAR, bases, qualities, and its tags sorted (MD and NM
// left out).
std::string recordText(const bam1_t* b) {
    // The mapping quality of an unmapped record is written as 0, the same rule that
    // zeroUnmappedMapq applies to samtools text, so that input records and decoded ones compare
    // equal.
    std::string t = std::string(bam_get_qname(b)) + " " + std::to_string(b->core.flag) + " " +
                    std::to_string(b->core.tid) + " " + std::to_string(b->core.pos) + " " +
                    std::to_string((b->core.flag & BAM_FUNMAP) ? 0 : b->core.qual) + " " + std::to_string(b->core.mtid) + " " +
                    std::to_string(b->core.mpos) + " " + std::to_string(b->core.isize) + " ";
    for (int i = 0; i < b->core.n_cigar; i++) {
        uint32_t c = bam_cigar_get(bam_get_cigar(b), i);
        t += std::to_string(bam_cigar_oplen(c)) + BAM_CIGAR_STR[bam_cigar_op(c)];
    }
    t += " ";
    for (int i = 0; i < b->core.l_qseq; i++) t += BAM_NT16_STR[bam_seqi(bam_get_seq(b), i)];
    t += " ";
    const uint8_t* qual = bam_get_qual(b);
    // In BAM a first quality byte of 0xff means that the record has no qualities, and nothing is
    // printed then. The length is tested first because a record without bases has no quality byte
    // to look at.
    if (b->core.l_qseq && qual[0] != 0xff)
        for (int i = 0; i < b->core.l_qseq; i++) t += std::to_string(qual[i]) + ",";
    std::vector<uint8_t*> tags;
    bam_list_tags(b, tags);
    std::vector<std::string> ts;
    char buf[65536];
    for (auto* p : tags) {
        if ((p[0] == 'M' && p[1] == 'D') || (p[0] == 'N' && p[1] == 'M')) continue;
        bam_format_tag(buf, sizeof buf, p);
        ts.push_back(buf);
    }
    // Tags may come back in another order than they went in, so sorting their texts makes the
    // comparison one of sets.
    std::sort(ts.begin(), ts.end());
    for (const auto& x : ts) t += " " + x;
    return t;
}

// Every record of the CRAM through our own codec reader.
std::string ourRead(const std::string& cram, const std::string& ref) {
    std::unique_ptr<FAHandle> fa;
    CramRef* prov = nullptr;
    if (!ref.empty()) {
        fa = std::make_unique<FAHandle>(ref.c_str());
        prov = CramRef::acquire(fa.get());
    }
    std::string out;
    cram_fd* fd = cramio_open(cram.c_str(), "rb");
    if (!fd) return "cannot open";
    cramio_set_ref_provider(fd, prov);
    // Starts as null and is handed to every read by address, so one record is reused throughout
    // and freed once after the loop.
    bam1_t* rec = nullptr;
    while (cramio_read_record(fd, &rec) >= 0) out += recordText(rec) + "\n";
    // The loop ends on a negative result, be it the end of the file or a failure; the flags tell
    // the two apart. The added ERROR text cannot match what recordsText gives, so a read that
    // stops early fails the comparison with its reason shown.
    if (cramio_get_flags(fd)) out += std::string("ERROR ") + cramio_strerror(fd);
    if (rec) bam_destroy1(rec);
    cramio_close(fd);
    if (fa) CramRef::remove(fa.get());
    return out;
}

// Uses the same recordText as ourRead, so that the input held in memory and the decoded CRAM can
// be compared as plain strings.
std::string recordsText(const BamRecords& in) {
    std::string out;
    for (const bam1_t* b : in.recs) out += recordText(b) + "\n";
    return out;
}

// The CRAM reads back, through samtools and through our reader, as the records it came from;
// samtools quickcheck and index accept it.
void expectRoundTrip(const std::string& bam, const BamRecords& in, const std::string& cram, const std::string& ref) {
    // The expected text is the BAM as samtools prints it, passed through the same normalising as
    // the CRAM's. The last check needs no samtools output: it compares the records in memory with
    // what our reader decodes.
    std::string want = samView(bam, ref);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(want, samView(cram, ref)) << cram;
    int st = 0;
    // A file without @SQ lines passes quickcheck only as an unmapped file (-u).
    std::string unmappedOnly = in.handle->getHeader()->n_targets == 0 ? "-u " : "";
    std::string msg = run("samtools quickcheck -v " + unmappedOnly + q(cram) + " 2>&1", &st);
    EXPECT_EQ(0, st) << msg;
    // Callers write one CRAM after another under the same name, so an index left by the previous
    // one is removed before a new one is made.
    std::filesystem::remove(cram + ".crai");
    msg = run("samtools index " + q(cram) + " 2>&1", &st);
    EXPECT_EQ(0, st) << msg;
    EXPECT_EQ(recordsText(in), ourRead(cram, ref)) << cram << " through our reader";
}

TEST(CramStats, CodecChoice) {
    struct Case {
        const char* what;
        std::vector<std::pair<int32_t, int>> values;  // value, copies
        int codec;
        int nvals;
    };
    // The second and third cases sit on either side of a limit: with two distinct values, 200 + 57
    // = 257 samples go to EXTERNAL, while 200 + 56 = 256 stay with HUFFMAN. A single distinct
    // value keeps HUFFMAN even at 300 samples.
    std::vector<Case> cases = {
        {"one value many times", {{5, 300}}, E_HUFFMAN, 1},
        {"257 values, two distinct", {{1, 200}, {2, 57}}, E_EXTERNAL, 2},
        {"256 values, two distinct", {{1, 200}, {2, 56}}, E_HUFFMAN, 2},
        {"negative and large values", {{-1, 3}, {5000, 2}}, E_HUFFMAN, 2},
    };
    // The values 0, 3, 6 up to 747, once each: 250 samples, as few as in the HUFFMAN cases, but
    // all distinct, which makes BETA the choice.
    Case beta{"250 distinct", {}, E_BETA, 250};
    for (int i = 0; i < 250; i++) beta.values.push_back({i * 3, 1});
    cases.push_back(beta);
    for (const auto& c : cases) {
        cram_stats st;
        for (auto [v, n] : c.values)
            for (int k = 0; k < n; k++) cram_stats_add(&st, v);
        EXPECT_EQ(c.codec, cram_stats_encoding(nullptr, &st)) << c.what;
        EXPECT_EQ(c.nvals, st.nvals) << c.what;
    }
}

TEST(CramStats, RemovingValues) {
    cram_stats st;
    cram_stats_add(&st, -1);
    cram_stats_add(&st, 5000);
    cram_stats_add(&st, 7);
    // The values -1 and 5000 are kept in the overflow map, whereas 7 is counted outside it. The
    // removals below therefore go through both places.
    EXPECT_EQ(2u, st.overflow.size());
    cram_stats_del(&st, 5000);
    EXPECT_EQ(2, st.nsamp);
    cram_stats_del(&st, 5000);  // never added now: reported, count unchanged
    EXPECT_EQ(2, st.nsamp);
    // Removing the only 5000 took its entry out of the map too, so just the one for -1 is left.
    EXPECT_EQ(1u, st.overflow.size());
    cram_stats_del(&st, 7);
    EXPECT_EQ(1, st.nsamp);
    // Only -1 remains, so the choice is made for one sample of one distinct value.
    EXPECT_EQ(E_HUFFMAN, cram_stats_encoding(nullptr, &st));
    EXPECT_EQ(1, st.nvals);
}

TEST(CramEncoders, HuffmanCanonicalCodesAndStore) {
    cram_stats st;
    for (int v : {7, 7, 7, 3, 9}) cram_stats_add(&st, v);
    // The value 7 occurs three times, 3 and 9 once each, so 7 gets the one-bit code. The symbols 3
    // and 9 share a length and are ordered by value.
    auto c = cram_encoder_init(E_HUFFMAN, &st, cram_codec::kInt, {}, 3);
    ASSERT_TRUE(c);
    ASSERT_EQ(3u, c->codes.size());
    // Lengths {1, 2, 2} for symbols {7, 3, 9}: codes 0, 10, 11.
    EXPECT_EQ(7, c->codes[0].symbol);
    EXPECT_EQ(1, c->codes[0].len);
    EXPECT_EQ(0u, c->codes[0].code);
    EXPECT_EQ(3, c->codes[1].symbol);
    EXPECT_EQ(2u, c->codes[1].code);
    EXPECT_EQ(9, c->codes[2].symbol);
    EXPECT_EQ(3u, c->codes[2].code);
    cram_block core;
    c->out = &core;
    for (int v : {7, 3, 9, 7}) ASSERT_EQ(0, c->encode_int(v));
    // A symbol without a code is refused and must leave the output as it was: the block still
    // holds only the 1 + 2 + 2 + 1 = 6 bits of the four good values, in one byte.
    EXPECT_EQ(-1, c->encode_int(4));  // no code
    ASSERT_EQ(1u, core.data.size());
    EXPECT_EQ(0x58, core.data[0]);  // 0 10 11 0 then padding
    std::vector<uint8_t> stored;
    c->store(stored, "BF");
    // The layout is the two-letter key, the codec number 3, and the size of what follows, 8 bytes.
    // Those are a count of 3 with the symbols 7, 3, 9, then a count of 3 with the code lengths 1,
    // 2, 2. The codes themselves are not stored, since the lengths and symbols determine them.
    EXPECT_EQ((std::vector<uint8_t>{'B', 'F', 3, 8, 3, 7, 3, 9, 3, 1, 2, 2}), stored);
    // One value: no bits at all. No value: no codec.
    cram_stats one;
    cram_stats_add(&one, 42);
    auto single = cram_encoder_init(E_HUFFMAN, &one, cram_codec::kInt, {}, 3);
    ASSERT_TRUE(single);
    cram_block b2;
    single->out = &b2;
    EXPECT_EQ(0, single->encode_int(42));
    EXPECT_TRUE(b2.data.empty());
    cram_stats none;
    EXPECT_FALSE(cram_encoder_init(E_HUFFMAN, &none, cram_codec::kInt, {}, 3));
}

TEST(CramEncoders, BetaFromRange) {
    cram_enc_params p;
    p.min = 10;
    p.max = 17;
    auto c = cram_encoder_init(E_BETA, nullptr, cram_codec::kInt, p, 3);
    ASSERT_TRUE(c);
    // The offset is added to a value before it is written, so 10..17 becomes 0..7, which fits in 3
    // bits. 17 is written as 111, giving the byte 0xe0 with its padding; 18 would become 8, needs
    // a fourth bit and is refused.
    EXPECT_EQ(-10, c->offset);
    EXPECT_EQ(3, c->nbits);
    cram_block b;
    c->out = &b;
    EXPECT_EQ(0, c->encode_int(17));
    EXPECT_EQ(-1, c->encode_int(18));
    ASSERT_EQ(1u, b.data.size());
    EXPECT_EQ(0xe0, b.data[0]);
}

// Bit codes of every width from every start position within a byte, read back MSB first by a plain
// bit reader: values across byte edges, zero-width codes, whole 32-bit words.
TEST(CramEncoders, BitCodesReadBackAtEveryOffset) {
    std::vector<std::pair<uint32_t, int>> codes;
    uint32_t x = 0x9e3779b9u;
    for (int lead = 0; lead < 8; lead++)
        for (int w : {0, 1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 24, 31, 32}) {
            codes.push_back({1u, lead});  // shifts the next code's start
            x = x * 1664525u + 1013904223u;
            // A shift by 32 is undefined for a 32-bit value, so the full width takes x unmasked.
            // Narrower values are cut to their width before they are written.
            codes.push_back({w == 32 ? x : x & ((1u << w) - 1), w});
        }
    cram_block b;
    size_t total = 0;
    for (const auto& [v, w] : codes) {
        cramblk_put_bits(&b, v, w);
        total += (size_t)w;
        // A byte is added only once a bit falls into it: 8 bits make one byte, 9 make two. The
        // field bit names the next free position counted down from 7, so it is 4 after 3 bits and
        // back at 7 on a byte boundary.
        ASSERT_EQ((total + 7) / 8, b.data.size());
        ASSERT_EQ(total % 8 ? 7 - (int)(total % 8) : 7, b.bit);
    }
    size_t pos = 0;
    auto get = [&](int w) {
        uint32_t v = 0;
        for (int i = 0; i < w; i++, pos++) v = v << 1 | (b.data[pos / 8] >> (7 - pos % 8) & 1);
        return v;
    };
    // The expected value is masked because the shifting codes carry the value 1 even at width 0,
    // where nothing is written and 0 is read back.
    for (const auto& [v, w] : codes) ASSERT_EQ(v & (w == 32 ? ~0u : (1u << w) - 1), get(w)) << "width " << w;
    if (total % 8) {
        EXPECT_EQ(0, b.data.back() & ((1 << (8 - total % 8)) - 1));  // padding stays zero
    }
}

TEST(CramWrite, FixtureBamWithEveryOptionReadsBackEqual) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    testsupport::TempDir dir("cramenc");
    BamRecords in;
    readBam(kBam, in);
    ASSERT_GT(in.recs.size(), 100u);
    // Each set starts from a fresh writer and overwrites the same output file. The empty set
    // covers the defaults, and the slice settings make the writer cut slices and containers at
    // other places.
    std::vector<Options> variants = {
        {},
        {{"version", "2.1"}},
        {{"version", "3.0"}, {"use_bzip2", "1"}, {"use_lzma", "1"}},
        {{"embed_ref", "1"}},
        {{"no_ref", "1"}},
        {{"version", "2.1"}, {"no_ref", "1"}},
        {{"compression_level", "1"}},
        {{"compression_level", "9"}},
        {{"compression_level", "0"}},
        {{"reads_per_slice", "500"}, {"slices_per_container", "4"}},
        {{"version", "2.1"}, {"reads_per_slice", "300"}, {"slices_per_container", "3"}},
        {{"multi_ref_per_slice", "1"}, {"reads_per_slice", "400"}},
    };
    for (const auto& o : variants) {
        std::string label;
        for (const auto& [k, v] : o) label += k + "=" + v + " ";
        SCOPED_TRACE(label);
        std::string cram = dir / "out.cram";
        ASSERT_EQ("", writeCram(in, kRef, cram, o));
        expectRoundTrip(kBam, in, cram, kRef);
        if (o.count("no_ref")) {
            // Needs no reference at all to read back.
            EXPECT_EQ(samView(kBam, kRef), zeroUnmappedMapq(cramtest::normaliseSam(run("samtools view " + q(cram) + " 2>&1"), true)));
        }
    }
}

TEST(CramWrite, HtslibEdgeCaseSamsReadBackEqual) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    ASSERT_TRUE(std::filesystem::exists(kHtsTest + "/c1#noseq.sam")) << "htslib-test is not installed";
    testsupport::TempDir dir("cramhts");
    std::vector<std::pair<std::string, std::string>> files = {
        {"auxf#values", "auxf"}, {"xx#large_aux", "xx"}, {"c1#noseq", "c1"}, {"c1#pad1", "c1"},
        {"c1#pad2", "c1"},       {"c1#pad3", "c1"},      {"ce#unmap", "ce"},  {"ce#unmap1", "ce"},
        {"ce#unmap2", "ce"},     {"ce#supp", "ce"},      {"md#1", "md"},      {"xx#rg", "xx"},
    };
    for (const auto& [name, fa] : files) {
        for (const char* version : {"3.0", "2.1"}) {
            SCOPED_TRACE(name + " " + version);
            std::string ref = kHtsTest + "/" + fa + ".fa";
            std::string bam = dir / "in.bam";
            int st = 0;
            // Turns the SAM into a coordinate-sorted BAM, since readBam and the comparison both
            // work from a BAM.
            std::string msg =
                run("samtools sort -O bam -o " + q(bam) + " " + q(kHtsTest + "/" + name + ".sam") + " 2>&1", &st);
            ASSERT_EQ(0, st) << msg;
            BamRecords in;
            readBam(bam, in);
            std::string cram = dir / "out.cram";
            ASSERT_EQ("", writeCram(in, ref, cram, {{"version", version}}));
            std::string want = samView(bam, ref);
            if (name == "c1#noseq" && std::string(version) == "2.1") {
                // 2.1 cannot mark records without bases: they come back with the reference's.
                EXPECT_NE(want, samView(cram, ref));
                // The inequality above pins the known loss. The full round trip is skipped,
                // because it would demand the equality that this version cannot give.
                continue;
            }
            expectRoundTrip(bam, in, cram, ref);
        }
    }
}

// Returns a copy of base with the tag appended; base stays as it is and the caller owns the copy.
// The value is given as raw BAM bytes, so a 'Z' text must bring its own closing zero.
bam1_t* recordWithTag(const bam1_t* base, const char tag[2], char type, const std::vector<uint8_t>& value) {
    bam1_t* b = bam_dup_record(base);
    bam_append_tag(b, tag, type, (int)value.size(), value.data());
    return b;
}

TEST(CramWrite, AuxFieldsCramCannotCarryAreRefused) {
    testsupport::TempDir dir("cramaux");
    BamRecords in;
    readBam(kBam, in);
    ASSERT_FALSE(in.recs.empty());
    const bam1_t* first = in.recs[0];
    std::string name = bam_get_qname(first);
    struct Case {
        const char* tag;
        char type;
        std::vector<uint8_t> value;
        const char* expect;
    };
    // In turn: a type that is refused, a known tag with the wrong type, an array whose element
    // type is unknown (the element letter, a four-byte count of 1, one byte of data), and an
    // unknown type.
    std::vector<Case> cases = {
        {"XD", 'd', std::vector<uint8_t>(8, 0), "XD of type 'd'"},
        {"NM", 'Z', {'1', 0}, "NM of type 'Z'"},
        {"XB", 'B', {'q', 1, 0, 0, 0, 1}, "XB:B:q"},
        {"XQ", 'q', {1, 2, 3}, "XQ of type 'q'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        // The header handle is lent to a one-record set and moved back after the write; without
        // that, the next case would have no header. The altered record belongs to the set and is
        // freed with it, while first stays valid in in.recs.
        BamRecords one;
        one.handle = std::move(in.handle);
        one.recs.push_back(recordWithTag(first, c.tag, c.type, c.value));
        std::string err = writeCram(one, kRef, dir / "bad.cram", {});
        in.handle = std::move(one.handle);
        EXPECT_NE(std::string::npos, err.find(c.expect)) << err;
        EXPECT_NE(std::string::npos, err.find(name)) << err;
    }
}

TEST(CramWrite, ReadGroupMissingFromHeaderStaysATag) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    testsupport::TempDir dir("cramrg");
    std::string sam = dir / "rg.sam";
    // The group of r1 is in the header and that of r2 is not, and r2 has another tag after it. The
    // ten asterisks are real qualities (42 - 33 = 9), not the single asterisk that marks them as
    // absent.
    testsupport::writeFile(sam,
                           "@SQ\tSN:xx\tLN:20\n@RG\tID:known\tSM:s\n"
                           "r1\t0\txx\t1\t30\t10M\t*\t0\t0\tAAAAAAAAAA\t**********\tRG:Z:known\n"
                           "r2\t0\txx\t2\t30\t10M\t*\t0\t0\tAAAAAAAAAA\t**********\tRG:Z:absent\tXY:i:3\n");
    std::string bam = dir / "rg.bam";
    ASSERT_EQ("", run("samtools view -b -o " + q(bam) + " " + q(sam) + " 2>&1"));
    BamRecords in;
    readBam(bam, in);
    std::string cram = dir / "rg.cram";
    ASSERT_EQ("", writeCram(in, kHtsTest + "/xx.fa", cram, {}));
    std::string text = samView(cram, kHtsTest + "/xx.fa");
    EXPECT_NE(std::string::npos, text.find("RG:Z:absent")) << text;
    EXPECT_NE(std::string::npos, text.find("RG:Z:known")) << text;
}

TEST(CramWrite, NoRefMarksReferenceNotRequired) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    testsupport::TempDir dir("cramnoref");
    BamRecords in;
    readBam(kBam, in);
    std::string cram = dir / "n.cram";
    // An empty reference path means that the writer gets a null provider, so the records have to
    // be stored without any reference bases.
    ASSERT_EQ("", writeCram(in, "", cram, {{"no_ref", "1"}}));
    std::string dump = run("samtools view -H " + q(cram) + " 2>&1");
    EXPECT_EQ(std::string::npos, dump.find("M5:")) << "no M5 step without a reference";
    // No reference anywhere (REF_PATH pointing nowhere) and still readable.
    EXPECT_EQ(samView(kBam, kRef),
              zeroUnmappedMapq(cramtest::normaliseSam(
                  run("REF_PATH=/nonexistent REF_CACHE=/nonexistent samtools view " + q(cram) + " 2>&1"), true)));
}

TEST(CramWrite, M5StepNamesTheMissingContig) {
    testsupport::TempDir dir("cramm5");
    BamRecords in;
    readBam(kBam, in);
    // A reference that lacks the BAM's contigs.
    std::string fa = dir / "other.fa";
    testsupport::writeFile(fa, ">zz\nACGTACGTAC\n");
    ASSERT_EQ("", run("samtools faidx " + q(fa) + " 2>&1"));
    std::string err = writeCram(in, fa, dir / "m5.cram", {});
    std::string first = in.handle->getHeader()->target_name[0];
    // The prefix shows that the write stopped at the header, before any record was put, and the
    // next check that the message quotes the first contig of the header.
    EXPECT_NE(std::string::npos, err.find("header: ")) << err;
    EXPECT_NE(std::string::npos, err.find("'" + first + "'")) << err;
}

TEST(CramWrite, VersionOptions) {
    cram_fd* fd = cramio_open((testsupport::sharedTempDir() + "/v.cram").c_str(), "wb");
    ASSERT_TRUE(fd);
    // The version is matched with its minor number, so a bare "3" is refused like an unsupported
    // one. Refusals leave the writer usable: it still accepts 2.1 and closes without error though
    // no header or record was written.
    EXPECT_EQ(-1, cramio_set_option_text(fd, "version", "1.0"));
    EXPECT_EQ(-1, cramio_set_option_text(fd, "version", "3.1"));
    EXPECT_EQ(-1, cramio_set_option_text(fd, "version", "3"));
    EXPECT_EQ(0, cramio_set_option_text(fd, "version", "2.1"));
    EXPECT_EQ(0, cramio_close(fd));
}

// The writers' path: containers detached from the codec, encoded, written as slices to a part
// stream, then copied (renumbered, nothing re-encoded) into a final file after a first part.
TEST(CramWrite, SlicesOnlyContainersCopiedIntoAnotherFile) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    testsupport::TempDir dir("cramparts");
    BamRecords in;
    readBam(kBam, in);
    FAHandle fa(kRef.c_str());
    CramRef* prov = CramRef::acquire(&fa);
    std::string part = dir / "part.bin", final = dir / "final.cram";
    cram_fd* pfd = openWriter(part, {{"reads_per_slice", "200"}, {"slices_per_container", "2"}}, prov);
    cram_fd* ffd = openWriter(final, {{"reads_per_slice", "200"}, {"slices_per_container", "2"}}, prov);
    ASSERT_TRUE(pfd && ffd);
    ASSERT_EQ(0, cramio_write_header(ffd, cramio_header_from_bam(in.handle->getHeader())));
    // The part needs the header model but writes no header bytes.
    ASSERT_EQ(0, cramio_set_header(pfd, cramio_header_from_bam(in.handle->getHeader())));
    // The containers outlive their writing to the part, because the copy step needs each of them
    // again to describe and renumber its bytes.
    std::vector<cram_container*> kept;
    std::vector<int64_t> offsets;
    // Unmapped records have tid -1, so -2 differs from the tid of any record.
    int lastTid = -2;
    // Closes the open container and writes it to the part. It is detached after its slice is
    // finished and before it is encoded, so that the next record starts a new one. The position is
    // taken before the write, as that is where the container's bytes begin. Without an open
    // container it does nothing, so calling it too often does no harm.
    auto flush = [&] {
        cram_container* c = cramio_get_container(pfd);
        if (!c) return;
        ASSERT_EQ(0, cramio_finish_slice(pfd, c));
        cramio_clear_container(pfd);
        ASSERT_EQ(0, cramio_encode_container(pfd, c)) << cramio_strerror(pfd);
        offsets.push_back(cramio_tell(pfd));
        ASSERT_EQ(0, cramio_write_container(pfd, c, 0));
        kept.push_back(c);
    };
    for (size_t i = 0; i < in.recs.size(); i++) {
        // The final file starts with the first 50 records, written whole.
        cram_fd* to = i < 50 ? ffd : pfd;
        // A change of contig closes the container before the new record is put, so a container of
        // the part holds records of one contig only.
        if (to == pfd && (in.recs[i]->core.tid != lastTid)) flush();
        lastTid = in.recs[i]->core.tid;
        ASSERT_EQ(0, cramio_put_record(to, in.recs[i]));
        if (to == pfd && cramio_container_full(cramio_get_container(pfd))) flush();
        // With the fiftieth record in, the final file's own container is completed and written
        // with its header (last argument 1, against 0 for the part), so that the copied ones
        // follow it.
        if (i == 49) {
            cram_container* c = cramio_get_container(ffd);
            ASSERT_EQ(0, cramio_finish_slice(ffd, c));
            cramio_clear_container(ffd);
            ASSERT_EQ(0, cramio_encode_container(ffd, c));
            ASSERT_EQ(0, cramio_write_container(ffd, c, 1));
            cramio_container_free(c);
        }
    }
    flush();
    ASSERT_GT(kept.size(), 1u);
    IOHandle* src = cramio_stream_open(part.c_str(), "r");
    ASSERT_TRUE(src);
    for (size_t k = 0; k < kept.size(); k++) {
        int refid;
        int64_t start, span, off, size;
        ASSERT_EQ(0, cramio_slice_info(ffd, kept[k], 0, &refid, &start, &span, &off, &size));
        // The first copy names the byte offset at which the part's containers begin; -1 for the
        // later ones reads on from where the previous copy ended, so they must be copied in the
        // order in which they were written.
        ASSERT_EQ(0, cramio_write_container_at(ffd, kept[k], k == 0 ? offsets[0] : -1, src));
        cramio_container_free(kept[k]);
    }
    cramio_stream_close(src);
    EXPECT_EQ(0, cramio_close(pfd));
    EXPECT_EQ(0, cramio_close(ffd));
    CramRef::remove(&fa);
    expectRoundTrip(kBam, in, final, kRef);
    // Record counters run on across the copied containers.
    std::string dump = run("samtools view -c " + q(final));
    EXPECT_EQ(std::to_string(in.recs.size()) + "\n", dump);
}

// The pool path of the writers: containers detached from one file are encoded at the same time on
// several threads (each from the file's learned compression choices) and written in order.
TEST(CramWrite, ContainersEncodedConcurrently) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    testsupport::TempDir dir("cramconc");
    BamRecords in;
    readBam(kBam, in);
    FAHandle fa(kRef.c_str());
    CramRef* prov = CramRef::acquire(&fa);
    std::string out = dir / "c.cram";
    cram_fd* fd = openWriter(out, {{"reads_per_slice", "150"}, {"slices_per_container", "2"}}, prov);
    ASSERT_TRUE(fd);
    ASSERT_EQ(0, cramio_write_header(fd, cramio_header_from_bam(in.handle->getHeader())));
    std::vector<cram_container*> ctrs;
    int lastTid = -2;
    // Detaches the open container without encoding it. The file's compression choices are copied
    // into it here, on the one thread that touches the file, so that the encoding threads can each
    // work from their own container's copy.
    auto detach = [&] {
        cram_container* c = cramio_get_container(fd);
        if (!c) return;
        ASSERT_EQ(0, cramio_finish_slice(fd, c));
        cramio_clear_container(fd);
        cramio_choices_to_container(fd, c);
        ctrs.push_back(c);
    };
    for (bam1_t* b : in.recs) {
        if (b->core.tid != lastTid) detach();
        lastTid = b->core.tid;
        ASSERT_EQ(0, cramio_put_record(fd, b));
        if (cramio_container_full(cramio_get_container(fd))) detach();
    }
    detach();
    ASSERT_GT(ctrs.size(), 4u);
    // Starts at 1, so a container whose encoding never stored a result counts as failed. The
    // vector keeps its size while the threads run, and each of them writes only its own element.
    std::vector<int> results(ctrs.size(), 1);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ctrs.size(); i++)
        threads.emplace_back([&, i] { results[i] = cramio_encode_container(fd, ctrs[i]); });
    // Writing starts only after all threads are done and follows the order of ctrs, so the records
    // keep their input order whichever container was encoded first.
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < ctrs.size(); i++) {
        EXPECT_EQ(0, results[i]);
        EXPECT_EQ(0, cramio_write_container(fd, ctrs[i], 1));
        cramio_container_free(ctrs[i]);
    }
    EXPECT_EQ(0, cramio_close(fd));
    CramRef::remove(&fa);
    expectRoundTrip(kBam, in, out, kRef);
}

}  // namespace
