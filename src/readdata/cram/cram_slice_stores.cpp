#include "readdata/cram/cram_slice_stores.h"

#include <memory>
#include <utility>

namespace {

struct Stores {
    std::vector<cram_enc_record> recs;
    std::vector<cram_feature> feats;
    std::string seqs;
};

// A container's slices are filled before any is encoded, so a thread may need several sets.
constexpr size_t kKeptSets = 8;
// Stores of an unusually large slice are not worth holding on to.
constexpr size_t kKeptBytes = 64u << 20;

thread_local std::vector<std::unique_ptr<Stores>> kept;

}  // namespace

void cram_slice_stores_lend(std::vector<cram_enc_record>& recs, std::vector<cram_feature>& feats, std::string& seqs) {
    if (kept.empty()) return;
    std::unique_ptr<Stores> s = std::move(kept.back());
    kept.pop_back();
    recs.swap(s->recs);
    feats.swap(s->feats);
    seqs.swap(s->seqs);
}

void cram_slice_stores_return(std::vector<cram_enc_record>& recs, std::vector<cram_feature>& feats, std::string& seqs) {
    const size_t bytes = recs.capacity() * sizeof(cram_enc_record) + feats.capacity() * sizeof(cram_feature) +
                         seqs.capacity();
    if (kept.size() >= kKeptSets || bytes > kKeptBytes) {
        std::vector<cram_enc_record>().swap(recs);
        std::vector<cram_feature>().swap(feats);
        std::string().swap(seqs);
        return;
    }
    auto s = std::make_unique<Stores>();
    recs.clear();
    feats.clear();
    seqs.clear();
    s->recs.swap(recs);
    s->feats.swap(feats);
    s->seqs.swap(seqs);
    kept.push_back(std::move(s));
}
