// dataset tests: BamInterop.LargeDataSetCounts
#include "readdata/bam/bam_handle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/bam/bam_test_util.h"
#include "readdata/io/bgzf_handle.h"

using namespace bamtest;

namespace {

std::unique_ptr<BAMHandle> openSample(const std::string& path = kSampleBam) {
    std::unique_ptr<BAMHandle> h(openBamInput(path.c_str(), nullptr, true));
    h->readHeader();
    return h;
}

// Walks one region through a cursor the way the read source does: seek, then advance while the
// cursor stands on a record.
std::vector<std::string> fetch(BAMHandle& h, BAMHandle::FetchState& fs, int tid, Locus start, Locus end, Locus minStart) {
    std::vector<std::string> out;
    fs.seek(tid, start, end, minStart);
    while (fs.current) {
        out.push_back(bam_get_qname(fs.current) + std::string(":") + std::to_string(fs.current->core.pos) + ":" +
                      std::to_string(fs.current->core.flag));
        fs.advance();
    }
    (void)h;
    return out;
}

std::vector<std::string> samtoolsKeys(const std::string& bam, const std::string& region, long minPos) {
    std::vector<std::string> out;
    for (const auto& l : splitLines(run("samtools view " + bam + " '" + region + "'"))) {
        auto f = splitTabs(l);
        long pos = std::stol(f[3]) - 1;
        if (pos < minPos) continue;
        out.push_back(f[0] + ":" + std::to_string(pos) + ":" + f[1]);
    }
    return out;
}

// Decompresses a BGZF file completely.
std::string inflateAll(const std::string& path) {
    std::unique_ptr<BGZFHandle> in(new BGZFHandle(IOHandle::create(path.c_str(), "r"), -1));
    std::string out;
    char buf[65536];
    ssize_t k;
    while ((k = in->read(buf, sizeof(buf))) > 0) out.append(buf, (size_t)k);
    return out;
}

void writeBgzf(const std::string& path, const std::string& data) {
    std::unique_ptr<BGZFHandle> out(new BGZFHandle(IOHandle::create(path.c_str(), "w"), 1));
    ASSERT_EQ((ssize_t)data.size(), out->write(data.data(), data.size()));
    ASSERT_EQ(0, out->close());
}

// Reads every record of a BAM through our reader; the error text or "".
std::string readEverything(const std::string& path, size_t* count = nullptr) {
    return errorOf([&] {
        BAMImpl h(path.c_str());
        h.open("r");
        h.readHeader();
        bam1_t* rec = nullptr;
        BAMHandle::ReadGroupTag rg;
        size_t n = 0;
        try {
            while (h.readRecord(rec, rg) > 0) {
                n++;
                // Where the reader saw the read group must be where a search of the copy finds it,
                // damaged aux data included.
                if (rg.state != BAMHandle::ReadGroupTag::kUnknown) {
                    const uint8_t* tag = bam_find_tag(rec, "RG");
                    EXPECT_EQ(rg.state == BAMHandle::ReadGroupTag::kAt ? rg.offset : -1,
                              tag ? (int)(tag - rec->data) : -1)
                        << "record " << n;
                }
                // Touch everything a user touches.
                std::vector<uint8_t*> tags;
                bam_list_tags(rec, tags);
                char buf[512];
                for (auto* t : tags) bam_format_tag(buf, sizeof(buf), t);
                if (rec->core.n_cigar) bam_end_pos(&rec->core, bam_get_cigar(rec));
                std::string seq(rec->core.l_qseq, ' ');
                bam_decode_seq(rec, seq.data(), true);
            }
        } catch (...) {
            bam_destroy1(rec);
            if (count) *count = n;
            throw;
        }
        bam_destroy1(rec);
        if (count) *count = n;
    });
}

TEST(BamRead, RecordsEqualSamtoolsText) {
    auto ours = readAllSam(kSampleBam);
    auto theirs = splitLines(run("samtools view " + kSampleBam));
    ASSERT_EQ(theirs.size(), ours.size());
    ASSERT_GT(ours.size(), 2000u);
    for (size_t i = 0; i < ours.size(); i++) ASSERT_EQ(normaliseSamLine(theirs[i]), ours[i]) << i;
}

// The read group found while a record still lies in the stream's block: at the same place as a
// search of the record, for tags before it of every kind (strings that contain "RGZ", arrays),
// first, last or missing; unknown for a record that does not lie in one block. The plain reader
// reads the same records.
TEST(BamRead, ReadGroupTagAgreesWithTheSearch) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    const std::string seq(60, 'A'), qual(60, 'I');
    const std::string longSeq(70000, 'C'), longQual(70000, 'I');
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:200000\n@RG\tID:a\n@RG\tID:bb\n";
    std::vector<int> expectRg;  // per record: 1 has a read group, 0 none, -2 not read in place
    auto rec = [&](int pos, const std::string& tags, bool hasRg, bool longRead = false) {
        expectRg.push_back(longRead ? -2 : hasRg ? 1 : 0);
        const std::string& s = longRead ? longSeq : seq;
        sam += "r" + std::to_string(pos) + "\t0\tchr1\t" + std::to_string(pos) + "\t60\t" +
               std::to_string(s.size()) + "M\t*\t0\t0\t" + s + "\t" + (longRead ? longQual : qual) +
               (tags.empty() ? "" : "\t" + tags) + "\n";
    };
    struct Case {
        const char* tags;
        bool hasRg;
    } cases[] = {
        {"", false},
        {"RG:Z:a", true},
        {"NM:i:1\tMD:Z:10A49\tXA:Z:xRGZa,yRGZ\tRG:Z:bb", true},
        {"ZB:B:i,1,2,3\tZC:B:c,-1\tRG:Z:a\tAS:i:50", true},
        {"XQ:A:q\tXF:f:1.5\tXS:i:-3\tXH:H:1AE3\tRG:Z:bb", true},
        {"NM:i:0\tMD:Z:60\tXA:Z:RGZbb", false},
    };
    int pos = 1;
    for (int round = 0; round < 3; ++round)
        for (const Case& c : cases) rec(pos += 7, c.tags, c.hasRg);
    rec(pos += 7, "NM:i:0\tRG:Z:a", true, true);  // lies across blocks
    for (const Case& c : cases) rec(pos += 7, c.tags, c.hasRg);
    const std::string samPath = tempPath("rg_hint.sam"), bamPath = tempPath("rg_hint.bam");
    writeFile(samPath, sam);
    ASSERT_EQ(run("samtools view -b -o " + bamPath + " " + samPath + " && echo ok"), "ok\n");

    BAMImpl h(bamPath.c_str()), plain(bamPath.c_str());
    ASSERT_EQ(h.open("r"), 0);
    ASSERT_EQ(plain.open("r"), 0);
    h.readHeader();
    plain.readHeader();
    bam1_t* r = nullptr;
    bam1_t* p = nullptr;
    // Not a left-over of the record before: every read answers anew.
    BAMHandle::ReadGroupTag rg{BAMHandle::ReadGroupTag::kAt, 12345};
    size_t n = 0;
    int got;
    while ((got = h.readRecord(r, rg)) > 0) {
        ASSERT_LT(n, expectRg.size());
        const uint8_t* tag = bam_find_tag(r, "RG");
        EXPECT_EQ(tag != nullptr, expectRg[n] != 0) << "record " << n;
        if (expectRg[n] == -2) {
            EXPECT_EQ(BAMHandle::ReadGroupTag::kUnknown, rg.state) << "record " << n;
        } else if (tag) {
            EXPECT_EQ(BAMHandle::ReadGroupTag::kAt, rg.state) << "record " << n;
            EXPECT_EQ((int)(tag - r->data), rg.offset) << "record " << n;
        } else {
            EXPECT_EQ(BAMHandle::ReadGroupTag::kNone, rg.state) << "record " << n;
        }
        ASSERT_EQ(got, plain.bam_read1(p));
        EXPECT_EQ(0, std::memcmp(&r->core, &p->core, sizeof r->core));
        ASSERT_EQ(r->data_len, p->data_len);
        EXPECT_EQ(0, std::memcmp(r->data, p->data, (size_t)r->data_len)) << "record " << n;
        rg = BAMHandle::ReadGroupTag{BAMHandle::ReadGroupTag::kAt, 12345};
        ++n;
    }
    EXPECT_EQ(n, expectRg.size());
    EXPECT_EQ(0, plain.bam_read1(p));
    bam_destroy1(r);
    bam_destroy1(p);
}

TEST(BamRead, HeaderEqualsSamtools) {
    auto h = openSample();
    const bam1_header_t* hd = h->getHeader();
    std::string text(hd->text, hd->l_text);
    EXPECT_EQ(run("samtools view -H --no-PG " + kSampleBam), text);
    ASSERT_EQ(3, hd->n_targets);
    EXPECT_STREQ("chrB", hd->target_name[1]);
    EXPECT_EQ(40000u, hd->target_len[1]);
    EXPECT_EQ("BAM", h->getKind());
    EXPECT_EQ(".bai", h->indexSuffix());
    EXPECT_EQ(28, h->eofMarkerSize());
    EXPECT_TRUE(h->hasReadCount());
}

TEST(BamFetch, ContigCountsEqualIdxstats) {
    auto h = openSample();
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    int64_t total = 0;
    for (const auto& l : splitLines(run("samtools idxstats " + kSampleBam))) {
        auto f = splitTabs(l);
        long mapped = std::stol(f[2]), unmapped = std::stol(f[3]);
        if (f[0] == "*") {
            EXPECT_EQ((size_t)unmapped, fetch(*h, *fs, -1, 0, 0, 0).size());
            total += unmapped;
            continue;
        }
        int tid = f[0] == "chrA" ? 0 : f[0] == "chrB" ? 1 : 2;
        auto recs = fetch(*h, *fs, tid, 0, LOCUS_END, 0);
        EXPECT_EQ((size_t)(mapped + unmapped), recs.size()) << f[0];
        total += mapped + unmapped;
    }
    EXPECT_EQ(total, h->readCount());
}

TEST(BamFetch, RandomRegionsEqualSamtools) {
    auto h = openSample();
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    std::mt19937 rng(7);
    const char* names[] = {"chrA", "chrB", "chrC"};
    const int lens[] = {60000, 40000, 5000};
    // Start and end of every record from samtools' text, the end worked out from the cigar.
    std::vector<std::pair<long, long>> contigText[3];
    for (int t = 0; t < 3; t++) {
        for (const auto& l : splitLines(run("samtools view " + kSampleBam + " " + names[t]))) {
            auto f = splitTabs(l);
            long pos = std::stol(f[3]) - 1, len = 0, n = 0;
            for (char ch : f[5]) {
                if (isdigit((unsigned char)ch)) n = n * 10 + (ch - '0');
                else {
                    if (strchr("MDN=X", ch)) len += n;
                    n = 0;
                }
            }
            contigText[t].push_back({pos, pos + (len ? len : 1)});
        }
    }
    for (int i = 0; i < 40; i++) {
        int tid = (int)(rng() % 3);
        Locus s = rng() % lens[tid];
        Locus e = std::min<Locus>(s + 1 + rng() % 20000, lens[tid]);
        std::string region = std::string(names[tid]) + ":" + std::to_string(s + 1) + "-" + std::to_string(e);
        // minStart = start: the reads that start in the window, which is what the read source asks for.
        EXPECT_EQ(samtoolsKeys(kSampleBam, region, s), fetch(*h, *fs, tid, s, e, s)) << region;
        // The overlap form: every read overlapping the window, where a read ending exactly at the
        // window start also counts (samtools leaves it out, so it is added from the contig's text).
        long c = std::stol(run("samtools view -c " + kSampleBam + " '" + region + "'"));
        long touching = 0;
        for (const auto& t : contigText[tid]) {
            if (t.second == (long)s && t.first < (long)s) touching++;
        }
        EXPECT_EQ(c + touching, (long)fetch(*h, *fs, tid, s, e, 0).size()) << region;
    }
}

TEST(BamFetch, ConsecutiveWindowsContinueWithoutIndexQuery) {
    auto h = openSample();
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    // Whole contig in 1000-base windows, each starting where the previous one ended.
    for (int tid = 0; tid < 3; tid++) {
        const int len = h->getHeader()->target_len[tid];
        std::vector<std::string> joined;
        int64_t seeksBefore = h->stats[BAMHandle::kSeeks];
        int windows = 0;
        for (Locus s = 0; s < (Locus)len; s += 1000, windows++) {
            auto part = fetch(*h, *fs, tid, s, s + 1000, s);
            joined.insert(joined.end(), part.begin(), part.end());
        }
        auto all = samtoolsKeys(kSampleBam, h->getHeader()->target_name[tid], 0);
        EXPECT_EQ(all, joined) << tid;
        // Only the first window queries the index; later ones continue from the last record.
        EXPECT_LE(h->stats[BAMHandle::kSeeks] - seeksBefore, 3) << windows;
    }
    EXPECT_GT(h->stats[BAMHandle::kFills], 100);
    EXPECT_GT(h->stats[BAMHandle::kDropped], 0);
}

TEST(BamFetch, MinStartSkipsReadsStartingEarlier) {
    auto h = openSample();
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    // Reads overlapping 20000 that start before it are delivered only when minStart allows.
    auto withEarlier = fetch(*h, *fs, 0, 20000, 20100, 0);
    auto onlyNew = fetch(*h, *fs, 0, 20000, 20100, 20000);
    EXPECT_GT(withEarlier.size(), onlyNew.size());
    for (const auto& k : onlyNew) EXPECT_NE(withEarlier.end(), std::find(withEarlier.begin(), withEarlier.end(), k));
}

TEST(BamFetch, UnmappedTwiceDoesNotMove) {
    auto h = openSample();
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    fs->seek(-1, 0, 0, 0);
    ASSERT_NE(nullptr, fs->current);
    auto key = [&] { return bam_get_qname(fs->current) + std::to_string(fs->current->core.flag); };
    std::string first = key();
    fs->advance();
    std::string second = key();
    int64_t at = h->tell();
    fs->seek(-1, 0, 0, 0);
    EXPECT_EQ(at, h->tell());
    EXPECT_EQ(second, key());
    EXPECT_NE(first, second);
}

TEST(BamFetch, SeekUnmappedWithoutPseudoBinsScans) {
    auto h = openSample();
    auto* idx = dynamic_cast<BamIndex*>(h->getIndex());
    ASSERT_NE(nullptr, idx);
    for (auto& m : idx->bins) m.erase(BamIndex::kPseudoBin);
    EXPECT_FALSE(idx->lastOffset(0).second);
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    auto unmapped = fetch(*h, *fs, -1, 0, 0, 0);
    EXPECT_EQ(splitLines(run("samtools view " + kSampleBam + " '*'")).size(), unmapped.size());
    for (const auto& k : unmapped) EXPECT_EQ('u', k[0]);
}

// A BAM and the index of the same file before five reads were added after the last read of one
// contig: every offset before the new reads still fits, so only the reads past the place where
// the index ends that contig tell. Windows over them, and the reads without coordinate that the
// index places there, must not come back short or with mapped reads in them.
TEST(BamFetch, IndexOfTheFileBeforeReadsWereAddedIsRefused) {
    const std::string dir = tempDir();
    const std::string sam = dir + "/before.sam";
    run("samtools view -h --no-PG " + kSampleBam + " > " + sam + " && samtools view -b --no-PG -o " + dir +
        "/before.bam " + sam + " && samtools index " + dir + "/before.bam");
    // Copies of the last read of the contig, with new names, right after it.
    auto grown = [&](const std::string& contig) {
        const std::string bam = dir + "/grown_" + contig + ".bam";
        run("awk -F'\\t' -v OFS='\\t' '!/^@/ && prev == \"" + contig + "\" && $3 != prev {"
            " n = split(last, f, \"\\t\"); for (k = 0; k < 5; k++) { f[1] = \"added\" k; f[2] = 0; f[7] = \"*\";"
            " f[8] = 0; f[9] = 0; line = f[1]; for (j = 2; j <= n; j++) line = line OFS f[j]; print line } }"
            " { print } !/^@/ { prev = $3; last = $0 }' " + sam + " | samtools view -b --no-PG -o " + bam +
            " - && cp " + dir + "/before.bam.bai " + bam + ".bai");
        return bam;
    };
    struct Case {
        std::string contig;
        int tid;
        Locus start, end;
        std::string message;
    } cases[] = {
        {"chrA", 0, 58999, 60000, "a read of contig chrA lies after the place where the index ends the reads of contig chrA"},
        {"chrC", 2, 4799, 5000, "a read of contig chrC lies after the place where the index ends the reads of contig chrC"},
        {"chrC", -1, 0, 0, "read added0 of contig chrC lies where the index places the reads without coordinate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contig + " " + std::to_string(c.tid));
        const std::string bam = grown(c.contig);
        ASSERT_EQ(splitLines(run("samtools view " + kSampleBam)).size() + 5, splitLines(run("samtools view " + bam)).size());
        auto h = openSample(bam);
        std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
        const std::string msg = errorOf([&] { fetch(*h, *fs, c.tid, c.start, c.end, 0); });
        EXPECT_NE(std::string::npos, msg.find("The index of bam file " + bam + " does not belong to it: " + c.message))
            << msg;
    }
    // With its own index the grown file reads like samtools reads it.
    const std::string bam = grown("chrA");
    run("samtools index " + bam);
    auto h = openSample(bam);
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    EXPECT_EQ(samtoolsKeys(bam, "chrA:59000-60000", 0), fetch(*h, *fs, 0, 58999, 60000, 0));
}

TEST(BamHandle, CloneReadsIndependently) {
    auto h = openSample();
    std::unique_ptr<BAMHandle> c(h->clone());
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(nullptr, c->getHeader());
    EXPECT_EQ(h->getIndex(), c->getIndex());
    c->setHeader(nullptr);
    std::unique_ptr<BAMHandle::FetchState> a(h->newFetchState()), b(c->newFetchState());
    auto ra = fetch(*h, *a, 1, 1000, 9000, 1000);
    auto rb = fetch(*c, *b, 1, 1000, 9000, 1000);
    EXPECT_EQ(ra, rb);
    EXPECT_EQ(h->stats, c->statsTarget);
    c.reset();
    auto again = fetch(*h, *a, 1, 1000, 9000, 1000);
    EXPECT_EQ(ra, again);
}

TEST(BamHandle, RewindAndReadFromStart) {
    auto h = openSample();
    bam1_t* rec = nullptr;
    ASSERT_GT(h->bam_read1(rec), 0);
    std::string first = bam_get_qname(rec);
    ASSERT_GT(h->bam_read1(rec), 0);
    const bam1_header_t* kept = h->getHeader();
    EXPECT_EQ(0, h->rewind());
    EXPECT_EQ(kept, h->getHeader());
    ASSERT_GT(h->bam_read1(rec), 0);
    EXPECT_EQ(first, bam_get_qname(rec));
    bam_destroy1(rec);
}

TEST(BamIndexFile, PicardStyleNameIsFound) {
    std::string bam = tempPath("picard.bam");
    writeFile(bam, readFile(kSampleBam));
    writeFile(tempPath("picard.bai"), readFile(kSampleBam + ".bai"));
    auto h = openSample(bam);
    EXPECT_EQ(openSample()->readCount(), h->readCount());

    std::string dat = tempPath("sample.dat");
    writeFile(dat, readFile(kSampleBam));
    std::string msg = errorOf([&] { openSample(dat); });
    EXPECT_EQ(0u, msg.find("Error: Failed to load index file " + dat + ".bai, ")) << msg;
    try {
        openSample(dat);
    } catch (const std::invalid_argument&) {
    } catch (...) {
        ADD_FAILURE() << "wrong exception type";
    }
    // Without the index requirement the same file opens.
    std::unique_ptr<BAMHandle> plain(openBamInput(dat.c_str(), nullptr, false));
    EXPECT_EQ(nullptr, plain->getIndex());
}

TEST(BamErrors, MessagesTable) {
    std::string raw = inflateAll(kSampleBam);
    auto makeFile = [&](const std::string& name, const std::string& data) {
        std::string p = tempPath(name);
        writeBgzf(p, data);
        return p;
    };
    // Offset of the first record: magic, l_text, text, n_ref and the contig entries.
    int32_t lText;
    memcpy(&lText, raw.data() + 4, 4);
    size_t p = 8 + (size_t)lText;
    int32_t nRef;
    memcpy(&nRef, raw.data() + p, 4);
    p += 4;
    for (int i = 0; i < nRef; i++) {
        int32_t l;
        memcpy(&l, raw.data() + p, 4);
        p += 8 + (size_t)l;
    }
    const size_t firstRec = p;
    int32_t bs;
    memcpy(&bs, raw.data() + firstRec, 4);

    std::string badMagic = raw;
    badMagic[3] = 2;
    std::string outOfBound = raw;
    int32_t three = 3;
    memcpy(&outOfBound[firstRec + 4], &three, 4);
    std::string tinyBlock = raw;
    int32_t thirtyTwo = 32;
    memcpy(&tinyBlock[firstRec], &thirtyTwo, 4);
    std::string longName = raw;
    longName[firstRec + 12] = (char)250;  // l_read_name past the block
    // The first record's first tag given a type letter samtools does not read.
    std::string badTag = raw;
    {
        uint32_t nameMq, flagNc;
        int32_t lSeq;
        memcpy(&nameMq, raw.data() + firstRec + 12, 4);
        memcpy(&flagNc, raw.data() + firstRec + 16, 4);
        memcpy(&lSeq, raw.data() + firstRec + 20, 4);
        const size_t aux = firstRec + 36 + (nameMq & 0xff) + 4 * (flagNc & 0xffff) + (size_t)(lSeq + 1) / 2 + (size_t)lSeq;
        ASSERT_LT(aux + 3, firstRec + 4 + (size_t)bs);
        badTag[aux + 2] = '?';
    }

    struct Case {
        std::string name, data, expect;
    } cases[] = {
        {"magic.bam", badMagic, "Error: Invalid BAM header from file "},
        {"short.bam", "BA", "Error: Invalid BAM header from file "},
        {"tid.bam", outOfBound, "Error: Corrupt bam: read "},
        {"cut.bam", raw.substr(0, firstRec + 4 + (size_t)bs - 10), "Error: Failed to read "},
        {"tiny.bam", tinyBlock, "Error: Failed to read "},
        {"lname.bam", longName, "Error: Failed to read "},
        {"tag.bam", badTag, "Error: Corrupt bam: read "},
        {"header_cut.bam", raw.substr(0, 40), "Error: Failed to read "},
    };
    for (const auto& c : cases) {
        std::string path = makeFile(c.name, c.data);
        std::string msg = readEverything(path);
        EXPECT_EQ(0u, msg.find(c.expect)) << c.name << ": " << msg;
        EXPECT_NE(std::string::npos, msg.find(path)) << c.name << ": " << msg;
    }
    EXPECT_NE(std::string::npos, readEverything(tempPath("cut.bam")).find("corrupted or truncated"));
    EXPECT_NE(std::string::npos, readEverything(tempPath("tid.bam")).find("has out of bound tid 3 in bam file"));
    EXPECT_NE(std::string::npos, readEverything(tempPath("tag.bam")).find("has damaged tags in bam file"));

    // A clean end after the last record is not an error.
    size_t n = 0;
    EXPECT_EQ("<no error>", readEverything(kSampleBam, &n));
    EXPECT_EQ(splitLines(run("samtools view " + kSampleBam)).size(), n);

    std::string missing = tempPath("missing.bam");
    EXPECT_EQ(0u, errorOf([&] { BAMImpl h(missing.c_str()); h.open("r"); }).find("Error: Failed to open " + missing + ": "));
}

TEST(BamErrors, FuzzedCopiesNeverCrash) {
    std::string raw = inflateAll(kSampleBam).substr(0, 60000);
    std::mt19937 rng(12345);
    int failures = 0;
    for (int round = 0; round < 150; round++) {
        std::string data = raw;
        int flips = 1 + (int)(rng() % 8);
        for (int i = 0; i < flips; i++) {
            // Header fields and record cores sit near the front; hit them more often.
            size_t at = rng() % 4 == 0 ? rng() % 400 : rng() % data.size();
            data[at] = (char)(rng() % 4 == 0 ? 0xff : rng());
        }
        if (rng() % 5 == 0) data.resize(rng() % data.size());
        std::string path = tempPath("fuzz.bam");
        writeBgzf(path, data);
        std::string msg = readEverything(path);
        if (msg != "<no error>") {
            failures++;
            EXPECT_EQ(0u, msg.find("Error: ")) << msg;
        }
    }
    EXPECT_GT(failures, 10);
}

TEST(BamErrors, ContigTooLongForIndex) {
    BAMImpl h("long.bam");
    auto* hd = (bam1_header_t*)calloc(1, sizeof(bam1_header_t));
    hd->n_targets = 2;
    hd->target_name = (char**)calloc(2, sizeof(char*));
    hd->target_len = (uint32_t*)calloc(2, sizeof(uint32_t));
    hd->target_name[0] = strdup("ok");
    hd->target_len[0] = 0x1FFFFFFF;
    hd->target_name[1] = strdup("huge");
    hd->target_len[1] = 536870912;
    h.setHeader(hd);
    testing::internal::CaptureStderr();
    std::string msg = errorOf([&] { h.setIndex(std::make_unique<BamIndex>()); });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("Contig huge length 536870912 is out of range for bam index\n", err);
    EXPECT_EQ("Error: Failed to create bam index for BAM file long.bam, contig length out of range\n", msg);
}

// Where the index is looked for, inputs that only a .csi index can serve are named with the
// reason: a contig longer than a .bai covers (samtools can index a read past 2^29 only in a .csi),
// or a .csi beside the file or under the .bai's name. Fixtures: one read each, indexed by samtools.
TEST(BamIndexFile, CsiOnlyInputsAreNamedWithTheReason) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    const auto make = [](const std::string& name, uint32_t contigLength, uint32_t pos, const std::string& index) {
        const std::string bam = tempPath(name + ".bam");
        writeFile(tempPath(name + ".sam"), "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:big\tLN:" + std::to_string(contigLength) +
                                               "\nr1\t0\tbig\t" + std::to_string(pos) + "\t60\t4M\t*\t0\t0\tACGT\tIIII\n");
        int st = 0;
        run("rm -f " + bam + ".bai " + bam + ".csi && samtools view -b -o " + bam + " " + tempPath(name + ".sam") +
                " && samtools index " + index + " " + bam + " 2>&1",
            &st);
        EXPECT_EQ(0, st) << name;
        return bam;
    };
    const std::string past = make("past", 600000000, 550000000, "-c");
    const std::string below = make("below", 600000000, 100, "-b");
    const std::string shortCsi = make("shortcsi", 1000, 100, "-c");
    const std::string renamed = make("renamed", 1000, 100, "-c");
    std::rename((renamed + ".csi").c_str(), (renamed + ".bai").c_str());
    const std::string longest = make("longest", 0x1FFFFFFF, 536870000, "-b");
    const std::string tooLong = " bases long; a .bai index cannot index positions beyond 2^29-1, so contigs longer "
                                "than 536870911 bases need a .csi index, and .csi indexes";
    struct Case {
        std::string bam, message;  // "" opens
    } cases[] = {
        {past, "Error: Cannot use BAM file " + past + ": contig big is 600000000" + tooLong + " (" + past +
                   ".csi) are not read\n"},
        {below, "Error: Cannot use BAM file " + below + ": contig big is 600000000" + tooLong + " are not read\n"},
        {shortCsi, "Error: Failed to load index file " + shortCsi + ".bai, No such file or directory (also tried " +
                       tempPath("shortcsi.bai") + ": No such file or directory); " + shortCsi +
                       ".csi is a .csi index, which is not read: index the file as .bai (samtools index)"},
        {renamed, "Error: Incorrect bam index file format for file " + renamed +
                      ".bai: it is a .csi index, which is not read; index the file as .bai (samtools index)\n"},
        {longest, ""},
    };
    for (const Case& c : cases) {
        const std::string msg = errorOf([&] { std::unique_ptr<BAMHandle>(openBamInput(c.bam.c_str(), nullptr, true)); });
        EXPECT_EQ(c.message.empty() ? "<no error>" : c.message, msg) << c.bam;
    }
}

TEST(BamCram, DetectedByContentAndOpenedAsCram) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    std::string cram = tempPath("sample.data");  // the name says nothing: content decides
    int st = 0;
    run("samtools view -C -T " + kRefFa + " -o " + cram + " " + kSampleBam + " 2>&1", &st);
    ASSERT_EQ(0, st);
    EXPECT_TRUE(cramio_is_cram(cram.c_str()));
    EXPECT_FALSE(cramio_is_cram(kSampleBam.c_str()));
    EXPECT_FALSE(cramio_is_cram(tempPath("nothing-here").c_str()));

    try {
        openBamInput(cram.c_str(), nullptr, true);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ("Error: cram input needs reference", e.what());
    }
    std::unique_ptr<BAMHandle> h(openBamInput(cram.c_str(), nullptr, false));
    EXPECT_EQ("CRAM", h->getKind());
    EXPECT_EQ(".crai", h->indexSuffix());
}

}  // namespace

namespace {

// Every SAM test file of htslib's own test suite, converted to BAM by samtools, must decode to the
// text samtools prints for it; those that samtools can sort and index must also give its counts.
TEST(BamInterop, HtslibTestFilesDecodeLikeSamtools) {
    const std::string dir = "/usr/share/htslib-test/test";
    std::string list = run("ls " + dir + "/*.sam 2>/dev/null");
    ASSERT_FALSE(list.empty()) << "htslib-test is not installed (scripts/install-deps.sh installs it)";
    int converted = 0, indexed = 0;
    for (const auto& sam : splitLines(list)) {
        std::string bam = tempPath("htslib.bam");
        int st = 1;
        run("samtools view -b -o " + bam + " '" + sam + "' 2>/dev/null", &st);
        if (st != 0) continue;
        converted++;
        auto theirs = splitLines(run("samtools view " + bam + " 2>/dev/null"));
        std::vector<std::string> ours;
        std::string err = errorOf([&] { ours = readAllSam(bam); });
        ASSERT_EQ("<no error>", err) << sam;
        ASSERT_EQ(theirs.size(), ours.size()) << sam;
        for (size_t i = 0; i < ours.size(); i++) {
            std::string want = normaliseSamLine(theirs[i]);
            if (want != ours[i]) {
                ADD_FAILURE() << sam << " #" << i << "\n  samtools: " << want.substr(0, 300) << "\n  ours:     " << ours[i].substr(0, 300);
                break;
            }
        }

        std::string sorted = tempPath("htslib_sorted.bam");
        run("samtools sort -o " + sorted + " " + bam + " 2>/dev/null && samtools index " + sorted + " 2>/dev/null", &st);
        if (st != 0) continue;
        std::string stats = run("samtools idxstats " + sorted + " 2>/dev/null", &st);
        if (st != 0) continue;
        indexed++;
        std::unique_ptr<BAMHandle> h(openBamInput(sorted.c_str(), nullptr, true));
        h->readHeader();
        std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
        int tid = 0;
        for (const auto& l : splitLines(stats)) {
            auto f = splitTabs(l);
            long n = std::stol(f[2]) + std::stol(f[3]);
            auto got = fetch(*h, *fs, f[0] == "*" ? -1 : tid++, 0, LOCUS_END, 0);
            EXPECT_EQ((size_t)n, got.size()) << sam << " " << f[0];
        }
    }
    EXPECT_GT(converted, 20);
    EXPECT_GT(indexed, 10);
}

// The realistic data set: our count of all records and of many random regions against samtools
// reading the records themselves (not the index, which we read too).
TEST(BamInterop, LargeDataSetCounts) {
    std::string ds;
    ASSERT_TRUE(testsupport::dataSetPresent(&ds));
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    const std::string bam = ds + "/sample1.bam";
    std::unique_ptr<BAMHandle> h(openBamInput(bam.c_str(), nullptr, true));
    h->readHeader();
    int st = 1;
    const long total = std::stol(run("samtools view -c " + bam, &st));
    ASSERT_EQ(0, st);
    EXPECT_EQ(total, h->readCount());
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    std::mt19937 rng(3);
    const bam1_header_t* hd = h->getHeader();
    long inRegions = 0;
    for (int i = 0; i < 60; i++) {
        int tid = (int)(rng() % (unsigned)hd->n_targets);
        Locus s = rng() % hd->target_len[tid];
        // Mostly short windows, some long ones that span many index bins.
        Locus len = 1 + rng() % (i % 4 == 0 ? 400000 : 5000);
        Locus e = std::min<Locus>(s + len, hd->target_len[tid]);
        std::string region = std::string(hd->target_name[tid]) + ":" + std::to_string(s + 1) + "-" + std::to_string(e);
        const auto want = samtoolsKeys(bam, region, s);
        EXPECT_EQ(want, fetch(*h, *fs, tid, s, e, s)) << region;
        inRegions += (long)want.size();
    }
    EXPECT_GT(inRegions, 1000) << "the random regions should hold reads";
}

}  // namespace
