// Helpers shared by the BAM tests: temporary files, running the reference tools, and the SAM text
// of a decoded record in the form samtools prints it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_record.h"
#include "support/test_files.h"

namespace bamtest {

inline const std::string kData = MORVATEL_TEST_DATA;
inline const std::string kSampleBam = kData + "/bam/sample.bam";
inline const std::string kRefFa = kData + "/bam/ref.fa";

using testsupport::errorOf;
using testsupport::haveTool;
using testsupport::readFile;
using testsupport::run;
using testsupport::splitLines;
using testsupport::writeFile;

inline std::string tempDir() { return testsupport::sharedTempDir(); }
inline std::string tempPath(const std::string& name) { return tempDir() + "/" + name; }

inline std::vector<std::string> splitTabs(const std::string& s) {
    std::vector<std::string> out;
    size_t p = 0;
    for (;;) {
        size_t t = s.find('\t', p);
        out.push_back(s.substr(p, t == std::string::npos ? std::string::npos : t - p));
        if (t == std::string::npos) break;
        p = t + 1;
    }
    return out;
}

// Samtools' text of one aux field, brought to the form our formatter gives: integers as signed
// 32-bit values, floats with six decimals, arrays as a dash.
inline std::string normaliseSamTag(const std::string& f) {
    if (f.size() < 5) return f;
    char type = f[3];
    std::string v = f.substr(5);
    char buf[256];
    if (type == 'i') {
        snprintf(buf, sizeof(buf), "%s:i:%d", f.substr(0, 2).c_str(), (int)(int32_t)(uint32_t)strtoll(v.c_str(), nullptr, 10));
        return buf;
    }
    if (type == 'f') {
        snprintf(buf, sizeof(buf), "%s:f:%f", f.substr(0, 2).c_str(), (double)strtof(v.c_str(), nullptr));
        return buf;
    }
    if (type == 'B') return f.substr(0, 2) + ":B:-";
    return f;
}

// The SAM line of a record with its tags normalised as above.
inline std::string samLine(const bam1_t* b, const bam1_header_t* h) {
    const bam1_core_t& c = b->core;
    auto ref = [&](int tid) -> std::string { return tid < 0 ? "*" : h->target_name[tid]; };
    std::ostringstream o;
    o << bam_get_qname(b) << '\t' << c.flag << '\t' << ref(c.tid) << '\t' << c.pos + 1 << '\t' << (int)c.qual << '\t';
    if (c.n_cigar == 0) o << '*';
    for (int i = 0; i < c.n_cigar; i++) {
        uint32_t e = bam_cigar_get(bam_get_cigar(b), i);
        o << bam_cigar_oplen(e) << BAM_CIGAR_STR[bam_cigar_op(e)];
    }
    o << '\t' << (c.mtid < 0 ? std::string("*") : c.mtid == c.tid ? std::string("=") : ref(c.mtid));
    o << '\t' << c.mpos + 1 << '\t' << c.isize << '\t';
    std::string s = o.str();
    if (c.l_qseq == 0) {
        s += "*\t*";
    } else {
        std::string seq(c.l_qseq, '?');
        bam_decode_seq(b, seq.data(), false);
        s += seq + "\t";
        const uint8_t* q = bam_get_qual(b);
        if (q[0] == 0xff) s += "*";
        else
            for (int i = 0; i < c.l_qseq; i++) s += (char)(q[i] + 33);
    }
    std::vector<uint8_t*> tags;
    bam_list_tags(b, tags);
    std::vector<char> buf((size_t)b->l_aux + 64);
    for (uint8_t* t : tags) {
        buf[0] = 0;
        bam_format_tag(buf.data(), (int)buf.size(), t);
        s += "\t";
        s += buf.data();
    }
    return s;
}

inline std::string normaliseSamLine(const std::string& line) {
    auto f = splitTabs(line);
    std::string s;
    for (size_t i = 0; i < f.size(); i++) {
        if (i) s += "\t";
        s += i >= 11 ? normaliseSamTag(f[i]) : f[i];
    }
    return s;
}

// Every record of a BAM file, from its start, through our reader.
inline std::vector<std::string> readAllSam(const std::string& path) {
    BAMImpl h(path.c_str());
    h.open("r");
    h.readHeader();
    std::vector<std::string> out;
    bam1_t* rec = nullptr;
    while (h.bam_read1(rec) > 0) out.push_back(samLine(rec, h.getHeader()));
    bam_destroy1(rec);
    return out;
}

// Cigar text ("4M1I2D") in the BAM encoding.
inline std::vector<uint32_t> parseCigar(const std::string& s) {
    std::vector<uint32_t> out;
    uint32_t n = 0;
    for (char c : s) {
        if (c >= '0' && c <= '9') {
            n = n * 10 + (uint32_t)(c - '0');
        } else {
            out.push_back(n << 4 | (uint32_t)(std::strchr(BAM_CIGAR_STR, c) - BAM_CIGAR_STR));
            n = 0;
        }
    }
    return out;
}

// Every record of the sample BAM, with its header.
struct RecordList {
    bam1_header_t* header = nullptr;
    std::unique_ptr<BAMImpl> in;
    std::vector<bam1_t*> recs;
    RecordList() {
        in.reset(new BAMImpl(kSampleBam.c_str()));
        in->open("r");
        in->readHeader();
        header = in->getHeader();
        bam1_t* r = nullptr;
        while (in->bam_read1(r) > 0) {
            recs.push_back(r);
            r = nullptr;
        }
        bam_destroy1(r);
    }
    ~RecordList() {
        for (bam1_t* r : recs) bam_destroy1(r);
    }
    RecordList(const RecordList&) = delete;
    RecordList& operator=(const RecordList&) = delete;
};

}  // namespace bamtest
