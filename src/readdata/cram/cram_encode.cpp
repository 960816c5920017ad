/*
 * Collects BAM records into containers and turns each container into compressed CRAM blocks.
 * cramctr_put_record copies records in and decides where slices and containers end; cramctr_flush
 * then closes the slice, encodes and writes. Encoding makes two passes: the first turns records
 * into features, byte stores and value statistics, the second writes the values with codecs chosen
 * from those statistics. The statistics must therefore count exactly the values the second pass
 * writes. The compression header comes last, as it stores the codecs and the tag dictionary that
 * the passes built up.
 */
#include "readdata/cram/cram_encode.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/byte_scan.h"
#include "readdata/cram/cram_buffers.h"
#include "readdata/cram/cram_block_jobs.h"
#include "readdata/cram/cram_compress.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_md5.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/cram/cram_stream.h"
#include "readdata/cram/cram_write.h"
#include "readdata/cram/cramhdr.h"

void cram_enc_container_deleter::operator()(cram_enc_container* e) const { delete e; }

// The container owns its record copies, both used and spare, and its hold on the reference bases.
// An exception from the release is swallowed here because one that leaves a destructor would end
// the program.
cram_enc_container::~cram_enc_container() {
    for (bam1_t* b : recs) bam_destroy1(b);
    for (bam1_t* b : spare) bam_destroy1(b);
    if (ref && ref_provider) {
        try {
            cramref_release(ref_provider, ref);
        } catch (const std::exception&) {
        }
    }
}

namespace {

// Substitution code of a read base against a reference base: the other bases of "ACGTN" in
// order, so A: C G T N, C: A G T N, G: A C T N, T: A C G N, N: A C G T.
int substCode(char ref, char read) {
    static const char* kAlt[5] = {"CGTN", "AGTN", "ACTN", "ACGN", "ACGT"};
    int row;
    switch (ref) {
        case 'A': row = 0; break;
        case 'C': row = 1; break;
        case 'G': row = 2; break;
        case 'T': row = 3; break;
        case 'N': row = 4; break;
        default: {
            // Other reference letters: the read base's own code.
            const char* p = strchr("ACGTN", read);
            return p ? (int)(p - "ACGTN") : 4;
        }
    }
    // The caller sends a base that differs from the reference and is A, C, G or T, or an N against
    // one of these, so the row contains it. Reference C and read T give index 2 in "AGTN".
    const char* p = strchr(kAlt[row], read);
    return p ? (int)(p - kAlt[row]) : 0;
}

bool isACGT(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

cram_stats& ST(cram_enc_container* e, int id) { return e->stats[id]; }

// Records a refusal of the encoder (without the "Error: " that the writer's message adds).
void setError(cram_fd* fd, const std::string& text) {
    std::string msg = text.compare(0, 7, "Error: ") == 0 ? text.substr(7) : text;
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    fprintf(stderr, "Error: %s\n", msg.c_str());
    // The lock guards last_error alone; the message has already been printed by then.
    std::lock_guard<std::mutex> g(fd->msg_lock);
    fd->last_error = msg;
}

// Block of an aux value by tag and type.
int auxBlock(char t0, char t1, char type) {
    // The type counts as well as the tag: BC of type Z goes to ID_AUX_OSEQ, while BC of type H
    // goes to ID_AUX_OSTR. encodeAux puts the value into this block and comphdrEncode names the
    // same block in the tag's encoding, so both must get their answer from here.
    auto is = [&](const char* k) { return t0 == k[0] && t1 == k[1]; };
    if (type == 'Z') {
        if (is("OQ")) return ID_AUX_OQ;
        if (is("BQ")) return ID_AUX_BQ;
        if (is("BD")) return ID_AUX_BD;
        if (is("BI")) return ID_AUX_BI;
        if (is("Q2") || is("U2") || is("QT") || is("CQ")) return ID_AUX_OQUAL;
        if (is("R2") || is("E2") || is("RT") || is("BC") || is("CS")) return ID_AUX_OSEQ;
        return ID_AUX_OSTR;
    }
    if (type == 'H') return ID_AUX_OSTR;
    if (type == 'B' && (is("FZ") || is("ZM"))) return ID_AUX_FZ;
    return ID_AUX;
}

// Gives 0 for an unknown array subtype, which cram_check_aux turns into a refusal.
int elemSize(char sub) {
    switch (sub) {
        case 'c': case 'C': return 1;
        case 's': case 'S': return 2;
        case 'i': case 'I': case 'f': return 4;
        default: return 0;
    }
}

// Gives -1 for types whose length depends on the value, and for unknown ones, so callers must test
// the result before they add the three bytes of tag and type.
int fixedSize(char type) {
    switch (type) {
        case 'A': case 'c': case 'C': return 1;
        case 's': case 'S': return 2;
        case 'i': case 'I': case 'f': return 4;
        case 'd': return 8;
        default: return -1;
    }
}

}  // namespace

// Walks the aux fields without changing anything and refuses the record at the first field that
// cannot be stored. cramctr_put_record runs it before it touches the container, so a refused
// record leaves no trace there, and encodeAux relies on it having passed.
int cram_check_aux(cram_fd* fd, const bam1_t* b) {
    const uint8_t* p = bam_get_aux(b);
    const uint8_t* end = b->data + b->data_len;
    const char* name = bam_get_qname(b);
    while (end - p >= 3 && p[0]) {
        char type = (char)p[2];
        std::string tag{(char)p[0], (char)p[1]};
        bool nm = tag == "NM";
        bool ok = true;
        int n;
        if (type == 'B') {
            // An array field needs eight bytes before its elements: two of tag, one of type, one
            // of subtype and four of count.
            ok = end - p >= 8 && elemSize((char)p[3]) > 0;
            n = ok ? bam_aux_field_size(p, end) : -1;
            // With three bytes left there is no subtype to name in the message, so that case falls
            // through to the general refusal below.
            if (!ok && end - p >= 4) {
                setError(fd, "CRAM cannot store aux field " + tag + ":B:" + std::string(1, (char)p[3]) +
                                 " (unknown array type) of read " + name);
                return -1;
            }
        } else if (type == 'Z' || type == 'H') {
            n = bam_aux_field_size(p, end);
        } else {
            int f = fixedSize(type);
            ok = f > 0 && type != 'd';
            n = f > 0 ? 3 + f : -1;
        }
        // NM must hold a single value, since encodeAux leaves out an NM of such a type and would
        // otherwise have to store it as an ordinary tag.
        if (!ok || (nm && (type == 'Z' || type == 'H' || type == 'B'))) {
            setError(fd, "CRAM cannot store aux field " + tag + " of type '" + std::string(1, type) +
                             "' of read " + name);
            return -1;
        }
        // A size of zero or less would stop the walk from advancing, and one beyond the end would
        // step out of the record's data.
        if (n <= 0 || n > end - p) {
            setError(fd, std::string("malformed aux field ") + tag + " of read " + name);
            return -1;
        }
        p += n;
    }
    return 0;
}

// The caller owns the result. Sizes that are not positive fall back to 10000 records per slice and
// one slice per container; 10000 records and 2 slices give a limit of 20000 records.
cram_container* cramctr_new(int rps, int spc) {
    auto* c = new cram_container;
    c->enc.reset(new cram_enc_container);
    auto* e = c->enc.get();
    e->rps = rps > 0 ? rps : 10000;
    e->spc = spc > 0 ? spc : 1;
    e->rec_limit = e->rps * e->spc;
    e->comp_block.content_type = COMPRESSION_HEADER;
    return c;
}

bool cramctr_full(const cram_container* c) { return c->enc && (int)c->enc->recs.size() >= c->enc->rec_limit; }

// Closes the open slice, if there is one, and reloads the reference for the run that starts at the
// container's first record. Encoder::run then finds it held and asks for no second load.
int cramctr_finish_slice(cram_fd* fd, cram_container* c) {
    auto* e = c->enc.get();
    if (!e) return -1;
    if (e->slice_open) {
        e->nslices++;
        e->slice_open = false;
    }
    return cramctr_ref_range(fd, c, 0, 1);
}

// Loads the bases under the run of records that starts at index first and shares one reference.
// With reload 0 an earlier result is kept; ref_id -3 means that there has been none yet, so a
// container without bases, as with no_ref, also counts as loaded. With reload set, the bases held
// before are released first, and pointers into them become invalid.
int cramctr_ref_range(cram_fd* fd, cram_container* c, int first, int reload) {
    auto* e = c->enc.get();
    if (e->ref || e->ref_id != -3) {
        if (!reload) return 0;
        if (e->ref && e->ref_provider) cramref_release(e->ref_provider, e->ref);
        e->ref = nullptr;
    }
    // An empty container is marked as having no reference, which later calls without reload accept
    // as done.
    if (first >= (int)e->recs.size()) {
        e->ref_id = -1;
        return 0;
    }
    int tid = e->recs[(size_t)first]->core.tid;
    int64_t start = INT_MAX, end = INT_MIN;
    if (tid >= 0) {
        // The run ends at the first record with another reference: for ids 3, 3, 5, 3 and first 0
        // it covers two records. The second run on 3 needs a call of its own.
        for (size_t i = (size_t)first; i < e->recs.size() && e->recs[i]->core.tid == tid; i++) {
            const bam1_t* b = e->recs[i];
            int64_t s = b->core.pos + 1;
            int64_t en = b->core.n_cigar ? bam_end_pos(&b->core, bam_get_cigar(b)) : b->core.pos + 1;
            start = std::min(start, s);
            end = std::max(end, en);
        }
    }
    // The range is stored before the early return, so it describes the records even when no bases
    // are fetched.
    e->ref_id = tid;
    e->ref_start = start;
    e->ref_end = end;
    if (fd->no_ref || tid < 0) return 0;
    if (!fd->header || tid >= (int)fd->header->sq.size()) {
        setError(fd, "CRAM record with reference id " + std::to_string(tid) + " not in the header");
        return -1;
    }
    if (!fd->ref_provider) {
        setError(fd, "CRAM output needs a reference (or no_ref=1)");
        return -1;
    }
    const std::string& name = fd->header->sq[(size_t)tid].name;
    // The provider is asked for a 1-based range with at least one base, whatever the records'
    // positions gave.
    if (start < 1) start = 1;
    if (end < start) end = start;
    try {
        e->ref = cramref_get(fd->ref_provider, name.c_str(), start, end);
    } catch (const std::exception& ex) {
        setError(fd, ex.what());
        return -1;
    }
    if (!e->ref) {
        setError(fd, "no reference bases for " + name + ":" + std::to_string(start) + "-" + std::to_string(end));
        return -1;
    }
    e->ref_provider = fd->ref_provider;
    e->ref_start = start;
    // The provider may hold fewer bases than were asked for, and ref_end shrinks to match. A
    // request for 100 to 200 that yields 51 bases gives ref_end 150, and processOneRead stores
    // read bases beyond that explicitly.
    int64_t avail = fd->ref_provider->available(e->ref);
    e->ref_end = std::min(end, start + avail - 1);
    return 0;
}

// Adds a copy of the record to the open container and returns 0, or -1 after a refusal or failure.
// The caller keeps b. Adding one record can close a slice, or encode and write the previous
// container, before the new record goes in.
int cramctr_put_record(cram_fd* fd, const bam1_t* b) {
    if (cram_check_aux(fd, b) < 0) return -1;
    if (!fd->ctr) {
        fd->ctr.reset(cramctr_new(fd->seqs_per_slice, fd->slices_per_container));
        fd->ctr->record_counter = fd->record_count;
    }
    cram_container* c = fd->ctr.get();
    cram_enc_container* e = c->enc.get();
    int tid = b->core.tid;
    // Slice boundaries are considered when no slice is open, when the open one is full, or when
    // the reference changes. The value -2 of curr_ref means no reference has been seen yet, so it
    // does not count as a change.
    if (!e->slice_open || e->slice_recs >= e->rps || (tid != e->curr_ref && e->curr_ref >= -1)) {
        bool decide = false;
        int mode = fd->multi_seq_per_slice;
        if (mode == 1) {
            decide = true;
        } else if (mode == -1) {
            // In automatic mode, short runs lead to slices that mix references. With 10000 records
            // per slice the threshold is 2509, and both the current slice and the run before it
            // must be at or below that.
            int t = e->rps / 4 + 9;
            if (e->slice_recs <= t && fd->last_ref_run >= 1 && fd->last_ref_run <= t && !fd->embed_ref) {
                decide = true;
                if (fd->verbose && !e->multi_ref) fprintf(stderr, "Multi-ref enabled for this container\n");
            }
        }
        // Saved now because opening a slice below sets slice_recs to 0, while the run length is
        // worked out after that.
        int before = e->slice_recs;
        bool kept = false;
        // In a file already set to mixed slices, a change of reference leaves the open slice as it
        // is. The mode was read before this record's decision, so the record that triggers the
        // switch still goes on to start a new slice.
        if (fd->major != 1 && e->slice_open && e->slice_recs < e->rps && mode == 1) {
            kept = true;
        } else {
            if (e->curr_ref == -2) e->curr_ref = tid;
            if (e->slice_open) {
                e->nslices++;
                e->slice_open = false;
                if (e->nslices == 1) {
                    c->ref_seq_id = e->curr_ref;
                    c->ref_seq_start = (int32_t)e->first_base;
                }
            }
            // A container ends when it has its number of slices, or when the reference changes and
            // it is not a mixed one. A container with no closed slice has nothing to write and is
            // kept.
            if (e->nslices >= e->spc || (tid != e->curr_ref && !e->multi_ref)) {
                if (e->nslices > 0) {
                    if (fd->verbose)
                        fprintf(stderr, "Flush container %d/%d..%d\n", c->ref_seq_id, (int)e->first_base,
                                (int)e->last_base);
                    // Ownership moves to a local, so the full container is freed on success and
                    // failure alike and fd->ctr is empty while it is written. Both c and e would
                    // then dangle, which is why they are fetched again.
                    std::unique_ptr<cram_container> old(fd->ctr.release());
                    if (cramctr_flush(fd, old.get()) < 0) return -1;
                    fd->ctr.reset(cramctr_new(fd->seqs_per_slice, fd->slices_per_container));
                    fd->ctr->record_counter = fd->record_count;
                    c = fd->ctr.get();
                    e = c->enc.get();
                }
                e->curr_ref = tid;
            }
            e->first_base = e->last_base = (int64_t)b->core.pos + 1;
            e->slice_open = true;
            e->slice_sizes.push_back(0);
            e->slice_recs = 0;
        }
        if (decide) {
            // The mode belongs to the file, so later containers are mixed as well. Positions go
            // back whenever the reference changes, so this container stores them as absolute
            // values instead of differences.
            fd->multi_seq_per_slice = 1;
            e->multi_ref = true;
            e->pos_delta = false;
        }
        // Length of the run that just ended. If the open slice is kept with 300 records and the
        // run began at 120, the run was 180 long and the next one begins at 300. In a new slice it
        // begins at 0.
        fd->last_ref_run = before - e->ref_run_start;
        e->ref_run_start = kept ? before : 0;
        e->curr_ref = tid;
    }
    // The first record of a container picks up the copies that an encoded container gave back, so
    // their buffers are used again.
    if (e->recs.empty() && e->spare.empty()) e->spare = fd->record_arrays.take();
    bam1_t* copy;
    if (!e->spare.empty()) {
        copy = bam_copy_record(e->spare.back(), b);
        e->spare.pop_back();
    } else {
        // A buffer rounded up like a reused copy's, so that later records rarely need a larger one.
        bam1_t* fresh = bam_init1();
        copy = fresh ? bam_copy_record(fresh, b) : nullptr;
    }
    if (!copy) {
        cramfd_fail(fd, CRAM_ERR_MEMORY);
        return -1;
    }
    // From here the container owns the copy. The counts follow only now, so a failed copy is not
    // counted as a record.
    e->recs.push_back(copy);
    e->slice_recs++;
    e->slice_sizes.back()++;
    fd->record_count++;
    return 0;
}

namespace {

// The read name without its terminator. The name field ends in a NUL; only a name padded with
// extra NULs needs a search for the first.
std::string_view nameOf(const bam1_t* b) {
    // l_qname includes the NUL. "r1" stored in 3 bytes has '1' at index 1 and gives length 2 at
    // once; padded to 4 bytes it has a NUL at index 2, and the search finds the same length.
    const char* name = bam_get_qname(b);
    const int n = b->core.l_qname;
    if (n >= 2 && name[n - 2] != 0) return std::string_view(name, (size_t)n - 1);
    return std::string_view(name);
}

// Working state for encoding one container, on the stack of cram_encode_container. It owns none of
// the three objects it points to.
struct Encoder {
    cram_fd* fd;
    cram_container* c;
    cram_enc_container* e;
    bool v3;

    // Appends one read feature and counts its code and position. Positions are counted as
    // distances from the previous feature of the same read: 5, 9, 9 count as 5, 4, 0, which are
    // the values encodeSlice writes. A read's features must be added together, since feat_start
    // and nfeat describe one unbroken stretch of feats.
    void addFeature(cram_enc_slice* s, cram_enc_record& r, int32_t pos, char code, int32_t a, int32_t b) {
        if (r.nfeat == 0) {
            r.feat_start = (uint32_t)s->feats.size();
            cram_stats_add(&ST(e, ID_FP), pos);
        } else {
            cram_stats_add(&ST(e, ID_FP), pos - s->feats.back().pos);
        }
        r.nfeat++;
        cram_stats_add(&ST(e, ID_FC), (int8_t)code);
        s->feats.push_back({pos, code, a, b});
    }
    // The quality goes into the slice's quality bytes at once, so encodeSlice has nothing left to
    // write for a 'Q' feature.
    void addQuality(cram_enc_slice* s, cram_enc_record& r, int p, int q) {
        addFeature(s, r, p + 1, 'Q', q, 0);
        cram_stats_add(&ST(e, ID_QS), (int8_t)q);
        uint8_t qq = (uint8_t)q;
        cramblk_append(&s->quals, &qq, 1);
    }
    // The quality byte joins the slice's quality bytes during the CIGAR walk, ahead of the full
    // quality string that may follow for the same read. encodeSlice therefore writes just the base
    // for a 'B' feature.
    void addBase(cram_enc_slice* s, cram_enc_record& r, int p, char base, int q) {
        addFeature(s, r, p + 1, 'B', base, q);
        cram_stats_add(&ST(e, ID_BA), (int8_t)base);
        cram_stats_add(&ST(e, ID_QS), (int8_t)q);
        uint8_t qq = (uint8_t)q;
        cramblk_append(&s->quals, &qq, 1);
    }

    // Aux fields to the tag dictionary and the aux blocks; the RG value known to the header, or null.
    const char* encodeAux(const bam1_t* b, cram_enc_slice* s, cram_enc_record& r) {
        const uint8_t* p = bam_get_aux(b);
        const uint8_t* end = b->data + b->data_len;
        const char* rg = nullptr;
        // The record's line is built directly at the end of the dictionary and cut off again below
        // if an equal line already exists.
        size_t lineStart = e->td.size();
        while (end - p >= 3 && p[0]) {
            char t0 = (char)p[0], t1 = (char)p[1], type = (char)p[2];
            int n = type == 'B' || type == 'Z' || type == 'H' ? bam_aux_field_size(p, end) : 3 + fixedSize(type);
            if (n <= 3 || n > end - p) break;  // refused before, at put time
            // A read group that the header knows is stored as a number in its own series. An
            // unknown one falls through and is kept as an ordinary string tag, so its text is not
            // lost. The returned pointer lies in the record's own data.
            if (t0 == 'R' && t1 == 'G' && type == 'Z' && fd->rg_index.count((const char*)p + 3)) {
                rg = (const char*)p + 3;
                p += n;
                continue;
            }
            if ((t0 == 'M' && t1 == 'D' && type == 'Z') ||
                (t0 == 'N' && t1 == 'M' && type != 'Z' && type != 'H' && type != 'B')) {
                p += n;
                continue;
            }
            // Tag and type share one integer, which comphdrEncode takes apart again: XA of type i
            // becomes 0x584169.
            int32_t key = t0 << 16 | t1 << 8 | type;
            e->td.push_back(t0);
            e->td.push_back(t1);
            e->td.push_back(type);
            e->tag_keys.insert(key);
            int id = auxBlock(t0, t1, type);
            cram_block* blk = &s->aux[id];
            if (type == 'Z' || type == 'H') {
                cramblk_append(blk, p + 3, (size_t)(n - 3));  // characters and NUL
                // The tab marks the end of the value in a block that holds the strings of many
                // records one after another.
                uint8_t tab = 9;
                cramblk_append(blk, &tab, 1);
            } else if (type == 'B') {
                // An array is preceded by its byte length, which covers subtype, count and
                // elements: two elements of type c give 1 + 4 + 2 = 7.
                cramblk_append_itf8(blk, n - 3);
                cramblk_append(blk, p + 3, (size_t)(n - 3));
            } else {
                cramblk_append(blk, p + 3, (size_t)(n - 3));
            }
            p += n;
        }
        e->td.push_back('\0');
        // The view points into td, so td must not grow while it is in use; a new line is copied
        // into the map as a string of its own.
        std::string_view line(e->td.data() + lineStart, e->td.size() - lineStart);
        auto it = e->td_lines.find(line);
        if (it == e->td_lines.end()) {
            // Lines are numbered in order of first appearance, which is also their order in td. A
            // record with the same tags and types in the same order reuses the number, and td
            // shrinks back to its earlier length.
            r.tag_line = (int32_t)e->td_lines.size();
            e->td_lines.emplace(std::string(line), r.tag_line);
        } else {
            e->td.resize(lineStart);
            r.tag_line = it->second;
        }
        cram_stats_add(&ST(e, ID_TL), r.tag_line);
        return rg;
    }

    // First pass over one record. It fills the slice's next cram_enc_record, appends the bytes
    // that need no codec to the slice's stores, and counts the other values for codecsFor. A value
    // counted but not written, or written but not counted, would leave the codecs built on wrong
    // frequencies. idx is the record's index in the slice and in pending.
    int processOneRead(cram_enc_slice* s, const bam1_t* b, int idx) {
        s->recs.emplace_back();
        cram_enc_record& r = s->recs.back();
        const bam1_core_t& core = b->core;
        r.len = core.l_qseq;
        const char* rg = encodeAux(b, s, r);
        r.rg = -1;
        // The lookup cannot fail, because encodeAux returns a name only after finding it in
        // rg_index. Records without one keep -1.
        if (rg) r.rg = fd->rg_index.at(rg);
        cram_stats_add(&ST(e, ID_RG), r.rg);
        r.ref_id = core.tid;
        cram_stats_add(&ST(e, ID_RI), r.ref_id);
        r.flags = core.flag;
        // Without a CIGAR there is nothing to align, so the record is encoded as unmapped whatever
        // its flag says.
        if (!core.n_cigar) r.flags |= BAM_FUNMAP;
        cram_stats_add(&ST(e, ID_BF), r.flags & 4095);
        r.cram_flags = (fd->no_ref && !v3) ? 0 : CRAM_FLAG_PRESERVE_QUAL_SCORES;
        e->num_bases += r.len;
        r.apos = (int64_t)core.pos + 1;
        if (e->pos_delta) {
            // The first position that goes back turns differences off for the whole container,
            // including slices already processed. The differences counted so far then go unused.
            // Sorted positions 100, 150, 150 count as 0, 50, 0, because last_apos starts at the
            // slice's first position.
            if (r.apos < s->last_apos) {
                e->pos_delta = false;
            } else {
                cram_stats_add(&ST(e, ID_AP), (int32_t)(r.apos - s->last_apos));
                s->last_apos = r.apos;
            }
        }
        // Upper limit of the codec for absolute positions, needed when differences are off.
        e->max_apos = std::max(e->max_apos, r.apos);
        // Name.
        cram_stats_add(&ST(e, ID_RN), core.l_qname);
        const std::string_view qname = nameOf(b);
        cramblk_append(&s->names, qname.data(), qname.size() + 1);
        // Bases.
        r.seq_off = (uint32_t)s->seqs.size();
        const uint8_t* seq = bam_get_seq(b);
        const uint8_t* qual = bam_get_qual(b);
        // The store grows before the pointer is taken, since growing could move it.
        s->seqs.resize((size_t)r.seq_off + (size_t)r.len);
        char* dst = s->seqs.data() + r.seq_off;
        bam_decode_seq(b, dst, false);
        const char* bases = dst;  // stable until the next record
        bool hasBases = r.len != 0;
        int64_t refEnd = e->ref_end;
        int q = 0;
        // An unmapped read has no features: its bases are stored in full, its qualities are kept
        // in every version, and its end equals its start so that it does not widen the slice's
        // range.
        if (r.flags & BAM_FUNMAP) {
            r.aend = r.apos;
            r.cram_flags |= CRAM_FLAG_PRESERVE_QUAL_SCORES;
            for (int i = 0; i < r.len; i++) cram_stats_add(&ST(e, ID_BA), (int8_t)bases[i]);
            q = r.len;
        } else {
            const uint32_t* cig = bam_get_cigar(b);
            // rp counts reference bases from 0 while apos and ref_start count from 1; q is the
            // position in the read.
            int64_t rp = r.apos - 1;
            bool haveRef = !fd->no_ref && e->ref;
            for (int ci = 0; ci < core.n_cigar; ci++) {
                uint32_t w = bam_cigar_get(cig, ci);
                int op = bam_cigar_op(w);
                int len = (int)bam_cigar_oplen(w);
                switch (op) {
                    case BAM_CMATCH:
                    case BAM_CEQUAL:
                    case BAM_CDIFF: {
                        if (hasBases && haveRef) {
                            // Number of bases of this operation that lie on held reference. With
                            // rp 99, length 50 and refEnd 120 it is 21, the bases 100 to 120; with
                            // rp past the end it is 0.
                            int64_t avail = std::max<int64_t>(0, std::min<int64_t>(len, refEnd - rp));
                            // Turns the 0-based position into an index: with ref_start 100 and rp
                            // 104 it points to the sixth held base, number 105.
                            const char* refAt = e->ref + (rp - (e->ref_start - 1));
                            // Where the reference is there, bases equal to it need nothing: only
                            // the differing ones are looked at.
                            const int covered = (int)std::min<int64_t>(avail, std::min(len, r.len - q));
                            int k = 0;
                            while (k < covered) {
                                k += (int)first_difference(bases + q + k, refAt + k, (size_t)(covered - k));
                                if (k >= covered) break;
                                char qb = bases[q + k];
                                if (bam_seqi(seq, q + k) != 0) {  // not '=', the reference base
                                    char rb = refAt[k];
                                    // A substitution code covers the plain bases, and N against a
                                    // plain reference base. Other letters, such as ambiguity
                                    // codes, are stored as themselves together with their quality.
                                    if (isACGT(qb) || (qb == 'N' && isACGT(rb))) {
                                        int code = substCode(rb, qb);
                                        addFeature(s, r, q + k + 1, 'X', code, 0);
                                        cram_stats_add(&ST(e, ID_BS), code);
                                    } else {
                                        addBase(s, r, q + k, qb, qual[q + k]);
                                    }
                                }
                                k++;
                            }
                            // Beyond the reference every base is stored.
                            for (k = std::max(k, 0); k < len && q + k < r.len; k++)
                                if (bam_seqi(seq, q + k) != 0) addBase(s, r, q + k, bases[q + k], qual[q + k]);
                            q += len;
                        } else if (hasBases) {
                            // Without a reference, version 3 describes the whole stretch with one
                            // feature that holds an offset into the slice's bases, so those must
                            // stay in place until encodeSlice has read them. Older versions get
                            // one feature per base.
                            if (v3) {
                                addFeature(s, r, q + 1, 'b', (int32_t)(r.seq_off + q), len);
                            } else {
                                for (int k = 0; k < len && q + k < r.len; k++)
                                    addBase(s, r, q + k, bases[q + k], qual[q + k]);
                            }
                            q += len;
                        } else {
                            q += len;
                        }
                        rp += len;
                        break;
                    }
                    case BAM_CINS: {
                        // A single inserted base travels in the feature itself. Longer insertions
                        // go to the insertion block as text ended by a NUL, which is the stop byte
                        // set in codecsFor.
                        if (hasBases && len == 1 && q < r.len) {
                            addFeature(s, r, q + 1, 'i', bases[q], 0);
                            cram_stats_add(&ST(e, ID_BA), (int8_t)bases[q]);
                        } else {
                            int32_t off = (int32_t)s->ins.data.size();
                            if (hasBases) {
                                int n = std::max(0, std::min(len, r.len - q));
                                cramblk_append(&s->ins, bases + q, (size_t)n);
                                // If the CIGAR claims more bases than the read has, N fills the
                                // rest, so the stored text matches the operation's length.
                                for (int k = n; k < len; k++) cramblk_append(&s->ins, "N", 1);
                            } else {
                                for (int k = 0; k < len; k++) cramblk_append(&s->ins, "N", 1);
                            }
                            cramblk_append(&s->ins, "", 1);
                            addFeature(s, r, q + 1, 'I', len, off);
                        }
                        if (fd->no_ref && hasBases && !(r.cram_flags & CRAM_FLAG_PRESERVE_QUAL_SCORES))
                            for (int k = 0; k < len && q + k < r.len; k++) addQuality(s, r, q + k, qual[q + k]);
                        q += len;
                        break;
                    }
                    // Deletions and skips move along the reference and leave the read position
                    // alone.
                    case BAM_CDEL:
                        addFeature(s, r, q + 1, 'D', len, 0);
                        cram_stats_add(&ST(e, ID_DL), len);
                        rp += len;
                        break;
                    case BAM_CREF_SKIP:
                        addFeature(s, r, q + 1, 'N', len, 0);
                        cram_stats_add(&ST(e, ID_RS), len);
                        rp += len;
                        break;
                    case BAM_CSOFT_CLIP: {
                        cram_block* blk = v3 || fd->major == 2 ? &s->soft : &s->ins;
                        int32_t off = (int32_t)blk->data.size();
                        if (hasBases) {
                            int n = std::max(0, std::min(len, r.len - q));
                            cramblk_append(blk, bases + q, (size_t)n);
                            for (int k = n; k < len; k++) cramblk_append(blk, "N", 1);
                        } else {
                            for (int k = 0; k < len; k++) cramblk_append(blk, "N", 1);
                        }
                        cramblk_append(blk, "", 1);
                        addFeature(s, r, q + 1, 'S', len, off);
                        if (fd->no_ref && !(r.cram_flags & CRAM_FLAG_PRESERVE_QUAL_SCORES))
                            for (int k = 0; k < len; k++)
                                addQuality(s, r, q + k, hasBases && q + k < r.len ? qual[q + k] : 255);
                        q += len;
                        break;
                    }
                    case BAM_CHARD_CLIP:
                        addFeature(s, r, q + 1, 'H', len, 0);
                        cram_stats_add(&ST(e, ID_HC), len);
                        break;
                    case BAM_CPAD:
                        addFeature(s, r, q + 1, 'P', len, 0);
                        cram_stats_add(&ST(e, ID_PD), len);
                        break;
                    default:
                        break;
                }
            }
            // After the walk rp is the 1-based number of the last covered base: a start of 100
            // with 50 matches gives 99 + 50 = 149. When bases are held the end is limited to them,
            // which keeps the slice's range within what can be digested.
            r.aend = fd->no_ref || !e->ref ? rp : std::min<int64_t>(rp, refEnd);
            cram_stats_add(&ST(e, ID_FN), (int32_t)r.nfeat);
        }
        // Qualities.
        if (!hasBases && !(r.flags & BAM_FUNMAP)) {
            // The sequence is absent, so the read length is the one the CIGAR implies.
            r.len = q;
            r.no_seq = true;
            if (v3) {
                // No stored bases: read back as "*".
                r.cram_flags = (r.cram_flags & ~CRAM_FLAG_PRESERVE_QUAL_SCORES) | CRAM_FLAG_NO_SEQ;
            } else if (!fd->warned_noseq.exchange(true)) {
                fprintf(stderr,
                        "Warning: records without sequence cannot be marked in CRAM %d.%d; their bases read back "
                        "from the reference\n",
                        fd->major, fd->minor);
            }
        }
        if (r.cram_flags & CRAM_FLAG_PRESERVE_QUAL_SCORES) {
            if (hasBases) {
                cramblk_append(&s->quals, qual, (size_t)r.len);
            } else if (!(r.flags & BAM_FUNMAP)) {
                // Qualities were promised by the flag but the record has none, so bytes of 0xff
                // stand in for them, one per base.
                std::string ff((size_t)r.len, (char)0xff);
                cramblk_append(&s->quals, ff.data(), ff.size());
            }
        }
        cram_stats_add(&ST(e, ID_RL), r.len);
        // Mates.
        r.mate_ref_id = core.mtid;
        bool detached = true;
        if (core.flag & BAM_FPAIRED) {
            // Secondary alignments have a map of their own, so they are not paired with a primary
            // record of the same name.
            auto& map = s->mates[(core.flag & BAM_FSECONDARY) ? 1 : 0];
            // The records outlive the slice's mate map, so their names serve as keys.
            std::string_view name = qname;
            auto it = map.find(name);
            if (it == map.end()) {
                map.emplace(name, idx);
            } else {
                cram_enc_record& p = s->recs[(size_t)it->second];
                const bam1_t* pb = pending[(size_t)it->second];
                // Both ends are included: mates at 100 to 149 and 200 to 249 span 150. The earlier
                // one must then carry a template length of 150 and the later one -150.
                int64_t lo = std::min(r.apos, p.apos), hi = std::max(r.aend, p.aend), span = hi - lo + 1;
                int sign, psign;
                // The leftmost record gets the positive sign. At equal positions the first read of
                // the pair gets it.
                if (p.apos < r.apos || (p.apos == r.apos && !(core.flag & BAM_FREAD1))) {
                    sign = -1;
                    psign = 1;
                } else {
                    sign = 1;
                    psign = -1;
                }
                int64_t myMpos = core.mpos < 0 ? 0 : (int64_t)core.mpos + 1;
                // The mate fields may be left out only if they can be derived from the other
                // record. So position, strand, mapping state, reference and template length must
                // agree in both directions, or this record stays detached. The last line also
                // limits links to pairs: a third record of the same name finds a partner that is
                // already linked.
                bool ok = core.isize == sign * span && p.apos == myMpos &&
                          !!(core.flag & BAM_FMUNMAP) == !!(p.flags & BAM_FUNMAP) &&
                          !!(core.flag & BAM_FMREVERSE) == !!(p.flags & BAM_FREVERSE) && p.tlen == psign * span &&
                          r.apos == p.mate_pos && !!(pb->core.flag & BAM_FMUNMAP) == !!(p.mate_flags & CRAM_M_UNMAP) &&
                          !!(pb->core.flag & BAM_FMREVERSE) == !!(p.mate_flags & CRAM_M_REVERSE) &&
                          !(core.flag & BAM_FSUPPLEMENTARY) && !(p.flags & BAM_FSUPPLEMENTARY) &&
                          core.mtid == p.ref_id && p.mate_ref_id == core.tid &&
                          (p.cram_flags & CRAM_FLAG_DETACHED) && p.mate_line < 0;
                if (ok) {
                    r.mate_pos = p.apos;
                    r.tlen = core.isize;
                    // The earlier record was counted as detached. Its mate fields will no longer
                    // be written, so their counts are taken back while the old values and flags
                    // are still there; its new flags and distance are counted instead.
                    cram_stats_del(&ST(e, ID_MF), p.mate_flags);
                    cram_stats_del(&ST(e, ID_NP), (int32_t)p.mate_pos);
                    cram_stats_del(&ST(e, ID_TS), (int32_t)p.tlen);
                    cram_stats_del(&ST(e, ID_NS), p.mate_ref_id);
                    cram_stats_add(&ST(e, ID_CF), r.cram_flags);
                    cram_stats_del(&ST(e, ID_CF), p.cram_flags);
                    p.cram_flags = (p.cram_flags & ~CRAM_FLAG_DETACHED) | CRAM_FLAG_MATE_DOWNSTREAM;
                    cram_stats_add(&ST(e, ID_CF), p.cram_flags);
                    // Number of records between the two: mates at indexes 4 and 7 give 2.
                    p.mate_line = idx - it->second - 1;
                    cram_stats_add(&ST(e, ID_NF), p.mate_line);
                    it->second = idx;
                    detached = false;
                }
            }
        }
        // A detached record carries its mate's flags, reference, position and template length
        // itself. A missing mate position is stored as 0, since positions count from 1.
        if (detached) {
            r.mate_flags =
                ((core.flag & BAM_FMUNMAP) ? CRAM_M_UNMAP : 0) | ((core.flag & BAM_FMREVERSE) ? CRAM_M_REVERSE : 0);
            cram_stats_add(&ST(e, ID_MF), r.mate_flags);
            r.mate_pos = core.mpos < 0 ? 0 : (int64_t)core.mpos + 1;
            cram_stats_add(&ST(e, ID_NP), (int32_t)r.mate_pos);
            r.tlen = core.isize;
            cram_stats_add(&ST(e, ID_TS), (int32_t)r.tlen);
            r.cram_flags |= CRAM_FLAG_DETACHED;
            cram_stats_add(&ST(e, ID_CF), r.cram_flags);
            cram_stats_add(&ST(e, ID_NS), core.mtid);
        }
        r.mqual = core.qual;
        cram_stats_add(&ST(e, ID_MQ), r.mqual);
        if (!(r.flags & BAM_FUNMAP)) {
            // Unmapped records are left out, so they do not move the container's bounds; 0 means
            // that no bound is set yet.
            if (e->first_base == 0 || r.apos < e->first_base) e->first_base = r.apos;
            e->last_base = std::max(e->last_base, r.aend);
        }
        return 0;
    }

    std::vector<const bam1_t*> pending;  // records of the slice being built, by index

    // Sizes the slice's record, base, name and quality stores for the records from `first` on, so
    // that filling them never moves them.
    void presizeSlice(cram_enc_slice* s, size_t first) {
        // Takes over vectors that earlier slices have returned, so their memory is used again.
        cram_slice_stores_lend(s->recs, s->feats, s->seqs);
        const size_t last = std::min(e->recs.size(), first + (size_t)e->rps);
        size_t bases = 0, names = 0;
        for (size_t k = first; k < last; k++) {
            // A negative length counts as 0 here, so it cannot make the sum wrap around.
            bases += (size_t)std::max(0, e->recs[k]->core.l_qseq);
            names += e->recs[k]->core.l_qname;
        }
        s->recs.reserve(last - first);
        s->feats.reserve(last - first);
        s->seqs.reserve(bases);
        s->quals.data = cram_buffer_take(bases + 1);
        s->names.data = cram_buffer_take(names + 1);
        pending.reserve(last - first);
    }

    // Releases the bases in use and loads those for the run that starts at record from. Features
    // already made hold no pointers to bases, so earlier records are not affected.
    int switchRef(int from) { return cramctr_ref_range(fd, c, from, 1); }

    // Picks one codec per data series for the whole container. It must run after the last record
    // has been processed, because the codecs are built from the complete counts and are shared by
    // the slices.
    bool codecsFor() {
        auto byStats = [&](int id, cram_codec::Kind kind) {
            int codec = cram_stats_encoding(fd, &e->stats[id]);
            cram_enc_params p;
            p.content_id = id;
            e->codecs[id] = cram_encoder_init(codec, &e->stats[id], kind, p, fd->major);
        };
        for (int id : {ID_BF, ID_CF, ID_RG, ID_MQ, ID_NS, ID_MF, ID_TS, ID_NP, ID_NF, ID_RL, ID_FN, ID_FP, ID_DL, ID_TL,
                       ID_RI, ID_RS, ID_PD, ID_HC})
            byStats(id, cram_codec::kInt);
        for (int id : {ID_FC, ID_BA, ID_BS}) byStats(id, cram_codec::kByte);
        if (e->pos_delta) {
            byStats(ID_AP, cram_codec::kInt);
        } else {
            // Absolute positions get a fixed range from 0 to the largest start in the container
            // instead of a codec built from counts.
            cram_enc_params p;
            p.min = 0;
            p.max = (int32_t)e->max_apos;
            e->codecs[ID_AP] = cram_encoder_init(E_BETA, nullptr, cram_codec::kInt, p, fd->major);
        }
        if (fd->major >= 3) {
            cram_enc_params p;
            p.len_codec = E_EXTERNAL;
            p.len_id = ID_BB_LEN;
            p.val_codec = E_EXTERNAL;
            p.val_id = ID_BB;
            e->codecs[ID_BB] = cram_encoder_init(E_BYTE_ARRAY_LEN, nullptr, cram_codec::kByteArray, p, fd->major);
        }
        for (auto [id, blk] : {std::pair{ID_SC, ID_SC}, {ID_IN, ID_IN}, {ID_RN, ID_RN}}) {
            cram_enc_params p;
            // Names, insertions and soft clips are texts ended by a NUL, as processOneRead stored
            // them.
            p.stop = 0;
            p.content_id = blk;
            e->codecs[id] = cram_encoder_init(E_BYTE_ARRAY_STOP, nullptr, cram_codec::kByteArray, p, fd->major);
        }
        cram_enc_params p;
        p.content_id = ID_QS;
        e->codecs[ID_QS] = cram_encoder_init(E_EXTERNAL, nullptr, cram_codec::kByte, p, fd->major);
        return e->codecs[ID_AP] != nullptr || e->recs.empty();
    }

    int encodeSlice(cram_enc_slice* s, int sliceIdx);
    int run();
};

// Second pass: writes the slice's values through the codecs, compresses the blocks and builds the
// slice header. Slices must come in order, since each takes its first record number from the
// running total. Returns -1 if a value has no codec or does not encode.
int Encoder::encodeSlice(cram_enc_slice* s, int sliceIdx) {
    if (fd->verbose) fprintf(stderr, "Encode slice %d\n", sliceIdx);
    // The embedded reference covers the slice's one reference range; a multi-reference slice
    // (id -2) holds several and embeds none.
    bool covered = e->ref && s->hdr.ref_seq_start - e->ref_start >= 0 &&
                   s->hdr.ref_seq_start + s->hdr.ref_seq_span - 1 <= e->ref_end;
    s->hdr.ref_base_id = fd->embed_ref && s->hdr.ref_seq_id >= 0 && !fd->no_ref && covered ? ID_REF : -1;
    // num_records holds the records of the slices before this one: a container that starts at
    // 20000 with slices of 10000 numbers them 20000 and 30000.
    s->hdr.record_counter = c->record_counter + c->num_records;
    c->num_records += s->hdr.num_records;
    cram_block blocks[ID_COUNT];
    bool present[ID_COUNT] = {};
    blocks[ID_CORE].content_type = CORE;
    present[ID_CORE] = true;
    for (int i = 1; i < ID_COUNT; i++) {
        blocks[i].content_type = EXTERNAL;
        blocks[i].content_id = i;
    }
    if (s->hdr.ref_base_id == ID_REF) {
        present[ID_REF] = true;
        cramblk_append(&blocks[ID_REF], e->ref + (s->hdr.ref_seq_start - e->ref_start), (size_t)s->hdr.ref_seq_span);
    }
    // Points the codecs at their output. Codecs with a block of their own write to the block
    // numbered like the series, and the others share the core block. The blocks are locals of this
    // call, so the pointers have to be set again for the next slice.
    for (int id = ID_BF; id <= ID_QQ; id++) {
        cram_enc_codec* cd = e->codecs[id].get();
        if (!cd) continue;
        if (cd->codec == E_EXTERNAL || cd->codec == E_BYTE_ARRAY_STOP) {
            present[id] = true;
            cd->content_id = id;
            cd->out = &blocks[id];
        } else if (cd->codec == E_BYTE_ARRAY_LEN) {
            for (cram_enc_codec* sub : {cd->len_codec.get(), cd->val_codec.get()}) {
                if (sub->codec == E_EXTERNAL) {
                    present[sub->content_id] = true;
                    sub->out = &blocks[sub->content_id];
                } else {
                    sub->out = &blocks[ID_CORE];
                }
            }
        } else {
            cd->out = &blocks[ID_CORE];
        }
    }
    // Codecs whose data comes from the slice's own blocks.
    for (int id : {ID_RN, ID_QS, ID_IN, ID_SC})
        if (e->codecs[id]) e->codecs[id]->out = &blocks[id];
    // A series without a codec counts as a failure, but only when a record really needs it.
    auto enc = [&](int id, int32_t v) { return e->codecs[id] ? e->codecs[id]->encode_int(v) : -1; };
    int64_t prevStart = s->hdr.ref_seq_start;
    for (auto& r : s->recs) {
        // The order of the writes is part of the format: values in the core block carry no labels,
        // so a reader must ask for them in the same order.
        if (enc(ID_BF, r.flags & 4095) < 0 || enc(ID_CF, r.cram_flags) < 0) return -1;
        if (fd->major >= 2 && s->hdr.ref_seq_id == -2 && enc(ID_RI, r.ref_id) < 0) return -1;
        if (enc(ID_RL, r.len) < 0) return -1;
        if (e->pos_delta) {
            // The first difference is taken from the slice's start, which the header stores.
            if (enc(ID_AP, (int32_t)(r.apos - prevStart)) < 0) return -1;
            prevStart = r.apos;
        } else if (enc(ID_AP, (int32_t)r.apos) < 0) {
            return -1;
        }
        if (enc(ID_RG, r.rg) < 0) return -1;
        if (r.cram_flags & CRAM_FLAG_DETACHED) {
            if (enc(ID_MF, r.mate_flags) < 0 || enc(ID_NS, r.mate_ref_id) < 0 || enc(ID_NP, (int32_t)r.mate_pos) < 0 ||
                enc(ID_TS, (int32_t)r.tlen) < 0)
                return -1;
        } else if (r.cram_flags & CRAM_FLAG_MATE_DOWNSTREAM) {
            if (enc(ID_NF, r.mate_line) < 0) return -1;
        }
        if (enc(ID_TL, r.tag_line) < 0) return -1;
        if (r.flags & BAM_FUNMAP) {
            // The bases of an unmapped read go through the base series, with the length written
            // above telling a reader how many there are.
            if (r.len > 0 &&
                e->codecs[ID_BA]->encode_bytes((const uint8_t*)s->seqs.data() + r.seq_off, r.len) < 0)
                return -1;
        } else {
            if (enc(ID_FN, (int32_t)r.nfeat) < 0) return -1;
            int32_t prev = 0;
            for (uint32_t f = 0; f < r.nfeat; f++) {
                const cram_feature& ft = s->feats[r.feat_start + f];
                // Positions restart from 0 for each read and continue as distances, as addFeature
                // counted them.
                if (enc(ID_FC, (uint8_t)ft.code) < 0 || enc(ID_FP, ft.pos - prev) < 0) return -1;
                prev = ft.pos;
                int rc = 0;
                switch (ft.code) {
                    case 'B': case 'i': rc = enc(ID_BA, ft.a); break;
                    case 'X': rc = enc(ID_BS, ft.a); break;
                    case 'D': rc = enc(ID_DL, ft.a); break;
                    case 'H': rc = enc(ID_HC, ft.a); break;
                    case 'N': rc = enc(ID_RS, ft.a); break;
                    case 'P': rc = enc(ID_PD, ft.a); break;
                    case 'b':
                        rc = e->codecs[ID_BB] ? e->codecs[ID_BB]->encode_bytes((const uint8_t*)s->seqs.data() + ft.a, ft.b)
                                              : -1;
                        break;
                    // Their data already lies in the slice's insertion, soft-clip and quality
                    // stores, so code and position are enough here.
                    case 'I': case 'S': case 'Q': break;
                    default:
                        fprintf(stderr, "unhandled feature code %c\n", ft.code);
                        return -1;
                }
                if (rc < 0) return -1;
            }
            if (enc(ID_MQ, r.mqual) < 0) return -1;
        }
    }
    // The slice's own blocks.
    blocks[ID_RN].data = std::move(s->names.data);
    // The bytes collected in the first pass become the external blocks by a move, without a copy,
    // and the slice's stores are empty afterwards.
    blocks[ID_QS].data = std::move(s->quals.data);
    blocks[ID_IN].data = std::move(s->ins.data);
    blocks[ID_SC].data = std::move(s->soft.data);
    for (int i = ID_AUX; i <= ID_AUX_OSTR; i++) blocks[i].data = std::move(s->aux[i].data);
    // Some blocks were filled without a codec of their own, as the aux blocks are, so having data
    // also makes a block present.
    for (int i = 1; i < ID_COUNT; i++) present[i] = present[i] || !blocks[i].data.empty();
    for (int i = 0; i < ID_COUNT; i++) {
        blocks[i].uncomp_size = blocks[i].comp_size = (int32_t)blocks[i].data.size();
        blocks[i].method = RAW;
    }
    // Compression.
    int L = fd->compression_level;
    int32_t S = CRAM_SET_GZIP | CRAM_SET_GZIP_RLE;
    if (fd->use_rans) S |= CRAM_SET_RANS0 | CRAM_SET_RANS1;
    if (fd->use_bzip2) S |= CRAM_SET_BZIP2;
    if (fd->use_lzma) S |= CRAM_SET_LZMA;
    // The set for the remaining small series: up to level 5 it leaves out plain gzip, bzip2 and
    // lzma and keeps run-length gzip and, if enabled, rANS.
    int32_t S2 = L > 5 ? S : S & ~(CRAM_SET_GZIP | CRAM_SET_BZIP2 | CRAM_SET_LZMA);
    // The calls in the order they would be made one after another; a block compressed by an
    // earlier call is left alone by a later one.
    std::vector<CramBlockCall> calls;
    // Queues a block if it is present. The trial state belongs to the container and the series, so
    // what is learned in one slice carries over to the next.
    auto comp = [&](int id, int32_t set, int level) {
        if (present[id]) calls.push_back({&blocks[id], &e->trials[id], set, level});
    };
    if (L > 0) {
        // The core block is compressed only above level 5 and when it exceeds 500 bytes, and it
        // has no trial state.
        if (L > 5 && blocks[ID_CORE].data.size() > 500) calls.push_back({&blocks[ID_CORE], nullptr, S, 1});
        comp(ID_IN, S, L);
        if (L == 1) {
            comp(ID_QS, S2, 1);
            for (int i = ID_AUX; i <= ID_AUX_OSTR; i++) comp(i, S, 1);
        } else if (L == 2) {
            for (int i : {ID_QS, ID_BA, ID_BB}) comp(i, S, 1);
            for (int i = ID_AUX; i <= ID_AUX_OSTR; i++) comp(i, S, 2);
        } else {
            for (int i : {ID_QS, ID_BA, ID_BB}) comp(i, S, L);
            for (int i = ID_AUX; i <= ID_AUX_OSTR; i++) comp(i, S, L);
        }
        comp(ID_RN, S & ~(CRAM_SET_RANS0 | CRAM_SET_GZIP_RLE), std::min(L, 9));
        comp(ID_NS, S, L);
        // Catches the series not named above. At level 3 the mate flags, for example, are
        // compressed here with the reduced set.
        for (int i = 1; i < ID_COUNT; i++) comp(i, S2, L);
        if (cram_compress_blocks(fd, calls, fd->block_pool) < 0) return -1;
    }
    // Pack: core first, then every non-empty block in id order.
    s->blocks.clear();
    s->blocks.push_back(std::move(blocks[ID_CORE]));
    s->hdr.block_content_ids.clear();
    for (int i = 1; i < ID_COUNT; i++) {
        // Empty blocks are dropped and not listed. The core block stays even when empty and counts
        // in num_blocks, but its id is not listed: a core and three external blocks give 4 blocks
        // and 3 ids.
        if (!present[i] || blocks[i].uncomp_size == 0) continue;
        s->hdr.block_content_ids.push_back(i);
        s->blocks.push_back(std::move(blocks[i]));
    }
    s->hdr.num_blocks = (int32_t)s->blocks.size();
    // The header comes last because it stores the block count and the ids gathered above.
    if (cram_encode_slice_header(fd, s) < 0) return -1;
    s->data_size = 0;
    for (const auto& b : s->blocks) s->data_size += cramblk_size(fd, &b);
    return 0;
}

void putItf8(std::vector<uint8_t>& out, int32_t v) {
    uint8_t buf[5];
    int n = itf8_put(buf, v);
    out.insert(out.end(), buf, buf + n);
}

int itf8Size(int32_t v) {
    uint8_t buf[5];
    return itf8_put(buf, v);
}

// The compression header block: preservation map, data-series encodings, tag encodings.
bool comphdrEncode(cram_fd* fd, cram_container* c) {
    // Each of the three maps is written as its byte size, its number of entries and then the
    // entries. The size includes the bytes of the count: 40 bytes of entries with a one-byte count
    // give 41. So a map is built apart first, and returning false leaves comp_block as it was.
    cram_enc_container* e = c->enc.get();
    std::vector<uint8_t> out;
    // Preservation map.
    std::vector<uint8_t> pm;
    int npm = 0;
    pm.insert(pm.end(), {'R', 'N', 1});
    npm++;
    pm.insert(pm.end(), {'S', 'M', 0x1b, 0x1b, 0x1b, 0x1b, 0x1b});
    npm++;
    pm.push_back('T');
    pm.push_back('D');
    // The dictionary goes in with its NULs, since these separate the lines that the records refer
    // to by number.
    putItf8(pm, (int32_t)e->td.size());
    pm.insert(pm.end(), e->td.begin(), e->td.end());
    npm++;
    pm.insert(pm.end(), {'A', 'P', (uint8_t)(e->pos_delta ? 1 : 0)});
    npm++;
    // Tells a reader that it needs no outside reference, because the bases are embedded or were
    // stored without one.
    if (fd->embed_ref || fd->no_ref) {
        pm.insert(pm.end(), {'R', 'R', 0});
        npm++;
    }
    putItf8(out, (int32_t)pm.size() + itf8Size(npm));
    putItf8(out, npm);
    out.insert(out.end(), pm.begin(), pm.end());
    // Data series.
    static const std::pair<int, const char*> kOrder[] = {
        {ID_BF, "BF"}, {ID_CF, "CF"}, {ID_RL, "RL"}, {ID_AP, "AP"}, {ID_RG, "RG"}, {ID_MF, "MF"}, {ID_NS, "NS"},
        {ID_NP, "NP"}, {ID_TS, "TS"}, {ID_NF, "NF"}, {ID_TC, "TC"}, {ID_TN, "TN"}, {ID_TL, "TL"}, {ID_FN, "FN"},
        {ID_FC, "FC"}, {ID_FP, "FP"}, {ID_BS, "BS"}, {ID_IN, "IN"}, {ID_DL, "DL"}, {ID_BA, "BA"}, {ID_BB, "BB"},
        {ID_MQ, "MQ"}, {ID_RN, "RN"}, {ID_QS, "QS"}, {ID_QQ, "QQ"}, {ID_RI, "RI"}, {ID_SC, "SC"}, {ID_RS, "RS"},
        {ID_PD, "PD"}, {ID_HC, "HC"}, {ID_TM, "TM"}, {ID_TV, "TV"}};
    std::vector<uint8_t> ds;
    int nds = 0;
    for (const auto& [id, key] : kOrder) {
        // A series without a codec is left out and not counted, so the count matches the entries
        // that follow.
        if (!e->codecs[id]) continue;
        if (e->codecs[id]->store(ds, key) < 0) return false;
        nds++;
    }
    putItf8(out, (int32_t)ds.size() + itf8Size(nds));
    putItf8(out, nds);
    out.insert(out.end(), ds.begin(), ds.end());
    // Tag encodings.
    std::vector<uint8_t> tm;
    int ntm = 0;
    // The set is ordered, so the same tags give the same bytes whatever order the records brought
    // them in.
    for (int32_t key : e->tag_keys) {
        char t0 = (char)(key >> 16), t1 = (char)(key >> 8), type = (char)key;
        putItf8(tm, key);
        switch (type) {
            case 'A': case 'c': case 'C':
                tm.insert(tm.end(), {4, 9, 3, 4, 1, 1, 1, 0, 1, 1, 1});
                break;
            case 's': case 'S':
                tm.insert(tm.end(), {4, 9, 3, 4, 1, 2, 1, 0, 1, 1, 1});
                break;
            case 'i': case 'I': case 'f':
                tm.insert(tm.end(), {4, 9, 3, 4, 1, 4, 1, 0, 1, 1, 1});
                break;
            case 'B':
                if ((t0 == 'F' && t1 == 'Z') || (t0 == 'Z' && t1 == 'M'))
                    tm.insert(tm.end(), {4, 6, 1, 1, 6, 1, 1, 6});
                else
                    tm.insert(tm.end(), {4, 6, 1, 1, 1, 1, 1, 1});
                break;
            case 'Z': case 'H':
                // The block must be the one that encodeAux filled, so the same function is asked
                // for it.
                tm.insert(tm.end(), {5, 2, 9, (uint8_t)auxBlock(t0, t1, type)});
                break;
            default:
                fprintf(stderr, "Unsupported SAM aux type '%c'\n", type);
                return false;
        }
        ntm++;
    }
    putItf8(out, (int32_t)tm.size() + itf8Size(ntm));
    putItf8(out, ntm);
    out.insert(out.end(), tm.begin(), tm.end());
    cram_block& b = e->comp_block;
    b = cram_block{};
    b.content_type = COMPRESSION_HEADER;
    b.content_id = 0;
    b.method = RAW;
    b.data = std::move(out);
    b.comp_size = b.uncomp_size = (int32_t)b.data.size();
    if (fd->verbose) fprintf(stderr, "Wrote compression block header in %d bytes\n", b.comp_size);
    return true;
}

// Runs both passes over the container. Records become slices first, then the codecs are chosen,
// the slices encoded and the compression header built; sizes and landmarks follow, as they need
// the finished blocks. On failure -1 is returned with the container partly encoded, so it must not
// be written.
int Encoder::run() {
    if (cramctr_ref_range(fd, c, 0, 0) < 0) return -1;
    int nslices = e->nslices + (e->slice_open ? 1 : 0);
    if (e->slice_open) {
        e->nslices++;
        e->slice_open = false;
    }
    (void)nslices;
    // Records to slices: each takes at most rps records, in order.
    e->slices.clear();
    size_t i = 0;
    int currRef = e->ref_id;
    while (i < e->recs.size()) {
        auto s = std::make_unique<cram_enc_slice>();
        s->names.content_id = ID_RN;
        pending.clear();
        int64_t minStart = INT64_MAX, maxEnd = INT64_MIN;
        s->last_apos = e->multi_ref ? 1 : (int64_t)e->recs[i]->core.pos + 1;
        presizeSlice(s.get(), i);
        // Room for a name per primary record up front instead of rehashing as the slice grows.
        s->mates[0].reserve(std::min(e->recs.size() - i, (size_t)std::max(e->rps, 0)));
        int idx = 0;
        for (; i < e->recs.size() && idx < e->rps; i++, idx++) {
            const bam1_t* b = e->recs[i];
            // In a mixed container the bases must be exchanged before the record is compared with
            // them. Records without a reference leave the current bases in place, so a return to
            // the same reference needs no reload.
            if (e->multi_ref && !fd->no_ref && b->core.tid >= 0 && b->core.tid != currRef) {
                if (switchRef((int)i) < 0) return -1;
                currRef = b->core.tid;
            }
            // Added before the record is processed, so that a later mate can find it by the same
            // index.
            pending.push_back(b);
            if (processOneRead(s.get(), b, idx) < 0) return -1;
            const auto& r = s->recs.back();
            minStart = std::min(minStart, r.apos);
            maxEnd = std::max(maxEnd, r.aend);
        }
        s->hdr.num_records = idx;
        // The map's keys are the names of records freed below.
        s->mates[0].clear();
        s->mates[1].clear();
        if (e->multi_ref) {
            s->hdr.ref_seq_id = -2;
            s->hdr.ref_seq_start = 0;
            s->hdr.ref_seq_span = 0;
        } else {
            // A container that is not mixed holds one reference, because cramctr_put_record starts
            // a new one at a change, so the last record speaks for the whole slice.
            s->hdr.ref_seq_id = e->recs[i - 1]->core.tid;
            if (s->hdr.ref_seq_id < 0) {
                s->hdr.ref_seq_start = 0;
                s->hdr.ref_seq_span = 0;
            } else {
                s->hdr.ref_seq_start = (int32_t)minStart;
                // Both ends count: records from 100 to 249 give a span of 150.
                s->hdr.ref_seq_span = (int32_t)std::max<int64_t>(0, maxEnd - minStart + 1);
            }
        }
        e->slices.push_back(std::move(s));
    }
    pending.clear();
    // The copies go back to the file for its next containers.
    e->recs.insert(e->recs.end(), e->spare.begin(), e->spare.end());
    // The spares have joined recs, so this list has to let go of them, or the destructor would
    // free them twice.
    e->spare.clear();
    fd->record_arrays.give(e->recs);
    // A container whose records name several references is multi-reference.
    {
        // Counts the different reference ids the records really used. Ids outside the direct table
        // are kept in the overflow map and count in the same way.
        int distinct = 0;
        for (int k = 0; k < 1024; k++) distinct += e->stats[ID_RI].freqs[k] > 0;
        for (const auto& kv : e->stats[ID_RI].overflow) distinct += kv.second > 0;
        if (distinct > 1) {
            if (fd->verbose) fprintf(stderr, "Multi-ref container\n");
            e->multi_ref = true;
            for (auto& s : e->slices) {
                s->hdr.ref_seq_id = -2;
                s->hdr.ref_seq_start = 0;
                s->hdr.ref_seq_span = 0;
            }
        }
    }
    // Reference MD5 of each slice.
    for (auto& s : e->slices) {
        // Zeros mean that no digest is stored, which a reader takes as nothing to check. That is
        // the case for unmapped and mixed slices and without a reference.
        memset(s->hdr.md5, 0, 16);
        if (s->hdr.ref_seq_id < 0 || e->multi_ref || fd->no_ref || !e->ref) continue;
        int64_t off = s->hdr.ref_seq_start - e->ref_start;
        // The digest reads the held bases directly, so the slice's range has to lie inside them.
        if (off < 0 || s->hdr.ref_seq_start + s->hdr.ref_seq_span - 1 > e->ref_end) {
            setError(fd, "reference range of a CRAM slice not held");
            return -1;
        }
        CramMd5::digest(e->ref + off, (size_t)s->hdr.ref_seq_span, s->hdr.md5);
    }
    // encodeSlice adds to num_records as it goes, so it must start from 0.
    c->num_records = 0;
    c->num_blocks = 0;
    c->length = 0;
    if (!codecsFor()) return -1;
    for (size_t k = 0; k < e->slices.size(); k++)
        if (encodeSlice(e->slices[k].get(), (int)k) < 0) return -1;
    if (!comphdrEncode(fd, c)) return -1;
    // Landmarks and sizes.
    c->landmarks.clear();
    // A landmark is a slice's offset in the container data, and the first follows the compression
    // header. A header of 300 bytes and two slices of 1000 give landmarks 300 and 1300 and a
    // length of 2300.
    int64_t pos = cramblk_size(fd, &e->comp_block);
    c->num_blocks = 1;
    for (auto& s : e->slices) {
        c->landmarks.push_back((int32_t)pos);
        pos += s->hdr_size + s->data_size;
        // The extra one is the slice's header block, which num_blocks does not include.
        c->num_blocks += s->hdr.num_blocks + 1;
    }
    c->length = (int32_t)pos;
    if (!e->slices.empty()) {
        const auto& h0 = e->slices[0]->hdr;
        c->ref_seq_id = h0.ref_seq_id;
        c->ref_seq_start = h0.ref_seq_start;
        int64_t endAll = (int64_t)h0.ref_seq_start + h0.ref_seq_span;
        // The ends are taken one past the last base, so the difference is the span from the first
        // slice's start to the furthest end.
        for (auto& s : e->slices) endAll = std::max<int64_t>(endAll, (int64_t)s->hdr.ref_seq_start + s->hdr.ref_seq_span);
        c->ref_seq_span = (int32_t)(endAll - h0.ref_seq_start);
    }
    if (e->multi_ref) {
        c->ref_seq_id = -2;
        c->ref_seq_start = 0;
        c->ref_seq_span = 0;
    }
    c->num_bases = e->num_bases;
    if (e->ref && e->ref_provider) cramref_release(e->ref_provider, e->ref);
    e->ref = nullptr;
    for (auto& s : e->slices) {
        // Only the encoded blocks stay.
        cram_slice_stores_return(s->recs, s->feats, s->seqs);
        s->mates[0].clear();
        s->mates[1].clear();
    }
    // The codecs still point at blocks that were locals of encodeSlice, so they must not outlive
    // this function.
    for (auto& cd : e->codecs) cd.reset();
    e->encoded = true;
    return 0;
}

}  // namespace

// Encodes the container in memory and writes nothing to the file. Exceptions from the libraries
// and stores below end here as an error message and -1, so callers need to check only the result.
int cram_encode_container(cram_fd* fd, cram_container* c) {
    if (!c || !c->enc) return -1;
    if (fd->major == 1) {
        setError(fd, "CRAM 1.0 writing is not supported");
        return -1;
    }
    Encoder enc{fd, c, c->enc.get(), fd->major >= 3, {}};
    try {
        return enc.run();
    } catch (const std::exception& ex) {
        setError(fd, ex.what());
        return -1;
    }
}

// Builds the header block from s->hdr and measures it. It can run again after a field has changed,
// as cramctr_relocate does, because the block is replaced as a whole. The record counter is a
// 64-bit value from version 3 on and a 32-bit one in version 2.
int cram_encode_slice_header(cram_fd* fd, cram_enc_slice* s) {
    std::vector<uint8_t> out;
    const cram_slice_hdr& h = s->hdr;
    putItf8(out, h.ref_seq_id);
    putItf8(out, h.ref_seq_start);
    putItf8(out, h.ref_seq_span);
    putItf8(out, h.num_records);
    if (fd->major >= 3) {
        uint8_t buf[9];
        int n = ltf8_put(buf, h.record_counter);
        out.insert(out.end(), buf, buf + n);
    } else if (fd->major == 2) {
        putItf8(out, (int32_t)h.record_counter);
    }
    putItf8(out, h.num_blocks);
    putItf8(out, (int32_t)h.block_content_ids.size());
    for (int32_t id : h.block_content_ids) putItf8(out, id);
    putItf8(out, h.ref_base_id);
    if (fd->major > 1) out.insert(out.end(), h.md5, h.md5 + 16);
    cram_block& b = s->hdr_block;
    b = cram_block{};
    b.content_type = MAPPED_SLICE;
    b.content_id = 0;
    b.method = RAW;
    b.data = std::move(out);
    b.comp_size = b.uncomp_size = (int32_t)b.data.size();
    s->hdr_size = cramblk_size(fd, &b);
    return 0;
}

// Renumbers a container that is already encoded so that it continues at the file's current record
// count. The counter has a variable length, so a slice header may change size and shift what
// follows. If the first header grows by one byte, the first landmark stays, the second moves by
// one, and the length grows by one.
int cramctr_relocate(cram_fd* fd, cram_container* c) {
    cram_enc_container* e = c->enc.get();
    if (!e) return -1;
    c->record_counter = fd->record_count;
    int64_t change = 0;
    for (size_t i = 0; i < e->slices.size(); i++) {
        cram_enc_slice* s = e->slices[i].get();
        // Uses the change from the slices before this one, so it has to come before this slice's
        // own header is rebuilt.
        c->landmarks[i] += (int32_t)change;
        s->hdr.record_counter = fd->record_count;
        fd->record_count += s->hdr.num_records;
        int64_t old = s->hdr_size;
        if (cram_encode_slice_header(fd, s) < 0) return -1;
        change += s->hdr_size - old;
    }
    c->length += (int32_t)change;
    return 0;
}

// The order is fixed: the slice is closed and the reference loaded before encoding, and nothing is
// written if either step fails. The caller still owns c afterwards.
int cramctr_flush(cram_fd* fd, cram_container* c) {
    if (cramctr_finish_slice(fd, c) < 0 || cram_encode_container(fd, c) < 0) return -1;
    return cramctr_write(fd, c);
}
