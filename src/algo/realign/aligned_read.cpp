/*
 * Keeps a read's input alignment beside a proposed new one and turns the result into a BAM record.
 * The constructor copies the input cigar and the setters derive the new cigar from it. An empty
 * new cigar means there is no new alignment, and a negative new start means the input start still
 * holds. Cigar, start, NM and mapping quality must be settled before the record is requested,
 * because it is built once and then cached until isChanged drops it.
 */
#include "algo/realign/aligned_read.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "readdata/reads/read.h"

AlignedRead::AlignedRead(Read* read_, int head, int tail)
    : read(read_), headClip(head), tailClip(tail), realignedMapQ(read_->mapq) {
    inputCigar.reserve((size_t)read->nCigar);
    for (int i = 0; i < read->nCigar; ++i) inputCigar.push_back(read->cigarAt(i));
}

AlignedRead::~AlignedRead() = default;

int64_t AlignedRead::start() const { return newStart >= 0 ? newStart : (int64_t)read->start; }

const std::vector<uint32_t>& AlignedRead::cigarInUse() const { return newCigar.empty() ? inputCigar : newCigar; }

void AlignedRead::setCoreCigar() {
    // For 5S40M2I10M3S this leaves 40M2I10M. A cigar made only of clips leaves the new cigar
    // empty, which the other methods take as no new alignment.
    size_t i = 0;
    while (i < inputCigar.size() && isClipOp(bam_cigar_op(inputCigar[i]))) ++i;
    newCigar.clear();
    while (i < inputCigar.size() && !isClipOp(bam_cigar_op(inputCigar[i]))) newCigar.push_back(inputCigar[i++]);
}

void AlignedRead::setCigarWithClips(const std::vector<uint32_t>& core) {
    // The clips go back around the core whether soft or hard: a hard clip records bases that the
    // record lacks (a supplementary alignment's other part), and dropping it would lose that.
    size_t lead = 0;
    while (lead < inputCigar.size() && isClipOp(bam_cigar_op(inputCigar[lead]))) ++lead;
    // In a cigar made only of clips all elements count as leading and trail stays at the end, so
    // they are not written twice.
    size_t trail = inputCigar.size();
    if (lead < inputCigar.size())
        while (trail > lead && isClipOp(bam_cigar_op(inputCigar[trail - 1]))) --trail;
    std::vector<uint32_t> out(inputCigar.begin(), inputCigar.begin() + (long)lead);
    out.insert(out.end(), core.begin(), core.end());
    out.insert(out.end(), inputCigar.begin() + (long)trail, inputCigar.end());
    // The core has been copied by now, so a caller may pass newCigar itself.
    newCigar = std::move(out);
}

bool AlignedRead::isChanged(int maxShift) {
    record.reset();
    if (newCigar.empty()) return false;
    if (newCigar == inputCigar) return false;
    if (newStart < 0) {
        newStart = read->start;
        return true;
    }
    // A shift of exactly maxShift is accepted: from 1000 with a limit of 3, 1003 passes and 1004
    // does not. A refusal leaves the new cigar and start set.
    return std::llabs(newStart - (int64_t)read->start) <= maxShift;
}

void AlignedRead::computeNM(std::string_view window, int64_t windowStart) {
    const std::vector<uint32_t>& cig = cigarInUse();
    const char* bases = read->getBases();
    int64_t ref = start() - windowStart;
    // The walk starts at the first base of the read: the leading soft clip is an element of the
    // cigar and moves the read position itself.
    int64_t pos = 0;
    int nm = 0;
    const size_t n = cig.size();
    for (size_t i = 0; i < n; ++i) {
        const int op = bam_cigar_op(cig[i]);
        const int64_t len = bam_cigar_oplen(cig[i]);
        switch (op) {
        case BAM_CMATCH:
        case BAM_CEQUAL:
        case BAM_CDIFF:
            for (int64_t k = 0; k < len; ++k) {
                const int64_t r = ref + k, q = pos + k;
                // Read bases that fall outside the window are not counted, so the count is
                // complete only if the window spans the alignment.
                if (r >= 0 && r < (int64_t)window.size() && q < read->length && bases[q] != window[(size_t)r]) ++nm;
            }
            ref += len;
            pos += len;
            break;
        case BAM_CINS:
            nm += (int)len;
            pos += len;
            break;
        case BAM_CDEL:
            // A deletion adds its length only between other elements; as the first or last one it
            // just moves the reference position.
            if (i != 0 && i + 1 != n) nm += (int)len;
            ref += len;
            break;
        case BAM_CSOFT_CLIP:
            pos += len;
            break;
        default:
            break;
        }
    }
    NM = nm;
}

bam1_t* AlignedRead::getRecord(bool release) {
    if (!record) {
        record.reset(bam_init1());
        if (!record) throw std::bad_alloc();
        read->toBam(record.get());
        if (!newCigar.empty()) {
            bam1_t* b = record.get();
            // name | cigar | sequence | qualities | aux, with the cigar replaced.
            const int oldCigarBytes = 4 * b->core.n_cigar;
            const int newCigarBytes = 4 * (int)newCigar.size();
            const int rest = b->data_len - b->core.l_qname - oldCigarBytes;
            // Sequence, qualities and tags are saved first because they move when the cigar
            // changes length: going from one element to three shifts them by 8 bytes.
            std::vector<uint8_t> tail(bam_get_seq(b), bam_get_seq(b) + rest);
            const int need = b->core.l_qname + newCigarBytes + rest;
            if (!bam_reserve_data(b, need)) throw std::bad_alloc();
            // Must precede the copy below, as bam_get_seq finds the sequence from the cigar count.
            b->core.n_cigar = (uint16_t)newCigar.size();
            for (size_t i = 0; i < newCigar.size(); ++i) bam_cigar_set(bam_get_cigar(b), (int)i, newCigar[i]);
            std::memcpy(bam_get_seq(b), tail.data(), tail.size());
            b->data_len = need;
            if (newStart >= 0) b->core.pos = (int32_t)newStart;
            const int32_t end = bam_end_pos(&b->core, bam_get_cigar(b));
            // The bin depends on the new span; the maximum keeps that span at least one base long.
            b->core.bin = (uint16_t)reg2bin((uint32_t)b->core.pos, (uint32_t)std::max(end, b->core.pos + 1));
            b->core.qual = (uint8_t)realignedMapQ;

            const std::string oc = cigarToString((int)inputCigar.size(), inputCigar.data());
            if (uint8_t* p = bam_find_tag(b, "OC")) bam_remove_tag(b, p);
            bam_append_tag(b, "OC", 'Z', (int)oc.size() + 1, (const uint8_t*)oc.c_str());
            if ((int64_t)read->start != (int64_t)b->core.pos) {
                if (uint8_t* p = bam_find_tag(b, "OP")) bam_remove_tag(b, p);
                // BAM positions are zero-based and the tag is one-based: an input start of 999
                // gives 1000.
                const int32_t op = (int32_t)read->start + 1;
                bam_append_tag(b, "OP", 'i', 4, (const uint8_t*)&op);
            }
            if (uint8_t* p = bam_find_tag(b, "MD")) bam_remove_tag(b, p);
            // A record that came without NM does not gain one.
            if (uint8_t* p = bam_find_tag(b, "NM")) {
                bam_remove_tag(b, p);
                if (NM <= 255) {
                    const uint8_t v = (uint8_t)NM;
                    bam_append_tag(b, "NM", 'C', 1, &v);
                } else {
                    const int32_t v = NM;
                    bam_append_tag(b, "NM", 'i', 4, (const uint8_t*)&v);
                }
            }
        }
    }
    // After a release the cache is empty and another call builds a fresh record. Otherwise the
    // pointer stays owned here and dies with isChanged or this object.
    return release ? record.release() : record.get();
}
