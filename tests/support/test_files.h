#pragma once
// File and process helpers shared by the test binaries: temporary directories, whole-file reads and
// writes, and running the independent tools (samtools, bcftools, tabix, bedtools…) the tests compare
// our files with.

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

// A fresh private directory, removed with everything in it when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "morvatel") {
        std::string t = ::testing::TempDir() + prefix + "_XXXXXX";
        std::vector<char> b(t.begin(), t.end());
        b.push_back('\0');
        if (!mkdtemp(b.data())) throw std::runtime_error("mkdtemp " + t);
        path_ = b.data();
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// One directory for the whole test binary, for tests that only need unique file names.
inline const std::string& sharedTempDir() {
    static TempDir dir;
    return dir.path();
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// Writes `data` to `name` in the binary's shared temporary directory and returns the path.
inline std::string writeTemp(const std::string& name, const std::string& data) {
    std::string path = sharedTempDir() + "/" + name;
    writeFile(path, data);
    return path;
}

// Runs a shell command; returns its standard output and puts its exit status in *status (-1 when
// it did not exit normally).
inline std::string run(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// A fingerprint of what a shell command prints: "<lines> lines, <hash>", for comparing two large
// outputs without printing them. A command that prints nothing fails the calling test, naming the
// command: two empty sides (a missing tool, a failed pipeline) must never compare equal.
inline std::string digest(const std::string& cmd) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run: " << cmd;
        return "<not run>";
    }
    unsigned long long hash = 14695981039346656037ull, lines = 0, bytes = 0;  // FNV-1a, 64 bits
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        for (size_t i = 0; i < n; ++i) {
            hash = (hash ^ (unsigned char)buf[i]) * 1099511628211ull;
            lines += buf[i] == '\n';
        }
        bytes += n;
    }
    pclose(p);
    if (bytes == 0) ADD_FAILURE() << "printed nothing, so there is nothing to compare: " << cmd;
    char text[64];
    std::snprintf(text, sizeof(text), "%llu lines, %016llx", lines, hash);
    return text;
}

// Runs two shell commands and compares what they print: the same text, and not nothing. A peer's
// output compared with ours must hold records: two empty sides (a missing tool, a failed pipeline,
// an empty file) would otherwise agree.
inline ::testing::AssertionResult sameOutput(const std::string& cmdA, const std::string& cmdB) {
    const std::string a = run(cmdA), b = run(cmdB);
    if (a.empty() || b.empty())
        return ::testing::AssertionFailure() << (a.empty() ? cmdA : cmdB) << "\nprinted nothing";
    if (a == b) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    const size_t from = a.rfind('\n', at) == std::string::npos ? 0 : a.rfind('\n', at) + 1;
    return ::testing::AssertionFailure() << "the outputs differ (" << a.size() << " and " << b.size()
                                         << " bytes) from byte " << at << ":\n  " << cmdA << "\n    "
                                         << a.substr(from, a.find('\n', at) - from) << "\n  " << cmdB << "\n    "
                                         << b.substr(from, b.find('\n', at) - from);
}

// The message of the exception `f` throws, or "<no error>".
inline std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

inline bool haveTool(const char* name) {
    // Appended piece by piece: GCC 12 misreads operator+ on a temporary here (-Wstringop-overflow).
    std::string cmd = "command -v ";
    cmd.append(name);
    cmd.append(" >/dev/null 2>&1");
    return std::system(cmd.c_str()) == 0;
}

// The independent tools are part of the test set-up (scripts/install-deps.sh installs them): a missing
// one fails the test that needs it, naming the tool, so that a green run never means "checked less".
//   ASSERT_TRUE(testsupport::toolPresent("samtools"));
inline ::testing::AssertionResult toolPresent(const std::string& name) {
    if (haveTool(name.c_str())) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the oracle tool `" << name
                                         << "` is not on PATH (scripts/install-deps.sh installs it)";
}

// The Python the oracles run under: Debian's, where python3-pysam lives (a python3 earlier on PATH,
// e.g. a version manager's shim, may lack the module), provided python3 is on PATH at all.
inline std::string python3() {
    if (!haveTool("python3")) return "python3";
    return std::system("test -x /usr/bin/python3") == 0 ? "/usr/bin/python3" : "python3";
}

// python3 and one of its modules, e.g. pysamPresent = pythonModulePresent("pysam").
inline ::testing::AssertionResult pythonModulePresent(const std::string& module) {
    if (!haveTool("python3"))
        return ::testing::AssertionFailure() << "the oracle tool `python3` is not on PATH (scripts/install-deps.sh installs it)";
    // An import that worked once in this test command (MORVATEL_ORACLE_CACHE, one folder per
    // command) under the same interpreter file is not tried again: a Python start that loads a
    // large module such as pysam costs about a fifth of a CPU second, and the oracle tests ask
    // before every test. A failed import is tried every time.
    const std::string py = python3();
    std::string marker;
    const char* cache = std::getenv("MORVATEL_ORACLE_CACHE");
    std::error_code ec;
    if (cache && *cache && py.front() == '/') {
        const std::string real = std::filesystem::canonical(py, ec).string();
        const auto size = ec ? 0 : std::filesystem::file_size(real, ec);
        const auto time = ec ? std::filesystem::file_time_type() : std::filesystem::last_write_time(real, ec);
        if (!ec) {
            const std::string identity = real + " " + std::to_string(size) + " " +
                                         std::to_string(time.time_since_epoch().count()) + " " + module;
            marker = std::string(cache) + "/python-module-" + std::to_string(std::hash<std::string>()(identity));
            if (std::filesystem::exists(marker, ec)) return ::testing::AssertionSuccess();
        }
    }
    if (std::system((py + " -c 'import " + module + "' >/dev/null 2>&1").c_str()) == 0) {
        if (!marker.empty()) std::ofstream(marker) << module << "\n";
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the oracle Python module `" << module << "` cannot be imported by "
                                         << python3() << " (scripts/install-deps.sh installs python3-" << module << ")";
}

// The realistic data set (reference, aligned reads, truth VCF) the test command makes with
// ../shared/bench/make-dataset.sh and names in MORVATEL_DATASET. Puts its folder in *dir.
inline ::testing::AssertionResult dataSetPresent(std::string* dir) {
    const char* d = std::getenv("MORVATEL_DATASET");
    if (!d || !*d)
        return ::testing::AssertionFailure()
               << "MORVATEL_DATASET is not set: scripts/test.sh makes the data set; by hand, run "
                  "../shared/bench/make-dataset.sh DIR --coverage 3 and export MORVATEL_DATASET=DIR";
    for (const char* f : {"ref.fa", "ref.fa.fai", "sample1.bam", "sample1.bam.bai", "truth.vcf.gz", "truth.vcf.gz.tbi"})
        if (!std::filesystem::exists(std::string(d) + "/" + f))
            return ::testing::AssertionFailure() << "MORVATEL_DATASET=" << d << " lacks " << f
                                                 << " (make it with ../shared/bench/make-dataset.sh " << d << ")";
    *dir = d;
    return ::testing::AssertionSuccess();
}

// The folder beside the data set that holds what tests derive from it once (variant copies of its
// reads, calls on it), shared by every test process and build flavour, and never left in $TMPDIR.
// Named after the data set's reads' size too, so that a data set made again under the same name
// does not meet the derivatives of the one before.
inline std::string derivedDataDir(const std::string& ds, const std::string& name) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(ds + "/sample1.bam", ec);
    return ds + "." + name + "." + (ec ? std::string("none") : std::to_string(size));
}

// The fields of s between the separators (a trailing separator ends the last field).
inline std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string w;
    while (std::getline(ss, w, sep)) out.push_back(w);
    return out;
}

inline std::vector<std::string> splitLines(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string l;
    while (std::getline(ss, l)) out.push_back(l);
    return out;
}

// The lines of s that are not empty: a tool's listing, where a blank line carries nothing.
inline std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string l;
    while (std::getline(ss, l))
        if (!l.empty()) out.push_back(l);
    return out;
}

}  // namespace testsupport
