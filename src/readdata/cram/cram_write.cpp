// Writing CRAM files: blocks, container headers, whole and slices-only containers, containers
// copied from another stream, the end-of-file container, and the file definition with the SAM
// header container (after the M5 step).
#include "readdata/cram/cram_write.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "base/crc32.h"
#include "readdata/cram/cram_buffers.h"
#include "readdata/cram/cram_compress.h"
#include "readdata/cram/cram_enc_container.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_md5.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/cram/cram_stream.h"
#include "readdata/cram/cramhdr.h"
#include "readdata/reference/fa_handle.h"

namespace {

// An empty run succeeds without touching the stream. A short write counts as a failure, and EIO
// stands in when errno is 0, so the recorded error number is nonzero.
bool writeAll(cram_fd* fd, const void* p, size_t n) {
    if (!n) return true;
    if (cramio_stream_write(p, 1, n, fd->fp) != n) {
        cramfd_fail(fd, CRAM_ERR_IO, errno ? errno : EIO);
        return false;
    }
    return true;
}

void putItf8(std::vector<uint8_t>& out, int32_t v) {
    uint8_t buf[5];
    int n = itf8_put(buf, v);
    out.insert(out.end(), buf, buf + n);
}

void putLtf8(std::vector<uint8_t>& out, int64_t v) {
    uint8_t buf[9];
    int n = ltf8_put(buf, v);
    out.insert(out.end(), buf, buf + n);
}

void putU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; i++) out.push_back((uint8_t)(v >> (8 * i)));
}

// A block's head: method, content type, content id, stored and uncompressed sizes.
size_t blockHead(const cram_block* b, uint8_t* out) {
    size_t n = 0;
    // Files do not tell these variants apart: RANS1 (10) is stored as 4 and GZIP_RLE (11) as 1.
    out[n++] = (uint8_t)(b->method == RANS1 ? RANS0 : b->method == GZIP_RLE ? GZIP : b->method);
    out[n++] = (uint8_t)b->content_type;
    n += (size_t)itf8_put(out + n, b->content_id);
    n += (size_t)itf8_put(out + n, b->method == RAW ? (int32_t)b->data.size() : b->comp_size);
    n += (size_t)itf8_put(out + n, b->uncomp_size);
    return n;
}

std::vector<uint8_t> containerHeader(const cram_fd* fd, const cram_container* c) {
    std::vector<uint8_t> out;
    putU32(out, (uint32_t)c->length);
    putItf8(out, c->ref_seq_id);
    putItf8(out, c->ref_seq_start);
    putItf8(out, c->ref_seq_span);
    putItf8(out, c->num_records);
    if (fd->major >= 3)
        putLtf8(out, c->record_counter);
    else
        putItf8(out, (int32_t)c->record_counter);
    putLtf8(out, c->num_bases);
    putItf8(out, c->num_blocks);
    putItf8(out, (int32_t)c->landmarks.size());
    for (int32_t l : c->landmarks) putItf8(out, l);
    // Must come last, as it covers every byte put in out so far, the length included.
    if (fd->major >= 3) putU32(out, crc32Update(0, out.data(), out.size()));
    return out;
}

int writeContainerHeader(cram_fd* fd, cram_container* c) {
    auto h = containerHeader(fd, c);
    return writeAll(fd, h.data(), h.size()) ? 0 : -1;
}

int flushStream(cram_fd* fd) {
    if (cramio_stream_flush(fd->fp) < 0) {
        cramfd_fail(fd, CRAM_ERR_IO, errno ? errno : EIO);
        return -1;
    }
    return 0;
}

}  // namespace

// Must agree byte for byte with what cram_write_block puts out, because the landmarks of the
// header container and the byte counts cramctr_write_from copies rest on it. A RAW block with
// content id 0 and 1500 bytes takes 2 + 1 + 2 + 2 + 1500 = 1507 bytes, plus 4 for the checksum
// from major 3 on.
int64_t cramblk_size(const cram_fd* fd, const cram_block* b) {
    uint8_t buf[5];
    int32_t stored = b->method == RAW ? (int32_t)b->data.size() : b->comp_size;
    return 2 + itf8_put(buf, b->content_id) + itf8_put(buf, stored) + itf8_put(buf, b->uncomp_size) +
           (int64_t)b->data.size() + (fd->major >= 3 ? 4 : 0);
}

int cram_write_block(cram_fd* fd, cram_block* b) {
    // Head, data and checksum written in turn: the data is not copied into one buffer first.
    uint8_t head[2 + 3 * 5];
    size_t n = blockHead(b, head);
    if (!writeAll(fd, head, n) || !writeAll(fd, b->data.data(), b->data.size())) return -1;
    if (fd->major < 3) return 0;
    uint32_t crc = crc32Update(crc32Update(0, head, n), b->data.data(), b->data.size());
    uint8_t tail[4] = {(uint8_t)crc, (uint8_t)(crc >> 8), (uint8_t)(crc >> 16), (uint8_t)(crc >> 24)};
    return writeAll(fd, tail, 4) ? 0 : -1;
}

// Needs an encoded container, else returns -1 before writing. The order is fixed: container
// header, compression header, then each slice's header block followed by its data blocks; the
// length and landmarks in c must already describe it.
int cramctr_write(cram_fd* fd, cram_container* c) {
    cram_enc_container* e = c->enc.get();
    if (!e || !e->encoded) return -1;
    if (writeContainerHeader(fd, c) < 0 || cram_write_block(fd, &e->comp_block) < 0) return -1;
    for (auto& s : e->slices) {
        if (cram_write_block(fd, &s->hdr_block) < 0) return -1;
        for (auto& b : s->blocks)
            if (cram_write_block(fd, &b) < 0) return -1;
    }
    return flushStream(fd);
}

// Puts out just the data blocks, with no container or slice headers, and notes each slice's byte
// count in data_size. cramctr_write_from needs these counts to tell the slices apart in the plain
// run of bytes. The blocks are gone afterwards.
int cramctr_write_slices(cram_fd* fd, cram_container* c) {
    cram_enc_container* e = c->enc.get();
    if (!e || !e->encoded) return -1;
    for (auto& s : e->slices) {
        int64_t size = 0;
        for (auto& b : s->blocks) {
            if (cram_write_block(fd, &b) < 0) return -1;
            // Taken before cram_buffer_give, since the size is read from b.data.
            size += cramblk_size(fd, &b);
            cram_buffer_give(b.data);
        }
        s->data_size = size;
        s->blocks.clear();
        s->blocks.shrink_to_fit();
    }
    e->slices_only = true;
    return flushStream(fd);
}

// Second half of the route begun by cramctr_write_slices: puts the headers in front of data copied
// from src. src must stand at this container's first slice, with the slices in the same order, as
// nothing here seeks.
int cramctr_write_from(cram_fd* fd, cram_container* c, IOHandle* src) {
    cram_enc_container* e = c->enc.get();
    if (!e || !e->encoded) return -1;
    if (writeContainerHeader(fd, c) < 0 || cram_write_block(fd, &e->comp_block) < 0) return -1;
    std::vector<uint8_t> buf(16384);
    for (auto& s : e->slices) {
        if (cram_write_block(fd, &s->hdr_block) < 0) return -1;
        int64_t left = s->data_size;
        while (left > 0) {
            size_t want = (size_t)std::min<int64_t>(left, (int64_t)buf.size());
            size_t got = cramio_stream_read(buf.data(), 1, want, src);
            // The end of src before data_size bytes have come is a failure too: the rest of the
            // slice would be absent from the container.
            if (got == 0) {
                cramfd_fail(fd, CRAM_ERR_IO, errno ? errno : EIO);
                return -1;
            }
            if (!writeAll(fd, buf.data(), got)) return -1;
            left -= (int64_t)got;
        }
    }
    return flushStream(fd);
}

// Both tables are complete containers written as they stand, without containerHeader or
// cram_write_block; fd->major picks the one that fits the file's version.
int cramfd_write_eof(cram_fd* fd) {
    static const uint8_t kEof3[38] = {0x0f, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xe0, 0x45, 0x4f, 0x46,
                                      0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0xbd, 0xd9, 0x4f, 0x00, 0x01, 0x00,
                                      0x06, 0x06, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0xee, 0x63, 0x01, 0x4b};
    static const uint8_t kEof2[30] = {0x0b, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xe0,
                                      0x45, 0x4f, 0x46, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                                      0x01, 0x00, 0x06, 0x06, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00};
    bool ok = fd->major >= 3 ? writeAll(fd, kEof3, sizeof kEof3) : writeAll(fd, kEof2, sizeof kEof2);
    return ok && flushStream(fd) == 0 ? 0 : -1;
}

namespace {

// One @SQ line's digest, computed through a FASTA handle of its own thread.
struct M5Job {
    int ref = 0;
    int status = 0;  // 0 not computed, 1 done, -1 failed
    std::string m5;
    std::string error;
};

// Digests the sequence in windows, so the buffer stays bounded for a long contig: 10000000 bases
// are read as 4194304, 4194304 and 1611392. A window that comes back short fails the job, as does
// a null fa unless the sequence is empty.
void computeM5(FAHandle* fa, const cramhdr* h, M5Job& job) {
    const auto& sq = h->sq[(size_t)job.ref];
    constexpr int64_t kWindow = 4194304;
    CramMd5 md5;
    std::string buf;
    for (int64_t s = 0; s < sq.len; s += kWindow) {
        int64_t e = std::min(s + kWindow, sq.len);
        buf.resize((size_t)(e - s));
        int got = fa ? fa->fetch(sq.name.c_str(), s, e, buf.data()) : -1;
        if (got != e - s) {
            job.status = -1;
            job.error = "cannot compute the M5 of @SQ " + sq.name + ": contig '" + sq.name +
                        "' of length " + std::to_string(sq.len) + " not found whole in the reference";
            return;
        }
        md5.update(buf.data(), buf.size());
    }
    uint8_t d[16];
    md5.final(d);
    job.m5 = CramMd5::hex(d);
    job.status = 1;
}

// The value of tag key on a header line, or npos.
size_t findTag(const std::string& line, const char* key) {
    // p ends up at the key's first letter, not at the value: in "@SQ\tSN:1\tM5:ab" the key M5 is
    // at 9. Asking for the tab before and the colon after keeps text inside another value from
    // matching.
    size_t p = 0;
    while ((p = line.find('\t', p)) != std::string::npos) {
        p++;
        if (line.compare(p, 2, key) == 0 && p + 2 < line.size() && line[p + 2] == ':') return p;
    }
    return std::string::npos;
}

// A relative path is put behind the working directory; if that fails or the result would exceed
// 4095 bytes, the path itself is used, cut to 4095.
std::string urOf(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path.substr(0, 4095);
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) && strlen(cwd) + 1 + path.size() <= 4095) return std::string(cwd) + "/" + path;
    return path.substr(0, 4095);
}

}  // namespace

// Works on copies of the header lines and assigns h->text only at the end, so a failure leaves the
// header as it was. Missing digests are computed in parallel, then the M5 and UR tags are added in
// one thread.
int cramref_m5_step(cram_fd* fd, cramhdr* h) {
    FAHandle* fa = fd->ref_provider ? fd->ref_provider->handle() : nullptr;
    size_t n = h->sq.size();
    std::vector<M5Job> jobs(n);
    // Lines that already carry an M5 keep it.
    std::vector<std::string> lines;
    {
        size_t p = 0;
        const std::string& t = h->text;
        while (p < t.size()) {
            size_t e = t.find('\n', p);
            if (e == std::string::npos) e = t.size();
            lines.push_back(t.substr(p, e - p));
            p = e + 1;
        }
    }
    // Pairs the k-th @SQ line with h->sq[k], which holds only if both are in the same order. A
    // sequence without a line keeps -1 and makes the step fail below.
    std::vector<int> sqLine(n, -1);
    for (size_t i = 0, k = 0; i < lines.size() && k < n; i++)
        if (lines[i].compare(0, 4, "@SQ\t") == 0) sqLine[k++] = (int)i;
    int64_t total = 0;
    for (size_t i = 0; i < n; i++) {
        jobs[i].ref = (int)i;
        if (sqLine[i] >= 0 && findTag(lines[(size_t)sqLine[i]], "M5") != std::string::npos) jobs[i].status = 1;
        total += h->sq[i].len;
    }
    // Up to 16 groups of consecutive references of about equal length, one thread each.
    constexpr int kGroups = 16;
    // At least 1, so when all lengths are 0 the sequences gather in one group instead of each
    // closing its own.
    int64_t limit = std::max<int64_t>(1, total / kGroups);
    std::vector<std::pair<size_t, size_t>> groups;
    size_t from = 0;
    int64_t sum = 0;
    for (size_t i = 0; i < n && (int)groups.size() < kGroups; i++) {
        sum += h->sq[i].len;
        if (sum >= limit) {
            groups.emplace_back(from, i + 1);
            from = i + 1;
            sum = 0;
        }
    }
    if ((int)groups.size() < kGroups && from < n) groups.emplace_back(from, n);
    std::vector<std::thread> threads;
    // If a thread cannot be started, the groups left keep status 0 and are done after the join.
    // Threads already running must still be joined, as destroying a joinable std::thread ends the
    // program.
    try {
        for (auto [a, b] : groups) {
            // a and b are copied because they change while the thread runs. The jobs need no lock,
            // as the groups don't overlap and each job is written by one thread.
            threads.emplace_back([&, a = a, b = b] {
                std::unique_ptr<FAHandle> own;
                try {
                    if (fa) own = std::make_unique<FAHandle>(*fa);
                } catch (const std::exception&) {
                }
                for (size_t j = a; j < b; j++)
                    if (jobs[j].status == 0) computeM5(own.get(), h, jobs[j]);
            });
        }
    } catch (const std::exception&) {
    }
    for (auto& t : threads) t.join();
    // Picks up what sixteen groups leave over: with 175 sequences of length 1 the limit is 10, the
    // groups cover 160 and the last 15 are computed here. Failures are reported in header order,
    // not in order of time.
    for (size_t i = 0; i < n; i++) {
        M5Job& j = jobs[i];
        if (j.status == 0) computeM5(fa, h, j);  // left out of every group
        if (j.status < 0) {
            fprintf(stderr, "Error: %s\n", j.error.c_str());
            std::lock_guard<std::mutex> g(fd->msg_lock);
            fd->last_error = j.error;
            return -1;
        }
    }
    // Complete the @SQ lines: M5 where missing, UR set to the reference's location.
    std::string ur = fa ? urOf(fa->getPath()) : std::string();
    for (size_t i = 0; i < n; i++) {
        if (sqLine[i] < 0) return -1;
        std::string& line = lines[(size_t)sqLine[i]];
        // Removed first, or the new tags would land behind the carriage return.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (findTag(line, "M5") == std::string::npos) line += "\tM5:" + jobs[i].m5;
        if (!ur.empty()) {
            size_t p = findTag(line, "UR");
            if (p != std::string::npos) {
                size_t e = line.find('\t', p);
                line.replace(p, e == std::string::npos ? std::string::npos : e - p, "UR:" + ur);
            } else {
                line += "\tUR:" + ur;
            }
        }
    }
    std::string text;
    for (const auto& l : lines) {
        if (l.empty()) continue;
        text += l;
        text += '\n';
    }
    h->text = text;
    return 0;
}

// fd takes h over at once and owns it even when a later step returns -1, so the caller must not
// release it then. Passing the header fd already holds is allowed and skips the release.
int cramfd_write_header(cram_fd* fd, cramhdr* h) {
    if (h != fd->header) {
        cramhdr_release(fd->header);
        fd->header = h;
    }
    if (!h) return -1;
    fd->rg_index.clear();
    for (size_t i = 0; i < h->rg.size(); i++) fd->rg_index[h->rg[i]] = (int)i;
    if (fd->major == 1) {
        fprintf(stderr, "Error: CRAM 1.0 writing is not supported\n");
        std::lock_guard<std::mutex> g(fd->msg_lock);
        fd->last_error = "CRAM 1.0 writing is not supported";
        return -1;
    }
    uint8_t def[26] = {'C', 'R', 'A', 'M', (uint8_t)fd->major, (uint8_t)fd->minor};
    memcpy(def + 6, fd->file_id, 20);
    // A header without @SQ lines is written as it is, reference or not (samtools writes it too): a
    // file of unmapped reads is valid CRAM, and such a header has nothing to digest.
    if (!fd->no_ref && !h->sq.empty() && cramref_m5_step(fd, h) < 0) return -1;
    // The first byte goes out only here, after the M5 step, so that a failure there leaves the
    // stream untouched and the text length below is final.
    if (!writeAll(fd, def, sizeof def)) return -1;
    std::vector<uint8_t> text(4 + h->text.size());
    for (int i = 0; i < 4; i++) text[(size_t)i] = (uint8_t)((uint32_t)h->text.size() >> (8 * i));
    if (!h->text.empty()) memcpy(text.data() + 4, h->text.data(), h->text.size());
    cram_block b;
    b.content_type = FILE_HEADER;
    b.content_id = 0;
    b.method = RAW;
    b.data = std::move(text);
    b.uncomp_size = b.comp_size = (int32_t)b.data.size();
    cram_container c;
    c.ref_seq_id = 0;
    std::vector<cram_block> blocks;
    if (fd->major >= 3) {
        if (fd->compression_level > 0 && cramblk_compress(fd, &b, nullptr, CRAM_SET_GZIP, fd->compression_level) < 0)
            return -1;
        int64_t s1 = cramblk_size(fd, &b);
        cram_block pad;
        pad.content_type = FILE_HEADER;
        pad.content_id = 0;
        pad.method = RAW;
        // An s1 of 3000 gives 1500 zero bytes, whose block takes 1511 bytes; the landmarks are
        // then 0 and 3000 and the length 4511. From an s1 of 20000 on the padding stays at 10000.
        pad.data.assign((size_t)std::min<int64_t>(s1 / 2, 10000), 0);
        pad.uncomp_size = pad.comp_size = (int32_t)pad.data.size();
        c.landmarks = {0, (int32_t)s1};
        c.length = (int32_t)(s1 + cramblk_size(fd, &pad));
        blocks.push_back(std::move(b));
        blocks.push_back(std::move(pad));
    } else {
        // Here the padding lies inside the header block itself. The length prefix was set before,
        // so it still counts the text alone and tells where the zeros begin.
        b.data.insert(b.data.end(), 10000, 0);
        b.uncomp_size = b.comp_size = (int32_t)b.data.size();
        c.landmarks = {0};
        c.length = (int32_t)cramblk_size(fd, &b);
        blocks.push_back(std::move(b));
    }
    c.num_blocks = (int32_t)blocks.size();
    auto hdr = containerHeader(fd, &c);
    if (!writeAll(fd, hdr.data(), hdr.size())) return -1;
    for (auto& blk : blocks)
        if (cram_write_block(fd, &blk) < 0) return -1;
    if (flushStream(fd) < 0) return -1;
    fd->header_written = true;
    return 0;
}
