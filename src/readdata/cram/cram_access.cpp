#include "readdata/cram/cram_access.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_stream.h"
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

int optionCode(const char* name) {
    for (const auto& o : kOptions)
        if (!strcmp(o.name, name)) return o.code;
    return -1;
}

}  // namespace

int cramfd_set_option(cram_fd* fd, int opt, const void* value) {
    int v = value ? *(const int*)value : 0;
    switch (opt) {
        case CRAM_OPT_DECODE_MD: fd->decode_md = v; return 0;
        case CRAM_OPT_VERBOSITY: fd->verbose = v; return 0;
        case CRAM_OPT_IGNORE_MD5: fd->ignore_md5 = v; return 0;
        case CRAM_OPT_IGNORE_CRC32: fd->ignore_crc32 = v; return 0;
        case CRAM_OPT_PREFIX: fd->prefix = value ? (const char*)value : ""; return 0;
        case CRAM_OPT_SLICES_PER_CONTAINER:
        case CRAM_OPT_SEQS_PER_SLICE:
        case CRAM_OPT_EMBED_REF:
        case CRAM_OPT_NO_REF:
        case CRAM_OPT_USE_BZIP2:
        case CRAM_OPT_USE_LZMA:
        case CRAM_OPT_USE_RANS:
        case CRAM_OPT_MULTI_SEQ_PER_SLICE:
        case CRAM_OPT_COMPRESSION_LEVEL:
            return 0;  // writing options: kept for the option table, no effect on reading
        default:
            return -1;
    }
}

cram_fd* cramio_open(const char* path, const char* mode) { return cramfd_open(path, mode); }

cram_fd* cramio_dopen(IOHandle* stream, const char* path, const char* mode) {
    return cramfd_attach(stream, path, mode);
}

int cramio_close(cram_fd* fd) { return cramfd_close(fd); }

cram_fd* cramio_dup(cram_fd* fd, const char* path) {
    IOHandle* d = cramio_stream_dup(fd->fp);
    if (!d) return nullptr;
    if (cramio_stream_seek(d, 0, SEEK_SET) < 0) {
        cramio_stream_close(d);
        return nullptr;
    }
    cram_fd* n = cramfd_attach(d, path, "r");
    if (!n) return nullptr;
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

const char* cramio_strerror(cram_fd* fd) {
    if (!fd) return "cram read error";
    int e = fd->err;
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
    if (code < 0 || code == CRAM_OPT_RANGE || code == CRAM_OPT_VERSION || code == CRAM_OPT_PREFIX) return -1;
    return cramfd_set_option(fd, code, &value);
}

int cramio_set_option_text(cram_fd* fd, const char* name, const char* value) {
    int code = optionCode(name);
    if (code != CRAM_OPT_PREFIX) return -1;
    return cramfd_set_option(fd, code, value);
}

int cramio_seek_in_slice(cram_fd* fd, int refid, int64_t start) { return cramfd_rewind_in_slice(fd, refid, start + 1); }

void cramio_set_range(cram_fd* fd, int refid, int64_t start, int64_t end) {
    fd->range.refid = refid == -1 ? -2 : refid;
    fd->range.start = start + 1;
    fd->range.end = end;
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
    return cram_index_query(index, size, refid, pos + 1, nullptr);
}

int cramio_seek_to_entry(cram_fd* fd, cram_index_node* node, int byLandmark) {
    return cram_seek_to_slice(fd, node->offset, node->slice, byLandmark);
}

int cramio_seek_to_slice(cram_fd* fd, int64_t containerOffset, int slice, int byLandmark) {
    return cram_seek_to_slice(fd, containerOffset, slice, byLandmark);
}

int64_t cramio_tell(cram_fd* fd) { return cramio_stream_tell(fd->fp); }

cramhdr* cramio_get_header(cram_fd* fd) { return fd->header; }

cramhdr* cramio_read_header(cram_fd* fd) { return cramfd_read_header(fd); }

void cramio_header_free(cramhdr* h) { cramhdr_release(h); }

bam1_header_t* cramio_header_to_bam(const cramhdr* h) {
    auto* b = (bam1_header_t*)calloc(1, sizeof(bam1_header_t));
    b->l_text = (uint32_t)h->text.size();
    b->text = (char*)malloc(h->text.size() + 1);
    memcpy(b->text, h->text.c_str(), h->text.size() + 1);
    b->n_targets = (int32_t)h->sq.size();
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

int cramio_read_record(cram_fd* fd, bam1_t** rec) { return cram_get_bam_record(fd, rec); }
