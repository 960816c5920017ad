// Helpers of the alignment-writer tests: the sample's records in memory, parts cut from them, and
// comparisons through samtools.
#pragma once

#include <dirent.h>

#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "readdata/bam/bam_test_util.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_record.h"
#include "readdata/bam/bam_writer.h"

namespace bamwritertest {

using namespace bamtest;

// Every record of the sample, with its header.
struct SampleRecords : RecordList {
    // Index ranges [from, to) of recs: chrA cut at 30000, chrB, chrC, the reads without coordinate.
    std::vector<std::pair<size_t, size_t>> parts() const {
        std::vector<size_t> cuts = {0};
        for (size_t i = 1; i < recs.size(); i++) {
            const auto &p = recs[i - 1]->core, &c = recs[i]->core;
            if (c.tid != p.tid || (c.tid == 0 && p.pos < 30000 && c.pos >= 30000)) cuts.push_back(i);
        }
        cuts.push_back(recs.size());
        std::vector<std::pair<size_t, size_t>> out;
        for (size_t k = 0; k + 1 < cuts.size(); k++) out.push_back({cuts[k], cuts[k + 1]});
        return out;
    }
};

inline const SampleRecords& sample() {
    static SampleRecords s;
    return s;
}

// The file of a part, made empty and registered as Algo::tempfile makes one: the part writer
// only opens it, never creates it.
inline const std::string& createPartFile(const std::string& path) {
    writeFile(path, "");
    TempFiles::add(path);
    return path;
}

// A fresh empty directory under the test directory.
inline std::string freshDir(const std::string& name) {
    std::string d = tempPath(name);
    run("rm -rf '" + d + "' && mkdir -p '" + d + "'");
    return d;
}

inline std::set<std::string> listDir(const std::string& dir) {
    std::set<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

inline std::string viewAll(const std::string& bam) { return run("samtools view " + bam + " 2>&1"); }
inline std::string idxstatsOf(const std::string& bam) { return run("samtools idxstats " + bam + " 2>&1"); }

// `samtools view -c` for random regions of the sample's contigs, through the file's own index.
inline std::vector<long> regionCountsOf(const std::string& bam, int n = 40) {
    std::mt19937 rng(17);
    const char* names[] = {"chrA", "chrB", "chrC"};
    const int lens[] = {60000, 40000, 5000};
    std::string regions;
    for (int i = 0; i < n; i++) {
        int t = (int)(rng() % 3);
        int s = 1 + (int)(rng() % lens[t]);
        int e = std::min(lens[t], s + (int)(rng() % 15000));
        regions += std::string(" ") + names[t] + ":" + std::to_string(s) + "-" + std::to_string(e);
    }
    std::vector<long> out;
    for (const std::string& line : splitLines(run("for r in" + regions + "; do samtools view -c " + bam + " $r; done")))
        out.push_back(std::stol(line));
    return out;
}

}  // namespace bamwritertest
