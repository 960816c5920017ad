#pragma once
// Region queries on a bgzipped, indexed file answered by htslib's tabix reader, many regions in
// one process (tabix_answers.py, through pysam): a test that compares our index with tabix's over
// hundreds of regions otherwise starts a shell and a tabix per region and side, which costs more
// than everything else it does. Each region still gets its own answer, compared on its own.
//
//   TabixAnswers ours = tabixAnswers(out, regions), theirs = tabixAnswers(copy, regions);
//   ASSERT_TRUE(ours.ok) << ours.error;
//   for (size_t i = 0; i < regions.size(); ++i) ASSERT_EQ(ours.records[i], theirs.records[i]) << regions[i];

#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace testsupport {

struct TabixAnswers {
    bool ok = false;
    std::vector<std::string> records;  // per region, the lines tabix prints for it
    std::string warnings;              // what htslib said on standard error (a stale index...)
    std::string error;                 // why ok is false
};

inline TabixAnswers tabixAnswers(const std::string& file, const std::vector<std::string>& regions) {
    TabixAnswers a;
    TempDir dir("tabix_answers");
    std::string list;
    for (const std::string& r : regions) list += r + "\n";
    writeFile(dir / "regions.txt", list);
    const std::string script = std::string(MORVATEL_TEST_DATA) + "/../support/tabix_answers.py";
    int status = 0;
    const std::string out = run(python3() + " '" + script + "' '" + file + "' '" + (dir / "regions.txt") + "' 2>'" +
                                    (dir / "err.txt") + "'",
                                &status);
    a.warnings = readFile(dir / "err.txt");
    if (status != 0) {
        a.error = "tabix_answers.py " + file + " ended with status " + std::to_string(status) + ":\n" + a.warnings;
        return a;
    }
    size_t at = 0;
    while (at < out.size()) {
        const size_t eol = out.find('\n', at);
        if (eol == std::string::npos) break;
        const size_t n = std::strtoull(out.c_str() + at, nullptr, 10);
        if (eol + 1 + n > out.size()) break;
        a.records.push_back(out.substr(eol + 1, n));
        at = eol + 1 + n;
    }
    if (a.records.size() != regions.size()) {
        a.error = "tabix_answers.py " + file + " answered " + std::to_string(a.records.size()) + " of " +
                  std::to_string(regions.size()) + " regions";
        return a;
    }
    a.ok = true;
    return a;
}

}  // namespace testsupport
