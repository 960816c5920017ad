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

// Floats in the form both sides are brought to: samtools prints at most six significant digits.
inline std::string floatText(double v) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%g", v);
    return buf;
}

// Samtools' text of one aux field, with its floats (single and in arrays) in floatText form; all
// else, integers of every width and array contents included, stays as samtools printed it.
inline std::string normaliseSamTag(const std::string& f) {
    if (f.size() < 5) return f;
    const char type = f[3];
    const std::string v = f.substr(5);
    if (type == 'f') return f.substr(0, 5) + floatText(strtof(v.c_str(), nullptr));
    if (type == 'B' && !v.empty() && v[0] == 'f') {
        std::string out = f.substr(0, 6);
        size_t p = 1;
        while (p < v.size() && v[p] == ',') {
            size_t q = v.find(',', p + 1);
            out += "," + floatText(strtof(v.substr(p + 1, q == std::string::npos ? q : q - p - 1).c_str(), nullptr));
            p = q == std::string::npos ? v.size() : q;
        }
        return out;
    }
    return f;
}

// One aux field in SAM text, formatted here from the record's raw bytes (little-endian values as
// BAM stores them), so that the comparison checks the bytes our reader produced, not a formatter.
// `end` bounds the field; returns "" when the field does not fit.
inline std::string auxText(const uint8_t* t, const uint8_t* end) {
    auto le = [](const uint8_t* p, int n) {
        uint64_t v = 0;
        for (int i = n - 1; i >= 0; i--) v = v << 8 | p[i];
        return v;
    };
    auto value = [&](char type, const uint8_t* p) -> std::string {
        switch (type) {
            case 'c': return std::to_string((int8_t)p[0]);
            case 'C': return std::to_string(p[0]);
            case 's': return std::to_string((int16_t)le(p, 2));
            case 'S': return std::to_string((uint16_t)le(p, 2));
            case 'i': return std::to_string((int32_t)le(p, 4));
            case 'I': return std::to_string((uint32_t)le(p, 4));
            case 'f': {
                uint32_t bits = (uint32_t)le(p, 4);
                float x;
                memcpy(&x, &bits, 4);
                return floatText(x);
            }
        }
        return "?";
    };
    auto width = [](char type) {
        switch (type) {
            case 'c': case 'C': case 'A': return 1;
            case 's': case 'S': return 2;
            case 'i': case 'I': case 'f': return 4;
        }
        return 0;
    };
    if (end - t < 3) return "";
    const std::string tag((const char*)t, 2);
    const char type = (char)t[2];
    const uint8_t* p = t + 3;
    switch (type) {
        case 'A': return p < end ? tag + ":A:" + std::string(1, (char)p[0]) : "";
        case 'Z': case 'H': {
            const uint8_t* z = (const uint8_t*)memchr(p, 0, (size_t)(end - p));
            return z ? tag + ":" + type + ":" + std::string((const char*)p, (size_t)(z - p)) : "";
        }
        case 'B': {
            if (end - p < 5) return "";
            const char sub = (char)p[0];
            const uint32_t n = (uint32_t)le(p + 1, 4);
            const int w = width(sub);
            if (w == 0 || (uint64_t)(end - p - 5) < (uint64_t)n * w) return "";
            std::string out = tag + ":B:" + sub;
            for (uint32_t k = 0; k < n; k++) out += "," + value(sub, p + 5 + (size_t)k * w);
            return out;
        }
        default: {
            const int w = width(type);
            if (w == 0 || end - p < w) return "";
            return tag + (type == 'f' ? ":f:" : ":i:") + value(type, p);
        }
    }
}

// The SAM line of a record, its tags formatted from their raw bytes as above.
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
    const uint8_t* end = b->data + b->data_len;
    for (uint8_t* t : tags) {
        s += "\t";
        s += auxText(t, end);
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
