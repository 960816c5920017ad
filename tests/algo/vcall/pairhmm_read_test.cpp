// Read-side preparation: the pair-HMM view of a read clip, its indel qualities and its base
// qualities merged with the overlapping mate, as the read models and the front see them.
#include "algo/vcall/pairhmm_read.h"

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/vcall/pairhmm.h"
#include "algo/vcall/pairhmm_model.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read_clip.h"

namespace {

struct Spec {
    std::string name = "r";
    int pos = 100;
    int flag = 0;
    int mpos = -1;  // -1: no mate
    int isize = 0;
    std::string seq;
    std::vector<uint8_t> quals;  // default 30
    std::string bi, bd;          // "BI"/"BD" text, absent when empty
    int mapq = 60;
};

// A BAMRead of len matching bases ("<len>M").
std::unique_ptr<BAMRead> makeRead(const Spec& s, const ReadGroupInfo* rg = nullptr) {
    const int len = static_cast<int>(s.seq.size());
    const uint32_t cigar = static_cast<uint32_t>(len) << 4 | BAM_CMATCH;
    std::string q(len, 30);
    for (size_t i = 0; i < s.quals.size() && static_cast<int>(i) < len; ++i) q[i] = static_cast<char>(s.quals[i]);
    bam1_t* b = bam_init1();
    EXPECT_EQ(0, bam_set_record(b, s.name.c_str(), static_cast<int>(s.name.size()), s.flag, 0, s.pos, s.pos + len,
                                s.mapq, 1, &cigar, s.mpos >= 0 ? 0 : -1, s.mpos, s.isize, len, s.seq.c_str(),
                                q.c_str(), 0, nullptr));
    for (const auto& [tag, text] : {std::pair<const char*, const std::string*>{"BI", &s.bi}, {"BD", &s.bd}}) {
        if (!text->empty())
            bam_append_tag(b, tag, 'Z', static_cast<int>(text->size() + 1),
                           reinterpret_cast<const uint8_t*>(text->c_str()));
    }
    auto r = std::make_unique<BAMRead>(b, rg, false, 0);
    bam_destroy1(b);
    return r;
}

ReadClip clipOf(Read* r, int soff, int eoff) {
    ReadClip c;
    c.read = r;
    c.soff = soff;
    c.eoff = eoff;
    c.sloc = r->start + static_cast<Locus>(soff);
    c.eloc = r->start + static_cast<Locus>(eoff);
    return c;
}

struct Prior {
    int pos, bq, iq, dq;
};
struct RecordingEngine : PairHMM::Engine {
    std::vector<Prior> priors;
    void setPrior(int, int pos, uint8_t bq, uint8_t iq, uint8_t dq, uint8_t) override {
        priors.push_back({pos, bq, iq, dq});
    }
    double compute(int, const char*, int, const char*, bool) override { return 0; }
};

std::vector<Prior> priorsOf(const PairHMM::Model& m, const PairHMMRead& r) {
    RecordingEngine e;
    e.resize(r.length(), 10, m.priorLength(r.length()));
    m.setRead(r, &e, false);
    return e.priors;
}

TEST(PairHMMRead, ViewOfAClip) {
    ReadGroupInfo rg;
    rg.sampleIndex = 3;
    Spec s;
    s.name = "frag7";
    s.seq = "ACGTACGTAC";
    s.mapq = 37;
    auto r = makeRead(s, &rg);
    const ReadClip clip = clipOf(r.get(), 2, 8);
    const PairHMMRead v = pairHMMRead(clip);
    EXPECT_STREQ(v.name, "frag7");
    EXPECT_EQ(std::string(v.bases + v.soff, v.length()), "GTACGT");
    EXPECT_EQ(v.quals, r->getQuals());
    EXPECT_EQ(v.mapq, 37);
    EXPECT_EQ(v.sample, 3);
    EXPECT_EQ(v.soff, 2);
    EXPECT_EQ(v.eoff, 8);
    EXPECT_EQ(v.sloc, 102u);
    EXPECT_EQ(v.eloc, 108u);
    EXPECT_EQ(v.mergeQuals, nullptr);  // no mate
    EXPECT_EQ(v.source, &clip);
    auto noGroup = makeRead(s);
    EXPECT_EQ(pairHMMRead(clipOf(noGroup.get(), 0, 10)).sample, -1);
}

TEST(PairHMMRead, IndelQualitiesOnlyWhenTheReadCarriesThem) {
    struct C { const char* bi; const char* bd; bool ins, del; };
    const C cases[] = {{"", "", false, false}, {"IIIIIIIII5", "", true, false},
                       {"", "5555555555", false, true}, {"IIIIIIIII5", "5555555555", true, true}};
    for (const auto& c : cases) {
        Spec s;
        s.seq = "AAAAAACGTA";  // a homopolymer run of 6 at the start
        s.bi = c.bi;
        s.bd = c.bd;
        auto r = makeRead(s);
        const ReadClip clip = clipOf(r.get(), 0, 10);
        const PairHMMRead v = pairHMMRead(clip);
        SCOPED_TRACE(std::string(c.bi) + "/" + c.bd);
        const char* ins;
        const char* del;
        v.indelQuals(ins, del);
        EXPECT_EQ(ins != nullptr, c.ins);
        EXPECT_EQ(del != nullptr, c.del);
        if (c.ins) {
            EXPECT_EQ(ins[9], '5');
        }
        // The pileup model takes the read's values only when both are present, else the
        // homopolymer qualities: 42 in a run of 6 with gap-open 45.
        IndelModel m(45, 10);
        const auto p = priorsOf(m, v);
        ASSERT_EQ(p.size(), 10u);
        if (c.ins && c.del) {
            EXPECT_EQ(p[0].iq, 'I' - 33);
            EXPECT_EQ(p[9].dq, '5' - 33);
        } else {
            EXPECT_EQ(p[0].iq, 42);
            EXPECT_EQ(p[5].dq, 42);
        }
    }
}

TEST(PairHMMRead, MateMergedBaseQualitiesReachTheEngine) {
    // Mate 2 starts 30 bases into mate 1; both 50 bases. Inside the overlap an agreeing base is
    // capped at 20 and a disagreeing one gets 0, which the haplotype model raises to 6.
    Spec m1, m2, lone;
    m1.name = m2.name = "frag";
    m1.pos = 100; m1.flag = 0x1 | 0x20 | 0x40; m1.mpos = 130; m1.isize = 80;
    m2.pos = 130; m2.flag = 0x1 | 0x10 | 0x80; m2.mpos = 100; m2.isize = -80;
    m1.seq = m2.seq = std::string(50, 'A');
    m1.seq[32] = 'C';
    m1.quals = m2.quals = std::vector<uint8_t>(50, 35);
    lone.name = "lone";
    lone.pos = 110;
    lone.seq = std::string(50, 'A');
    lone.quals = std::vector<uint8_t>(50, 35);
    auto r1 = makeRead(m1), r2 = makeRead(m2), r3 = makeRead(lone);
    std::list<Read*> reads = {r1.get(), r2.get(), r3.get()};
    std::vector<ReadClip> clips;
    makeReadClips(0, 1000, 0, reads, clips, 0);
    pairReadClips(clips);
    ASSERT_EQ(clips.size(), 3u);
    const ReadClip& a = clips[0];
    ASSERT_EQ(a.read, r1.get());
    ASSERT_NE(a.mate, nullptr);

    const PairHMMRead v = pairHMMRead(a);
    ASSERT_NE(v.mergeQuals, nullptr);
    HaploModel m(0);
    const auto p = priorsOf(m, v);
    ASSERT_EQ(p.size(), 50u);
    EXPECT_EQ(p[29].bq, 35);  // before the overlap
    EXPECT_EQ(p[30].bq, 20);  // agreeing with the mate
    EXPECT_EQ(p[32].bq, 6);   // disagreeing
    EXPECT_EQ(p[49].bq, 20);
    const PairHMMRead alone = pairHMMRead(clips[1]);
    EXPECT_EQ(alone.mergeQuals, nullptr);
    EXPECT_EQ(priorsOf(m, alone)[0].bq, 35);

    // The front on clips gives exactly what it gives on the views, mates merged.
    const std::string h1 = std::string(30, 'A') + "C" + std::string(69, 'A'), h2(100, 'A');
    std::vector<Allele> haps = {{h1.c_str(), static_cast<int>(h1.size()), 0},
                                {h2.c_str(), static_cast<int>(h2.size()), 1}};
    std::vector<PairHMMRead> views;
    for (const auto& c : clips) views.push_back(pairHMMRead(c));
    std::vector<double> onClips(clips.size() * 2), onViews(clips.size() * 2), unmerged(clips.size() * 2);
    PairHMM hmm(0);
    PairHMM::computeLikelihoods(&hmm, clips, haps, onClips.data(), 0, 3, 0);
    PairHMM::computeLikelihoods(&hmm, views, haps, onViews.data(), 0, 3, 0);
    EXPECT_EQ(onClips, onViews);
    for (auto& v2 : views) v2.mergeQuals = nullptr;
    PairHMM::computeLikelihoods(&hmm, views, haps, unmerged.data(), 0, 3, 0);
    EXPECT_NE(onClips[0], unmerged[0]);  // the merged qualities change mate 1's likelihood
    EXPECT_EQ(onClips[2], unmerged[2]);  // the lone read has no mate
}

}  // namespace
