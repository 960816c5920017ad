// The records of a given-alleles VCF as the assembly callers use them: a record passes only with
// FILTER "." or "PASS"; its alleles are upper-cased (symbolic ones reduced to their one-byte code),
// alternatives that cannot be assembled are dropped (empty, symbolic, "*", a base outside ACGTN),
// and the suffix and then the prefix shared by REF and every remaining alternative are removed,
// each keeping at least one base, the position moving right by the prefix. Without alternatives
// the REF keeps its first base (a site to call as reference). Which records a region takes is the
// caller's rule; addGivenEntries then files them in the caller's candidate map.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/reference/locus.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_record.h"

struct GivenRecord {
    Locus pos = 0;  // 0-based, after the shared prefix
    std::string ref;
    std::vector<std::string> alts;
};

// False when the record is not used: a FILTER other than "." or "PASS", an empty REF, or
// alternatives that classify as no variant against REF.
bool readGivenRecord(const VCFCache::Event& ev, GivenRecord& out);

// Appends one entry {-1, REF, ALT} per alternative at rec.pos (one {-1, REF, empty} without
// alternatives). The entries view text kept in `text`, which must outlive the map.
template <typename Entry>
void addGivenEntries(std::map<uint32_t, std::vector<Entry>>& varMap, GivenRecord& rec,
                     std::deque<std::string>& text) {
    const std::string& R = text.emplace_back(std::move(rec.ref));
    const Allele refA{R.data(), (int32_t)R.size(), 0};
    std::vector<Entry>& list = varMap[(uint32_t)rec.pos];
    if (rec.alts.empty()) {
        list.push_back(Entry{-1, refA, Allele{}});
        return;
    }
    for (std::string& a : rec.alts) {
        const std::string& A = text.emplace_back(std::move(a));
        list.push_back(Entry{-1, refA, Allele{A.data(), (int32_t)A.size(), 0}});
    }
}

class Haplotype;

// The haplotype of one given alternative for the assemblers' active alleles: the reference
// haplotype with `alt` in place of the refLen reference bases at pos, owning its bases, with the
// reference's location and a cigar of M up to the end of the shorter allele, then I or D of the
// length difference, then M to the end (one M for equal lengths). Null when the alleles do not
// lie inside the reference haplotype or alt is empty.
std::unique_ptr<Haplotype> givenAlleleHaplotype(const Haplotype& ref, Locus pos, int refLen, const Allele& alt);
