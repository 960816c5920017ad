#include "readdata/cram/cram_index.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "base/err_fmt.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_stream.h"
#include "readdata/cram/cram_structs.h"

namespace {

void freeChildren(cram_index_node* n) {
    for (int i = 0; i < n->nchildren; i++) freeChildren(&n->children[i]);
    free(n->children);
    n->children = nullptr;
    n->nchildren = n->capacity = 0;
}

void topNode(cram_index_node* n, int refid) {
    freeChildren(n);
    n->refid = refid;
    n->start = INT32_MIN;
    n->end = INT32_MAX;
}

}  // namespace

int cram_index_load(cram_index_node** index, int* size, const char* path) {
    if (*index) return 0;
    std::string crai = std::string(path) + ".crai";
    IOHandle* fp = cramio_stream_gzopen(crai.c_str(), "r");
    if (!fp) return -1;
    int n = 1;
    auto* idx = (cram_index_node*)calloc(1, sizeof(cram_index_node));
    topNode(&idx[0], -1);
    std::vector<cram_index_node*> stack{&idx[0]};
    int lastRef = -1;
    char line[4096];
    auto fail = [&]() {
        cram_index_free(idx, n);
        cramio_stream_close(fp);
        return -1;
    };
    while (cramio_stream_gets(line, sizeof line, fp)) {
        int refid, start, span, slice, len;
        long offset;
        if (sscanf(line, "%d%d%d%ld%d%d", &refid, &start, &span, &offset, &slice, &len) != 6) continue;
        if (refid < -1) {
            fprintf(stderr, "Malformed index file, refid %d\n", refid);
            return fail();
        }
        if (refid != lastRef || stack.empty()) {
            if (refid + 2 > n) {
                auto* grown = (cram_index_node*)realloc(idx, sizeof(cram_index_node) * (size_t)(refid + 2));
                if (!grown) return fail();
                idx = grown;
                for (int k = n; k < refid + 2; k++) new (&idx[k]) cram_index_node();
                n = refid + 2;
            }
            topNode(&idx[refid + 1], refid);
            stack.assign(1, &idx[refid + 1]);
            lastRef = refid;
        }
        cram_index_node e{};
        e.refid = refid;
        e.start = start;
        e.end = (int)((int64_t)start + span - 1);
        e.offset = offset;
        e.slice = slice;
        e.len = len;
        while (stack.size() > 1 && !(stack.back()->start <= e.start && e.end <= stack.back()->end)) stack.pop_back();
        cram_index_node* parent = stack.back();
        if (parent->nchildren == parent->capacity) {
            int cap = parent->capacity ? parent->capacity * 2 : 16;
            auto* c = (cram_index_node*)realloc(parent->children, sizeof(cram_index_node) * (size_t)cap);
            if (!c) return fail();
            parent->children = c;
            parent->capacity = cap;
        }
        parent->children[parent->nchildren] = e;
        // Children arrays move when they grow, so the stack holds only the newest path.
        stack.push_back(&parent->children[parent->nchildren++]);
    }
    if (cramio_stream_close(fp) != 0) {
        fputs(err_fmt("Failed to read file %s\n", crai.c_str()), stderr);
        cram_index_free(idx, n);
        return -1;
    }
    *index = idx;
    *size = n;
    return 0;
}

void cram_index_free(cram_index_node* index, int size) {
    if (!index) return;
    for (int i = 0; i < size; i++) freeChildren(&index[i]);
    free(index);
}

cram_index_node* cram_index_query(cram_index_node* index, int size, int refid, int64_t pos,
                                  cram_index_node* from) {
    if (!index || refid < -1 || refid + 1 >= size) return nullptr;
    cram_index_node* top = from ? from : &index[refid + 1];
    int n = top->nchildren;
    if (n == 0) return nullptr;
    cram_index_node* e = top->children;
    // Bisect on the reference id first (lists may hold several references; a list of one
    // reference stops at its first probe), then scan forward for the position.
    int i = 0, j = n - 1;
    int k = j >> 1;
    while (k != i) {
        if (refid < e[k].refid) {
            j = k;
        } else if (refid > e[k].refid) {
            i = k;
        } else {
            break;
        }
        k = i + (j - i) / 2;
    }
    // The first entry containing pos, else the last that starts before it, else the first.
    for (; i <= j; i++) {
        if (e[i].refid == refid && e[i].start <= pos && pos <= e[i].end) return &e[i];
        if (e[i].start > pos) return i == 0 ? &e[0] : &e[i - 1];
    }
    return &e[j];
}

int cramfd_seek_range(cram_fd* fd) {
    cram_index_node* e = cram_index_query(fd->index, fd->index_sz, fd->range.refid, fd->range.start, nullptr);
    if (!e) return -1;
    // The container in hand is kept when the range starts in it: the slice seek that follows
    // reuses it, and the slice already decoded, instead of reading and decoding them again.
    if (fd->ctr && fd->ctr->offset == e->offset) {
        fd->eof = false;
        return 0;
    }
    if (cramfd_seek(fd, e->offset, SEEK_SET) < 0) {
        // Streams that cannot seek absolutely may still move forward from where they are.
        int64_t here = cramio_stream_tell(fd->fp);
        if (here < 0 || cramfd_seek(fd, e->offset - here, SEEK_CUR) < 0) return -1;
    }
    if (fd->ctr) {
        cram_drop_current_slice(fd);
        fd->ctr.reset();
    }
    fd->eof = false;
    return 0;
}
