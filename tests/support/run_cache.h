#pragma once
// Runs of our own driver shared by the tests of one build flavour within one test command.
//
// Several tests of a binary (each its own process under ctest) start the same driver command on
// the data set: the score file every dedup test marks with, the metrics tables two checks read.
// runShared() runs such a command once per cache folder (MORVATEL_ORACLE_CACHE, one per test
// command) and gives later identical calls the files and standard output the first one made.
// Unset, every call runs the command.
//
// The key is peer_cache.h's: the command line (output folders replaced by a placeholder), the
// contents of every file it names and of `inputs`, and the identity (real path, size, modification
// time) of every program it starts. The driver is one of those programs, so each build flavour
// (build/release/driver, build/asan/driver) and every rebuild runs its own: what a test checks is
// always made by the binary under test, never by another flavour's. Unlike a peer run, a shared
// run holds a lock on its key while it runs: a test asking for the same command at the same time
// waits for it instead of running it a second time beside it.
//
// Only a run that exited 0 and wrote every declared output is kept; a test that checks a failure,
// a message on standard error or files it does not declare runs the driver itself.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/peer_cache.h"

namespace testsupport {

namespace runcache {

// Holds an exclusive flock on a file for its life; a lock that cannot be taken only costs time.
class KeyLock {
public:
    explicit KeyLock(const std::string& path) : fd_(::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644)) {
        if (fd_ < 0) return;
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~KeyLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    KeyLock(const KeyLock&) = delete;
    KeyLock& operator=(const KeyLock&) = delete;

private:
    int fd_;
};

// The key of a shared run of ours, apart from a peer run of the same command.
inline std::string key(const PeerCommand& p) {
    const std::string k = peercache::key(p);
    if (k.empty()) return "";
    peercache::Hash128 h;
    h.add(std::string("morvatel own run 1"));
    h.add(k);
    return "own-" + h.hex();
}

}  // namespace runcache

// Runs one of our own commands, or takes its outputs and standard output from an identical run of
// the same binary earlier in this test command (see the top of this file). Returns what it printed
// on standard output; *status gets its exit status.
inline std::string runShared(const PeerCommand& p, int* status = nullptr) {
    const char* c = std::getenv("MORVATEL_ORACLE_CACHE");
    const std::string cache = c ? c : "";
    const std::string k = cache.empty() ? "" : runcache::key(p);
    int st = 0;
    if (k.empty()) {
        std::string out = peercache::runBash(p.cmd, &st);
        if (status) *status = st;
        return out;
    }
    const std::string entry = cache + "/" + k;
    runcache::KeyLock lock(entry + ".lock");
    std::string out;
    std::error_code ec;
    if (std::filesystem::is_directory(entry, ec) && peercache::restore(entry, p, &out)) {
        if (status) *status = 0;
        return out;
    }
    out = peercache::runBash(p.cmd, &st);
    if (status) *status = st;
    if (st != 0) return out;
    for (const std::string& o : p.outputs)
        if (!std::filesystem::is_regular_file(o, ec)) return out;
    peercache::store(cache, entry, p, out);
    return out;
}

}  // namespace testsupport
