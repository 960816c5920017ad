/*
 * Turns the records of a given-alleles VCF into trimmed alleles and builds haplotypes that carry
 * one of them. readGivenRecord filters a record, normalises its alleles and trims them with
 * trimSharedEnds, which may move the position. givenAlleleHaplotype works separately, splicing one
 * alternative into a reference haplotype.
 */
#include "algo/vcall/given_alleles.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "algo/assembler/haplotype.h"
#include "algo/vcalgo.h"

namespace {

bool assemblableBase(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T' || c == 'N'; }

// Alleles are upper-cased on loading: every later step compares them with upper-case reference
// and haplotype bases.
std::string givenAllele(const char* p, size_t len) {
    if (len >= 3 && p[0] == '<' && p[len - 1] == '>') {
        const char* code = encodeSymbolicAllele(p, (int)len);
        // A symbolic allele without a code becomes an empty string, which readGivenRecord then
        // rejects.
        return code && code[0] ? std::string(code, 1) : std::string();
    }
    std::string a(p, len);
    for (char& c : a) c = (char)std::toupper((unsigned char)c);
    return a;
}

// Expects a non-empty REF and non-empty alternatives. The suffix goes first, so an indel keeps its
// leftmost position: CAA to CA becomes CA to C with the position unchanged. For GCAA to GTAA at
// 100 the suffix AA and then the prefix G go, leaving C to T at 101.
void trimSharedEnds(GivenRecord& r) {
    size_t minLen = r.ref.size();
    for (const std::string& a : r.alts) minLen = std::min(minLen, a.size());
    size_t suf = 0;
    while (suf + 1 < minLen) {
        const char c = r.ref[r.ref.size() - 1 - suf];
        bool same = true;
        for (const std::string& a : r.alts) same = same && a[a.size() - 1 - suf] == c;
        if (!same) break;
        ++suf;
    }
    r.ref.resize(r.ref.size() - suf);
    for (std::string& a : r.alts) a.resize(a.size() - suf);
    minLen -= suf;
    size_t pre = 0;
    while (pre + 1 < minLen) {
        bool same = true;
        for (const std::string& a : r.alts) same = same && a[pre] == r.ref[pre];
        if (!same) break;
        ++pre;
    }
    r.ref.erase(0, pre);
    for (std::string& a : r.alts) a.erase(0, pre);
    r.pos += (Locus)pre;
}

}  // namespace

bool readGivenRecord(const VCFCache::Event& ev, GivenRecord& out) {
    const char* f = ev.FILTER();
    if (std::strcmp(f, ".") != 0 && std::strcmp(f, "PASS") != 0) return false;
    out.pos = ev.pos;
    const char* refText = ev.REF();
    out.ref = givenAllele(refText, std::strlen(refText));
    out.alts.clear();
    const char* altText = ev.ALT();
    if (std::strcmp(altText, ".") != 0) {
        for (const char* p = altText;;) {
            const char* c = std::strchr(p, ',');
            const size_t len = c ? (size_t)(c - p) : std::strlen(p);
            std::string a = givenAllele(p, len);
            bool ok = !a.empty() && !(a.size() == 1 && (uint8_t)a[0] < 32) && a != "*";
            for (char b : a) ok = ok && assemblableBase(b);
            if (ok) out.alts.push_back(std::move(a));
            if (!c) break;
            p = c + 1;
        }
    }
    // Must precede the resize below, which would otherwise lengthen an empty REF to one NUL
    // character.
    if (out.ref.empty()) return false;
    if (out.alts.empty()) {
        out.ref.resize(1);
        return true;
    }
    // Runs after unusable alternatives are gone, so that they do not limit how much can be
    // trimmed.
    trimSharedEnds(out);
    std::vector<Allele> views;
    for (const std::string& a : out.alts) views.push_back(Allele{a.data(), (int32_t)a.size(), 0});
    return VariantCallAlgo::Engine::classifyAlleles(Allele{out.ref.data(), (int32_t)out.ref.size(), 0}, views) != 0;
}

std::unique_ptr<Haplotype> givenAlleleHaplotype(const Haplotype& ref, Locus pos, int refLen, const Allele& alt) {
    // Computed in 64 bits so that a position before the haplotype gives a negative offset, which
    // the next check refuses.
    const int64_t off = (int64_t)pos - ref.loc.start;
    if (alt.len <= 0 || refLen < 0 || off < 0 || off + refLen > ref.len) return nullptr;
    const int o = (int)off;
    std::string b(ref.bases, (size_t)o);
    b.append(alt.bases, (size_t)alt.len);
    b.append(ref.bases + o + refLen, (size_t)(ref.len - o - refLen));
    auto h = std::make_unique<Haplotype>();
    h->takeCopy(b.data(), (int)b.size());
    h->loc = ref.loc;
    h->isRef = false;
    h->score = 0;
    // For 100 reference bases, offset 10, one REF base and three ALT bases this gives 11M2I89M;
    // three REF bases and one ALT base give 11M2D87M.
    const int shorter = std::min(refLen, (int)alt.len);
    if (alt.len == refLen) {
        appendCigar(h->cigar, OP_M, ref.len);
    } else {
        appendCigar(h->cigar, OP_M, o + shorter);
        appendCigar(h->cigar, alt.len > refLen ? OP_I : OP_D, std::abs((int)alt.len - refLen));
        appendCigar(h->cigar, OP_M, ref.len - o - refLen);
    }
    return h;
}
