#pragma once
// Peer (oracle) commands with their results cached across test processes and build flavours.
//
// The release run and the sanitizer run compare our outputs with the same Picard, bcftools,
// samtools and pysam runs on the same inputs, and several tests of one binary (each its own
// process under ctest) repeat one such run. runPeer() runs the command once per cache folder:
// with MORVATEL_ORACLE_CACHE naming a folder (scripts/test.sh makes one per run, shared by all
// flavours), a later identical run copies the files and the standard output the first one made.
// Unset, every call runs the command.
//
// An entry's key covers everything the result depends on:
//  - the command line, with the folders of the declared outputs replaced by a placeholder (the
//    tests write into fresh temporary folders);
//  - the contents of every file the command names (each word of it that is an existing file,
//    with the index files beside it: .bai, .csi, .tbi, .fai, .crai, .gzi, and a FASTA's .dict)
//    and of `inputs`;
//  - the identity (real path, size, modification time) of every program the command starts and
//    of `programs` (e.g. a jar or a Python module the command's program loads).
// Only a run that exited 0 and wrote every declared output is stored; an entry appears under its
// final name only complete (written to a temporary folder, then renamed). Only peer commands go
// through here: our own program's outputs are what the tests check, and are never cached.
//
// The command runs under bash with pipefail: a pipeline whose first stage fails (a peer that
// crashed, feeding nothing into the next stage) fails as a whole instead of looking like a peer
// that found nothing.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "support/test_files.h"

namespace testsupport {

struct PeerCommand {
    std::string cmd;                   // a bash command line
    std::vector<std::string> outputs;  // files it writes that the test reads
    std::vector<std::string> inputs;   // files it reads that its command line does not name
    std::vector<std::string> programs; // files its programs load that are not on the command line
};

namespace peercache {

// A 128-bit hash of a byte stream: two 64-bit lanes, eight bytes a step. Not for adversaries; for
// telling apart files and command lines.
class Hash128 {
public:
    void add(const void* data, size_t n) {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        size_t i = 0;
        if (fill_ == 0) {
            for (; i + 8 <= n; i += 8) {
                uint64_t w;
                std::memcpy(&w, p + i, 8);  // little-endian machines only: the key stays on this one
                buf_ = w;
                flush();
            }
        }
        for (; i < n; ++i) {
            buf_ |= uint64_t(p[i]) << (8 * fill_);
            if (++fill_ == 8) flush();
        }
        len_ += n;
    }
    void add(const std::string& s) {
        const uint64_t n = s.size();
        add(&n, sizeof(n));  // length first: "ab"+"c" and "a"+"bc" differ
        add(s.data(), s.size());
    }
    std::string hex() {
        Hash128 h = *this;
        h.buf_ |= uint64_t(h.fill_ + 1) << 56;  // the tail's length, so trailing zero bytes count
        h.flush();
        const uint64_t a = mix(h.a_ ^ h.len_), b = mix(h.b_ + h.len_ * 0x9e3779b97f4a7c15ull);
        char text[33];
        std::snprintf(text, sizeof(text), "%016llx%016llx", (unsigned long long)a, (unsigned long long)b);
        return text;
    }

private:
    static uint64_t mix(uint64_t x) {
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ull;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebull;
        x ^= x >> 31;
        return x;
    }
    void flush() {
        a_ = mix(a_ ^ buf_) * 0x9e3779b97f4a7c15ull;
        b_ = mix(b_ + (buf_ * 0xc2b2ae3d27d4eb4full)) ^ (b_ >> 29);
        buf_ = 0;
        fill_ = 0;
    }
    uint64_t a_ = 0x243f6a8885a308d3ull, b_ = 0x13198a2e03707344ull, buf_ = 0, len_ = 0;
    unsigned fill_ = 0;
};

// The hash of a regular file's contents, remembered per (device, inode, size, mtime) for the
// life of the process: tests name the data set's files again and again.
inline std::string fileHash(const std::string& path, const struct stat& st) {
    static std::mutex lock;
    static std::map<std::tuple<dev_t, ino_t, off_t, long long>, std::string> known;
    const auto id = std::make_tuple(st.st_dev, st.st_ino, st.st_size,
                                    (long long)st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec);
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = known.find(id);
        if (it != known.end()) return it->second;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("peer cache: cannot read " + path);
    Hash128 h;
    std::vector<char> buf(1 << 20);
    while (in) {
        in.read(buf.data(), buf.size());
        h.add(buf.data(), size_t(in.gcount()));
    }
    const std::string hex = h.hex();
    std::lock_guard<std::mutex> g(lock);
    known[id] = hex;
    return hex;
}

inline bool regularFile(const std::string& path, struct stat* st) {
    return !path.empty() && ::stat(path.c_str(), st) == 0 && S_ISREG(st->st_mode);
}

// The words of a command line: runs of characters between shell punctuation and the separators
// options use (I=file, --opt=file, file,file). `commandPos` marks the words that start a command.
struct Word {
    std::string text;
    size_t at;
    bool commandPos;
};
inline std::vector<Word> words(const std::string& cmd) {
    static const std::string kSep = " \t\n'\"=,:;|&<>()`{}";
    std::vector<Word> out;
    bool nextIsCommand = true;
    size_t i = 0;
    while (i < cmd.size()) {
        if (kSep.find(cmd[i]) != std::string::npos) {
            if (std::strchr(";|&(`", cmd[i])) nextIsCommand = true;
            ++i;
            continue;
        }
        size_t j = i;
        while (j < cmd.size() && kSep.find(cmd[j]) == std::string::npos) ++j;
        out.push_back({cmd.substr(i, j - i), i, nextIsCommand});
        nextIsCommand = false;
        i = j;
    }
    return out;
}

// The file a command word starts: itself when it holds a slash, else its first match on PATH.
inline std::string resolveProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string d; std::getline(dirs, d, ':');) {
        const std::string p = (d.empty() ? "." : d) + "/" + name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

// Real path, size and modification time of a program file: a new package version changes it.
inline std::string programIdentity(const std::string& file) {
    struct stat st;
    if (!regularFile(file, &st)) return "absent:" + file;
    std::error_code ec;
    const std::string real = std::filesystem::canonical(file, ec).string();
    return real + "|" + std::to_string(st.st_size) + "|" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
}

// The cache key of `p`, or "" when a file it names cannot be read.
inline std::string key(const PeerCommand& p) {
    std::set<std::string> outDirs;
    for (const std::string& o : p.outputs) outDirs.insert(std::filesystem::path(o).parent_path().string());
    Hash128 h;
    h.add(std::string("morvatel peer cache 1"));
    std::string text;  // the command line as keyed
    std::set<std::string> programFiles(p.programs.begin(), p.programs.end());
    size_t copied = 0;
    for (const Word& w : words(p.cmd)) {
        text += p.cmd.substr(copied, w.at - copied);
        copied = w.at + w.text.size();
        struct stat st;
        if (w.commandPos) {
            const std::string prog = resolveProgram(w.text);
            if (!prog.empty()) programFiles.insert(prog);
        }
        if (regularFile(w.text, &st) && !w.commandPos) {
            text += "@file:" + fileHash(w.text, st) + "@";
            std::vector<std::string> beside;
            for (const char* ext : {".bai", ".csi", ".tbi", ".fai", ".crai", ".gzi"}) beside.push_back(w.text + ext);
            // A FASTA's sequence dictionary (Picard's tools read it): ref.fa -> ref.dict.
            for (const char* ext : {".fa", ".fasta", ".fna"})
                if (w.text.size() > std::strlen(ext) &&
                    w.text.compare(w.text.size() - std::strlen(ext), std::string::npos, ext) == 0)
                    beside.push_back(w.text.substr(0, w.text.size() - std::strlen(ext)) + ".dict");
            for (const std::string& b : beside) {
                struct stat ist;
                if (regularFile(b, &ist)) text += "+" + b.substr(b.rfind('.')) + ":" + fileHash(b, ist);
            }
            continue;
        }
        std::string t = w.text;
        int n = 0;
        for (const std::string& d : outDirs) {
            if (!d.empty() && t.compare(0, d.size() + 1, d + "/") == 0) {
                t = "@out" + std::to_string(n) + "@" + t.substr(d.size());
                break;
            }
            ++n;
        }
        text += t;
    }
    text += p.cmd.substr(copied);
    h.add(text);
    for (const std::string& o : p.outputs) {
        std::string t = o;
        int n = 0;
        for (const std::string& d : outDirs) {
            if (t.compare(0, d.size() + 1, d + "/") == 0) {
                t = "@out" + std::to_string(n) + "@" + t.substr(d.size());
                break;
            }
            ++n;
        }
        h.add("output " + t);
    }
    for (const std::string& in : p.inputs) {
        struct stat st;
        if (!regularFile(in, &st)) return "";
        h.add("input " + fileHash(in, st));
    }
    for (const std::string& prog : programFiles) h.add("program " + programIdentity(prog));
    return h.hex();
}

// Runs `cmd` under bash with pipefail; returns its standard output, its status in *status (-1
// when it did not exit normally).
inline std::string runBash(const std::string& cmd, int* status) {
    *status = -1;
    int fd[2];
    if (::pipe(fd) != 0) return "";
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fd[0]);
        ::close(fd[1]);
        return "";
    }
    if (pid == 0) {
        ::dup2(fd[1], 1);
        ::close(fd[0]);
        ::close(fd[1]);
        ::execl("/bin/bash", "bash", "-o", "pipefail", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fd[1]);
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd[0], buf, sizeof(buf));
        if (n > 0) {
            out.append(buf, size_t(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fd[0]);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// Stores the outputs of a successful run under `entry`; a half-made entry never appears there.
inline void store(const std::string& cache, const std::string& entry, const PeerCommand& p, const std::string& out) {
    std::string tmpl = cache + "/.new-XXXXXX";
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back('\0');
    if (!::mkdtemp(b.data())) return;  // a cache that cannot be written only costs time
    const std::string tmp = b.data();
    std::error_code ec;
    bool ok = true;
    {
        std::ofstream f(tmp + "/stdout", std::ios::binary);
        f << out;
        std::ofstream c(tmp + "/command", std::ios::binary);
        c << p.cmd << "\n";
        ok = bool(f.flush()) && bool(c.flush());
    }
    for (size_t i = 0; ok && i < p.outputs.size(); ++i)
        ok = std::filesystem::copy_file(p.outputs[i], tmp + "/out" + std::to_string(i), ec) && !ec;
    if (!ok || ::rename(tmp.c_str(), entry.c_str()) != 0) std::filesystem::remove_all(tmp, ec);  // lost a race, or failed
}

// Copies a stored entry's outputs to their places; false when one cannot be copied.
inline bool restore(const std::string& entry, const PeerCommand& p, std::string* out) {
    std::error_code ec;
    for (size_t i = 0; i < p.outputs.size(); ++i) {
        std::filesystem::copy_file(entry + "/out" + std::to_string(i), p.outputs[i],
                                   std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) return false;
    }
    std::ifstream f(entry + "/stdout", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    *out = ss.str();
    return bool(f);
}

}  // namespace peercache

// Runs a peer command, or takes its outputs and standard output from the cache (see the top of
// this file). Returns what it printed on standard output; *status gets its exit status.
inline std::string runPeer(const PeerCommand& p, int* status = nullptr) {
    int st = 0;
    const char* c = std::getenv("MORVATEL_ORACLE_CACHE");
    const std::string cache = c ? c : "";
    const std::string k = cache.empty() ? "" : peercache::key(p);
    const std::string entry = k.empty() ? "" : cache + "/" + k;
    std::string out;
    std::error_code ec;
    if (!entry.empty() && std::filesystem::is_directory(entry, ec) && peercache::restore(entry, p, &out)) {
        if (status) *status = 0;
        return out;
    }
    out = peercache::runBash(p.cmd, &st);
    if (status) *status = st;
    if (entry.empty() || st != 0) return out;
    for (const std::string& o : p.outputs)
        if (!std::filesystem::is_regular_file(o, ec)) return out;
    peercache::store(cache, entry, p, out);
    return out;
}

// What a PicardCommandLine run depends on beyond its wrapper script: Picard's jar, the jars whose
// code does the reading and computing (htsjdk, the Intel deflater) and the Java runtime.
inline std::vector<std::string> picardFiles() {
    return {"/usr/share/java/picard.jar", "/usr/share/java/htsjdk.jar", "/usr/share/java/gkl.jar",
            peercache::resolveProgram("java")};
}

// The file a Python module is loaded from (its __init__.py: a new package version changes it), for
// an oracle script that imports it, e.g. pythonModuleFiles("pysam"). Empty when it cannot be found:
// the oracle run itself then fails, naming the module.
inline std::vector<std::string> pythonModuleFiles(const std::string& module) {
    int st = 0;
    std::string path = peercache::runBash(python3() + " -c 'import " + module + "; print(" + module + ".__file__)' 2>/dev/null", &st);
    while (!path.empty() && path.back() == '\n') path.pop_back();
    if (st != 0 || path.empty()) return {};
    return {path};
}

// A bgzipped copy of a VCF's records without its header, for a peer that reads only the records:
// our header names the run's date, command line and folders, so no two runs share it, while the
// records of two runs (e.g. the two build flavours') are often the same bytes, and a peer run on
// the copy is then made once. Returns `out`; throws when the copy cannot be made.
inline std::string vcfRecordsOnly(const std::string& vcf, const std::string& out) {
    int st = 0;
    peercache::runBash("bgzip -dc " + vcf + " | { grep -v '^#' || [ $? = 1 ]; } | bgzip > " + out, &st);
    if (st != 0) throw std::runtime_error("cannot copy the records of " + vcf + " to " + out);
    return out;
}

// The same for a command with no output files beyond what it prints.
inline std::string runPeer(const std::string& cmd, int* status = nullptr) {
    return runPeer(PeerCommand{cmd, {}, {}, {}}, status);
}

}  // namespace testsupport
