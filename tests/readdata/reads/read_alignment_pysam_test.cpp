// The alignment blocks and read intervals of Read against pysam's get_aligned_pairs on the same
// records: insertions, deletions, skips, soft and hard clips and padding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/reads/read.h"
#include "readdata/bam/bam_test_util.h"
#include "support/test_files.h"

namespace {

using testsupport::run;

struct Case {
    const char* name;
    int pos;  // 0-based
    const char* cigar;
};

const Case kCases[] = {
    {"plain", 100, "20M"},
    {"ins", 100, "5M2I8M"},
    {"del", 100, "6M3D6M"},
    {"skip", 100, "4M100N6M"},
    {"softclips", 100, "4S10M3S"},
    {"hardclips", 100, "5H2S8M1S7H"},
    {"insAtEdges", 100, "3S2I6M1I2S"},
    {"delAfterIns", 100, "4M2I3D5M"},
    {"eqDiff", 100, "3=1X4=2D3X"},
    {"padding", 100, "4M1P2I3M2P2D4M"},
    {"mixed", 1000, "2H3S4M2I3M2D2M3N2M1P1I2M4S5H"},
    {"longSkip", 5, "10M2000N10M5N5M"},
};

using bamtest::parseCigar;

int queryLength(const std::vector<uint32_t>& cigar) {
    int n = 0;
    for (uint32_t c : cigar)
        if (bam_cigar_type(bam_cigar_op(c)) & 1) n += (int)bam_cigar_oplen(c);
    return n;
}

typedef std::vector<std::pair<int, long>> Pairs;  // (query offset or -1, reference position or -1)

// pysam's aligned pairs of every record of the SAM text, by read name. pysam 0.20 counts padding
// as query bases in get_aligned_pairs; padding consumes neither query nor reference, so the pairs
// of a padded read are taken from the same read without its padding.
std::map<std::string, Pairs> pysamPairs(const std::string& samPath) {
    const std::string script =
        "import sys, pysam\n"
        "for r in pysam.AlignmentFile(sys.argv[1]):\n"
        "    if any(op == 6 for op, n in r.cigartuples):\n"
        "        r.cigartuples = [(op, n) for op, n in r.cigartuples if op != 6]\n"
        "    print(r.query_name, ' '.join('%s:%s' % ('-' if q is None else q, '-' if p is None else p)\n"
        "                                for q, p in r.get_aligned_pairs()))\n";
    const std::string scriptPath = testsupport::writeTemp("aligned_pairs.py", script);
    int status = 0;
    const std::string out = run(testsupport::python3() + " " + scriptPath + " " + samPath, &status);
    EXPECT_EQ(0, status) << out;
    std::map<std::string, Pairs> result;
    for (const std::string& line : testsupport::splitLines(out)) {
        std::istringstream in(line);
        std::string name, tok;
        in >> name;
        Pairs& p = result[name];
        while (in >> tok) {
            const size_t c = tok.find(':');
            const std::string q = tok.substr(0, c), r = tok.substr(c + 1);
            p.emplace_back(q == "-" ? -1 : std::stoi(q), r == "-" ? -1L : std::stol(r));
        }
    }
    return result;
}

// Our blocks over the whole read, expanded into the same pairs.
Pairs blockPairs(const Read& read) {
    Pairs out;
    Read::AlignIter it;
    read.initAlignIter(it, 0, 0xFFFFFFFFu, Read::SNP | Read::INS | Read::DEL | Read::SOFTCLIP | Read::OTHER);
    while (read.nextAlignBlock(it)) {
        const int nq = it.readPos - it.readBlockStart;
        const long nr = (long)it.refPos - (long)it.refBlockStart;
        if (nq > 0 && nr > 0) {
            EXPECT_EQ(nq, nr) << read.name;
            for (int i = 0; i < nq; ++i) out.emplace_back(it.readBlockStart + i, (long)it.refBlockStart + i);
        } else if (nq > 0) {
            for (int i = 0; i < nq; ++i) out.emplace_back(it.readBlockStart + i, -1L);
        } else {
            for (long i = 0; i < nr; ++i) out.emplace_back(-1, (long)it.refBlockStart + i);
        }
    }
    return out;
}

// The read interval of the window [ws, we) from the pairs: the query bases that come before the
// first reference position >= the window start (clipped to the read) are outside; those before the
// first reference position >= the window end are inside (so are the trailing soft clip and an
// insertion behind the last aligned base).
bool expectedInterval(const Pairs& pairs, long readStart, long readEnd, long ws, long we, int& qs, int& qe) {
    if (readStart >= we || ws >= readEnd) return false;
    const long s = std::max(ws, readStart), e = std::min(we, readEnd);
    auto countBefore = [&](long limit) {
        int n = 0;
        for (const auto& [q, r] : pairs) {
            if (r >= 0 && r >= limit) return n;
            if (q >= 0) ++n;
        }
        return n;
    };
    qs = countBefore(s);
    qe = countBefore(e);
    return true;
}

TEST(ReadAlignmentPysam, BlocksAndIntervalsMatchAlignedPairs) {
    ASSERT_TRUE(testsupport::pythonModulePresent("pysam"));
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:100000\n";
    for (const Case& k : kCases) {
        const int len = queryLength(parseCigar(k.cigar));
        std::string seq, qual;
        for (int i = 0; i < len; ++i) {
            seq += "ACGT"[i % 4];
            qual += (char)('!' + 30);
        }
        sam += std::string(k.name) + "\t0\tc1\t" + std::to_string(k.pos + 1) + "\t60\t" + k.cigar + "\t*\t0\t0\t" + seq +
               "\t" + qual + "\n";
    }
    const std::string samPath = testsupport::writeTemp("aligned_pairs.sam", sam);
    const auto want = pysamPairs(samPath);
    ASSERT_EQ(std::size(kCases), want.size());

    for (const Case& k : kCases) {
        const auto cigar = parseCigar(k.cigar);
        const int len = queryLength(cigar);
        std::string seq(len, 'A'), qual(len, 30);
        bam1_t* b = bam_init1();
        ASSERT_EQ(0, bam_set_record(b, k.name, (int)std::strlen(k.name), 0, 0, k.pos, k.pos + 1, 60, (int)cigar.size(),
                                    cigar.data(), -1, -1, 0, len, seq.c_str(), qual.c_str(), 0, nullptr));
        BAMRead read(b, nullptr, false, 0);
        bam_destroy1(b);
        const Pairs& pairs = want.at(k.name);
        EXPECT_EQ(pairs, blockPairs(read)) << k.cigar;

        int checked = 0;
        for (long ws = (long)read.start - 2; ws <= (long)read.end + 1; ++ws) {
            for (long w : {1L, 2L, 3L, 7L, 50L, 2500L}) {
                int qs = -1, qe = -1, eqs = -1, eqe = -1;
                const bool exp = expectedInterval(pairs, read.start, read.end, ws, ws + w, eqs, eqe);
                const bool got = read.getAlignment((Locus)std::max(ws, 0L), (Locus)(ws + w), qs, qe);
                ASSERT_EQ(exp, got) << k.cigar << " [" << ws << "," << ws + w << ")";
                if (!got) continue;
                ++checked;
                EXPECT_EQ(eqs, qs) << k.cigar << " [" << ws << "," << ws + w << ")";
                EXPECT_EQ(eqe, qe) << k.cigar << " [" << ws << "," << ws + w << ")";
                EXPECT_LE(qe, read.length) << k.cigar;
            }
        }
        EXPECT_GT(checked, 0);
    }
}

}  // namespace
