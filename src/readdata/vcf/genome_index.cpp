/*
 * Keeps a contig table and joins the offset ranges found by queries. The `contigs` list gives the
 * order and `indexMap` owns the contig indexes by name; an entry may exist before its index does.
 * Contig names are taken from the map's keys, which stay in place as entries are added.
 */
#include "readdata/vcf/genome_index.h"

#include <algorithm>
#include <cstring>

GenomeIndex::~GenomeIndex() = default;

GenomeIndex::ContigIndex* GenomeIndex::getContigIndex(const char* name) {
    auto it = indexMap.find(name);
    // Null covers two cases: an unknown name, and a contig listed by setContigs that has no index
    // yet.
    return it == indexMap.end() ? nullptr : it->second.get();
}

bool GenomeIndex::isCompressedName(const char* datafile) {
    const char* base = std::strrchr(datafile, '/');
    base = base ? base + 1 : datafile;
    const char* dot = std::strrchr(base, '.');
    return dot && std::strcmp(dot + 1, "gz") == 0;
}

size_t GenomeIndex::setContigs(const std::vector<Contig>& list) {
    contigs = list;
    for (Contig& c : contigs) {
        auto it = indexMap.try_emplace(c.name, nullptr).first;
        c.name = it->first.c_str();
    }
    return contigs.size();
}

void GenomeIndex::addContigIndex(std::unique_ptr<ContigIndex> ci) {
    total += ci->count;
    auto [it, added] = indexMap.try_emplace(ci->name, nullptr);
    // The writers guarantee one index per contig by the order of their input.
    it->second = std::move(ci);
    if (added) contigs.push_back(Contig{it->first.c_str(), 0, 0});
}

void GenomeIndex::mergeChunks(std::vector<std::pair<off_t, off_t>>& chunks, int shift) {
    if (chunks.size() < 2) return;
    std::sort(chunks.begin(), chunks.end());
    size_t k = 0;
    for (size_t i = 1; i < chunks.size(); ++i) {
        // With shift 4, {0,20} and {30,40} join to {0,40}, since 20 and 30 both shift to 1;
        // {48,50} stays apart, since 3 > 2.
        if ((chunks[i].first >> shift) > (chunks[k].second >> shift))
            chunks[++k] = chunks[i];
        else
            chunks[k].second = std::max(chunks[k].second, chunks[i].second);
    }
    chunks.resize(k + 1);
}
