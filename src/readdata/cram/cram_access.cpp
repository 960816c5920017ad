/*
 * Gives callers a flat set of functions over one cram_fd, translating on the way: option names
 * into codes, 0-based positions into the codec's 1-based ones, and CRAM headers into BAM headers
 * and back. A writer sets its options, then the header, then puts records, and cramio_close
 * flushes what is pending. Alternatively a container is fetched, detached from the fd, encoded and
 * written on its own; the learned compression choices are carried between such containers through
 * the fd.
 */
#include "readdata/cram/cram_access.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_stream.h"
#include "readdata/cram/cram_write.h"
#include "readdata/cram/cramhdr.h"

namespace {

struct OptionName {
    const char* name;
    int code;
};
const OptionName kOptions[] = {
    {"verbose", CRAM_OPT_VERBOSITY},       {"decode_md", CRAM_OPT_DECODE_MD},
    {"ignore_md5", CRAM_OPT_IGNORE_MD5},   {"reads_per_slice", CRAM_OPT_SEQS_PER_SLICE},
    {"slices_per_container", CRAM_OPT_SLICES_PER_CONTAINER},
    {"range", CRAM_OPT_RANGE},             {"embed_ref", CRAM_OPT_EMBED_REF},
    {"no_ref", CRAM_OPT_NO_REF},           {"use_bzip2", CRAM_OPT_USE_BZIP2},
    {"use_rans", CRAM_OPT_USE_RANS},       {"use_lzma", CRAM_OPT_USE_LZMA},
    {"multi_ref_per_slice", CRAM_OPT_MULTI_SEQ_PER_SLICE},
    {"version", CRAM_OPT_VERSION},         {"prefix", CRAM_OPT_PREFIX},
    {"ignore_crc32", CRAM_OPT_IGNORE_CRC32}, {"compression_level", CRAM_OPT_COMPRESSION_LEVEL},
};

// Returns -1 for an unknown name, which the integer setter tests for as a negative code.
int optionCode(const char* name) {
    for (const auto& o : kOptions)
        if (!strcmp(o.name, name)) return o.code;
    return -1;
}

}  // namespace

// What value must point at depends on opt. A null value counts as 0 or as an empty string: it
// turns a switch off and sets compression level 0, but is refused for the two per-slice and
// per-container counts, which start at 1, and for the version.
int cramfd_set_option(cram_fd* fd, int opt, const void* value) {
    // Text options (prefix, version) point at a string: only the others hold an int.
    bool text = opt == CRAM_OPT_PREFIX || opt == CRAM_OPT_VERSION;
    int v = value && !text ? *(const int*)value : 0;
    switch (opt) {
        case CRAM_OPT_DECODE_MD: fd->decode_md = v; return 0;
        case CRAM_OPT_VERBOSITY: fd->verbose = v; return 0;
        case CRAM_OPT_IGNORE_MD5: fd->ignore_md5 = v; return 0;
        case CRAM_OPT_IGNORE_CRC32: fd->ignore_crc32 = v; return 0;
        case CRAM_OPT_PREFIX: fd->prefix = value ? (const char*)value : ""; return 0;
        case CRAM_OPT_SLICES_PER_CONTAINER:
            if (v < 1) return -1;
            fd->slices_per_container = v;
            return 0;
        case CRAM_OPT_SEQS_PER_SLICE:
            if (v < 1) return -1;
            fd->seqs_per_slice = v;
            return 0;
        case CRAM_OPT_EMBED_REF: fd->embed_ref = v; return 0;
        case CRAM_OPT_NO_REF: fd->no_ref = v; return 0;
        case CRAM_OPT_USE_BZIP2: fd->use_bzip2 = v; return 0;
        case CRAM_OPT_USE_LZMA: fd->use_lzma = v; return 0;
        case CRAM_OPT_USE_RANS: fd->use_rans = v; return 0;
        case CRAM_OPT_MULTI_SEQ_PER_SLICE: fd->multi_seq_per_slice = v; return 0;
        case CRAM_OPT_COMPRESSION_LEVEL:
            if (v < 0 || v > 9) return -1;
            fd->compression_level = v;
            return 0;
        case CRAM_OPT_VERSION: {
            const char* text = value ? (const char*)value : "";
            int major = 0, minor = 0;
            // Both numbers must be present: "3" converts only one and is refused, while "3.0"
            // gives major 3 and minor 0.
            if (sscanf(text, "%d.%d", &major, &minor) != 2) {
                fprintf(stderr, "Malformed version string %s\n", text);
                return -1;
            }
            if (!((major == 1 && minor == 0) || (major == 2 && (minor == 0 || minor == 1)) ||
                  (major == 3 && minor == 0))) {
                fprintf(stderr, "Unknown version string; use 1.0, 2.0, 2.1 or 3.0\n");
                return -1;
            }
            if (major == 1) {
                // The compression header of 1.x holds the landmarks before they are known.
                fprintf(stderr, "CRAM 1.0 writing is not supported; use 2.1 or 3.0\n");
                return -1;
            }
            // Writing the header also writes the file definition, so the version can no longer
            // change after it.
            if (fd->header_written) return -1;
            fd->major = major;
            fd->minor = minor;
            // Choosing a version also resets use_rans, on for 3.0 and off for 2.x, so a caller's
            // own "use_rans" setting lasts only if it is made after "version".
            fd->use_rans = major >= 3;
            return 0;
        }
        default:
            return -1;
    }
}

cram_fd* cramio_open(const char* path, const char* mode, std::string* why) { return cramfd_open(path, mode, why); }

cram_fd* cramio_dopen(IOHandle* stream, const char* path, const char* mode, std::string* why) {
    return cramfd_attach(stream, path, mode, why);
}

int cramio_close(cram_fd* fd) {
    if (!fd) return -1;
    int r = 0;
    // A written file ends with its pending container and the end-of-file container.
    if (fd->mode == 'w' && fd->header_written) {
        // There may be no current container, for instance after cramio_clear_container detached
        // it; then only the end-of-file container is written.
        if (fd->ctr && cramctr_flush(fd, fd->ctr.get()) < 0) r = -1;
        // Left out after a failed flush, so that an incomplete file does not get the mark of a
        // complete one.
        if (r == 0 && cramfd_write_eof(fd) < 0) r = -1;
    }
    // The close runs even when writing failed, and either failure gives -1.
    return cramfd_close(fd) < 0 ? -1 : r;
}

cram_fd* cramio_dup(cram_fd* fd, const char* path) {
    IOHandle* d = cramio_stream_dup(fd->fp);
    if (!d) return nullptr;
    if (cramio_stream_seek(d, 0, SEEK_SET) < 0) {
        cramio_stream_close(d);
        return nullptr;
    }
    cram_fd* n = cramfd_attach(d, path, "r");
    if (!n) return nullptr;
    // The index is shared by pointer, not copied: it must outlive its use by both readers and be
    // freed once. The range, reference provider and read pool are not handed over here.
    n->index = fd->index;
    n->index_sz = fd->index_sz;
    n->decode_md = fd->decode_md;
    n->verbose = fd->verbose;
    n->ignore_md5 = fd->ignore_md5;
    n->ignore_crc32 = fd->ignore_crc32;
    n->parent = fd;
    return n;
}

int cramio_get_flags(cram_fd* fd) { return fd ? fd->err : 0; }

// The most specific text wins: a stored message, then the error bits in the order tested, then the
// saved errno, then a general text by mode. With both CRAM_ERR_IO and CRAM_ERR_FORMAT set, the I/O
// text is returned.
const char* cramio_strerror(cram_fd* fd) {
    if (!fd) return "cram read error";
    int e = fd->err;
    {
        std::lock_guard<std::mutex> g(fd->msg_lock);
        if (!fd->last_error.empty()) return fd->last_error.c_str();
    }
    if (e & CRAM_ERR_IO) return fd->stored_errno ? strerror(fd->stored_errno) : "corrupted or truncated file";
    if (e & CRAM_ERR_HEADER) return "corrupted or invalid header";
    if (e & CRAM_ERR_LIB) return "lib error";
    if (e & CRAM_ERR_MEMORY) return "out of memory";
    if (e & CRAM_ERR_USAGE) return "usage error";
    if (e & CRAM_ERR_FORMAT) return "cram error";
    if (fd->stored_errno) return strerror(fd->stored_errno);
    return fd->mode == 'r' ? "cram read error" : "cram write error";
}

int cramio_set_option(cram_fd* fd, const char* name, int value) {
    int code = optionCode(name);
    // Text options are refused because &value would be taken for a string pointer. The range needs
    // a reference and two positions, which cramio_set_range takes.
    if (code < 0 || code == CRAM_OPT_RANGE || code == CRAM_OPT_VERSION || code == CRAM_OPT_PREFIX) return -1;
    return cramfd_set_option(fd, code, &value);
}

int cramio_set_option_text(cram_fd* fd, const char* name, const char* value) {
    int code = optionCode(name);
    if (code != CRAM_OPT_PREFIX && code != CRAM_OPT_VERSION) return -1;
    return cramfd_set_option(fd, code, value);
}

int cramio_seek_in_slice(cram_fd* fd, int refid, int64_t start) { return cramfd_rewind_in_slice(fd, refid, start + 1); }

void cramio_set_range(cram_fd* fd, int refid, int64_t start, int64_t end) {
    // A refid of -1 is stored as -2; both are negative, so no seek follows below.
    fd->range.refid = refid == -1 ? -2 : refid;
    // Only the start is shifted: a 0-based range with its end excluded becomes a 1-based range
    // with its end included. Start 99 and end 200 become 100 to 200, the same 101 positions.
    fd->range.start = start + 1;
    fd->range.end = end;
    // Cleared so that a range finished earlier does not end the reading of the new one.
    fd->range_done = false;
    if (fd->range.refid >= 0) (void)cramfd_seek_range(fd);
}

void cramio_set_index(cram_fd* fd, cram_index_node* index, int size) {
    fd->index = index;
    fd->index_sz = size;
}

int cramio_index_load(cram_index_node** index, int* size, const char* path) {
    return cram_index_load(index, size, path);
}

void cramio_index_free(cram_index_node* index, int size) { cram_index_free(index, size); }

cram_index_node* cramio_index_query(cram_index_node* index, int size, int refid, int64_t pos) {
    // The codec's index counts positions from 1, so position 0 is looked up as 1.
    return cram_index_query(index, size, refid, pos + 1, nullptr);
}

int cramio_seek_to_entry(cram_fd* fd, cram_index_node* node, int byLandmark) {
    return cram_seek_to_slice(fd, node->offset, node->slice, byLandmark);
}

int cramio_seek_to_slice(cram_fd* fd, int64_t containerOffset, int slice, int byLandmark) {
    return cram_seek_to_slice(fd, containerOffset, slice, byLandmark);
}

int64_t cramio_tell(cram_fd* fd) { return cramfd_tell(fd); }

void cramio_set_read_pool(cram_fd* fd, thread_coop* pool) { fd->read_pool = pool; }

cramhdr* cramio_get_header(cram_fd* fd) { return fd->header; }

cramhdr* cramio_read_header(cram_fd* fd) { return cramfd_read_header(fd); }

void cramio_header_free(cramhdr* h) { cramhdr_release(h); }

// Text and names are copied, so the result does not depend on h afterwards. l_text leaves out the
// terminating zero, which is stored all the same.
bam1_header_t* cramio_header_to_bam(const cramhdr* h) {
    auto* b = (bam1_header_t*)calloc(1, sizeof(bam1_header_t));
    b->l_text = (uint32_t)h->text.size();
    b->text = (char*)malloc(h->text.size() + 1);
    memcpy(b->text, h->text.c_str(), h->text.size() + 1);
    b->n_targets = (int32_t)h->sq.size();
    // At least one element is requested, so a header without @SQ lines does not ask calloc for
    // zero bytes.
    b->target_name = (char**)calloc(h->sq.size() ? h->sq.size() : 1, sizeof(char*));
    b->target_len = (uint32_t*)calloc(h->sq.size() ? h->sq.size() : 1, sizeof(uint32_t));
    for (size_t i = 0; i < h->sq.size(); i++) {
        b->target_name[i] = strdup(h->sq[i].name.c_str());
        b->target_len[i] = (uint32_t)h->sq[i].len;
    }
    return b;
}

cramhdr* cramio_header_from_bam(const bam1_header_t* h) { return cramhdr_parse(h->text, h->l_text); }

void cramio_set_ref_provider(cram_fd* fd, CramRef* provider) { fd->ref_provider = provider; }

int cramio_read_record(cram_fd* fd, bam1_t** rec, int* readGroupAt) { return cram_get_bam_record(fd, rec, readGroupAt); }

// Writing.
int cramio_write_header(cram_fd* fd, cramhdr* h) { return cramfd_write_header(fd, h); }
int cramio_set_header(cram_fd* fd, cramhdr* h) {
    if (!h) return -1;
    // Setting the header the file already has must not release it, as it is still read below.
    if (h != fd->header) cramhdr_release(fd->header);
    fd->header = h;
    // Rebuilt from scratch, since positions from the previous header would be wrong for the new
    // one. If an entry occurs twice, the later position stays.
    fd->rg_index.clear();
    for (size_t i = 0; i < h->rg.size(); i++) fd->rg_index[h->rg[i]] = (int)i;
    return 0;
}
int cramio_put_record(cram_fd* fd, const bam1_t* rec) { return cramctr_put_record(fd, rec); }
cram_container* cramio_get_container(cram_fd* fd) { return fd->ctr.get(); }
// release() gives up ownership without deleting. Take the pointer with cramio_get_container first;
// afterwards the fd no longer leads to the container.
void cramio_clear_container(cram_fd* fd) { (void)fd->ctr.release(); }
// The count comes from a different place on each side of encoding: nslices before, the slices list
// after. A null container counts as 0.
int cramio_container_nslices(cram_container* c) {
    if (!c || !c->enc) return 0;
    return c->enc->encoded ? (int)c->enc->slices.size() : c->enc->nslices;
}
bool cramio_container_full(cram_container* c) { return c && cramctr_full(c); }
// Likewise switches source at encoding: the collected records before, num_records after.
int64_t cramio_container_records(cram_container* c) {
    if (!c || !c->enc) return 0;
    return c->enc->encoded ? c->num_records : (int64_t)c->enc->recs.size();
}
int cramio_finish_slice(cram_fd* fd, cram_container* c) { return cramctr_finish_slice(fd, c); }
int cramio_encode_container(cram_fd* fd, cram_container* c) { return cram_encode_container(fd, c); }
int cramio_write_container(cram_fd* fd, cram_container* c, int whole) {
    return whole ? cramctr_write(fd, c) : cramctr_write_slices(fd, c);
}
int cramio_write_container_at(cram_fd* fd, cram_container* c, int64_t srcOffset, IOHandle* src) {
    // Relocation comes first because the container must carry its new numbering before it is
    // written. If it fails, src has not been moved.
    if (cramctr_relocate(fd, c) < 0) return -1;
    if (srcOffset >= 0 && cramio_stream_seek(src, srcOffset, SEEK_SET) < 0) return -1;
    return cramctr_write_from(fd, c, src) < 0 ? -1 : 0;
}
void cramio_container_free(cram_container* c) { delete c; }
void cramio_choices_to_container(cram_fd* fd, cram_container* c) {
    // A learned list of another size, such as an empty one, is ignored and the container keeps its
    // own trials; the copy below relies on exactly ID_COUNT entries.
    if (!c || !c->enc || fd->learned.size() != ID_COUNT) return;
    std::copy(fd->learned.begin(), fd->learned.end(), c->enc->trials);
}
int cramio_choices_from_container(cram_fd* fd, cram_container* c) {
    if (!c || !c->enc || c->enc->slices.empty()) return -1;
    const auto& last = c->enc->slices.back();
    // Choices are taken over only from a container with enough data: two slices, or a last slice
    // at least half full. With rps 10000, a single slice of 5000 records passes (10000 >= 10000)
    // and one of 4999 does not (9998).
    bool enough = c->enc->slices.size() >= 2 || 2 * (int64_t)last->hdr.num_records >= c->enc->rps;
    // A container whose ID_QS trials are still running is refused as well, leaving the fd's
    // earlier choices in place.
    if (!enough || c->enc->trials[ID_QS].trials > 0) return -1;
    fd->learned.assign(c->enc->trials, c->enc->trials + ID_COUNT);
    return 0;
}
int cramio_slice_info(cram_fd*, cram_container* c, int i, int* refid, int64_t* start, int64_t* span,
                      int64_t* sliceOffset, int64_t* sliceSize) {
    // The index must be valid in both the slices and the landmarks, as both are read below. On -1
    // the outputs are untouched.
    if (!c || !c->enc || i < 0 || i >= (int)c->enc->slices.size() || i >= (int)c->landmarks.size()) return -1;
    // A slice reaches from its landmark to the next one, and the last slice to the container's
    // length. With landmarks 500 and 1500 and length 3000, the sizes are 1000 and 1500. The start
    // is turned back from 1-based to 0-based.
    const cram_slice_hdr& h = c->enc->slices[(size_t)i]->hdr;
    *refid = h.ref_seq_id;
    *start = (int64_t)h.ref_seq_start - 1;
    *span = h.ref_seq_span;
    *sliceOffset = c->landmarks[(size_t)i];
    *sliceSize = (i + 1 < (int)c->landmarks.size() ? c->landmarks[(size_t)i + 1] : c->length) - c->landmarks[(size_t)i];
    return 0;
}
