#include "base/temp_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <new>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "base/child_processes.h"
#include "base/err_fmt.h"

namespace {

struct TempRegistry {
    std::recursive_mutex mutex;
    std::set<std::string> paths;
    std::set<std::string> directories;
    bool closed = false;  // the process is ending: files registered from now on go at once
    bool restricted = false;          // commitFile publishes only `published`
    std::set<std::string> published;  // absolute, lexically normal
    bool holding = false;             // final outputs wait for publishHeldFiles
    struct Held {
        std::string tmp;  // empty: `path` is to be removed
        std::string path;
    };
    std::vector<Held> held;  // in the order of their commits
};

std::atomic<bool> gEnding{false};

std::string normalPath(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::absolute(path, ec);
    return (ec ? std::filesystem::path(path) : p).lexically_normal().string();
}

void removeRegistered();

// Throws std::runtime_error with errno still `err` when the exception arrives, so that a caller
// can word the reason its own way.
[[noreturn]] void throwFileError(const std::string& message, int err) {
    std::runtime_error e(message);
    errno = err;
    throw e;
}

// Never destroyed: the exit handlers use it after static destructors may have run.
TempRegistry& registry() {
    static TempRegistry* r = [] {
        auto* reg = new TempRegistry;
        std::atexit(removeRegistered);
        std::at_quick_exit(removeRegistered);
        return reg;
    }();
    return *r;
}

void removeRegistered() {
    TempRegistry& r = registry();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    r.closed = true;
    for (const std::string& p : r.paths) ::unlink(p.c_str());
    r.paths.clear();
    for (const std::string& d : r.directories) {
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
    }
    r.directories.clear();
}

}  // namespace

TempFiles::Hold::Hold() : lock(registry().mutex) {}
TempFiles::Hold::~Hold() = default;

void TempFiles::add(const std::string& path) {
    TempRegistry& r = registry();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    if (r.closed) ::unlink(path.c_str());
    else r.paths.insert(path);
}

void TempFiles::release(const std::string& path) {
    TempRegistry& r = registry();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    r.paths.erase(path);
}

void TempFiles::remove(const std::string& path) {
    ::unlink(path.c_str());
    release(path);
}

void TempFiles::addDirectory(const std::string& path) {
    TempRegistry& r = registry();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    if (r.closed) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    } else {
        r.directories.insert(path);
    }
}

void TempFiles::releaseDirectory(const std::string& path) {
    TempRegistry& r = registry();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    r.directories.erase(path);
}

void TempFiles::removeAll() { removeRegistered(); }

void ignoreFileSizeSignal() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGXFSZ, SIG_IGN); });
}

std::string createUniqueFile(const std::string& prefix, const std::string& suffix, const std::string& shownName) {
    ignoreFileSizeSignal();
    static std::atomic<uint64_t> counter{0};
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 1000; ++attempt) {
        uint64_t x = (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count() ^
                     ((uint64_t)::getpid() << 32) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL);
        std::string name = prefix;
        for (int i = 0; i < 6; ++i) {
            x = x * 6364136223846793005ULL + 1442695040888963407ULL;
            name += kLetters[(x >> 33) % (sizeof kLetters - 1)];
        }
        name += suffix;
        // Created and registered in one step under the clean-up lock: a file made after the
        // clean-up of an ending run would be left behind, so none is made any more.
        TempRegistry& r = registry();
        std::lock_guard<std::recursive_mutex> lock(r.mutex);
        if (r.closed) throw std::runtime_error(err_fmt("Not creating file %s: the run is ending\n", name.c_str()));
        // Exclusive creation: never an existing file of the user, never through a symbolic link
        // planted under the name. The usual 0666 less the umask, so that the file published under
        // the output's name has the permissions users expect.
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            r.paths.insert(name);
            return name;
        }
        const int err = errno;
        if (err != EEXIST) {
            const std::string& shown = shownName.empty() ? name : shownName;
            throwFileError(err_fmt("Failed to create file %s: %s\n", shown.c_str(), strerror(err)), err);
        }
    }
    throw std::runtime_error(err_fmt("Failed to create a unique file named %sXXXXXX%s\n", prefix.c_str(),
                                     suffix.c_str()));
}

std::string uniqueFileBeside(const std::string& path, const char* tag) { return createUniqueFile(path + tag, "", path); }

int openCreatedFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

FILE* fopenCreatedFile(const std::string& path) {
    const int fd = openCreatedFile(path);
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, "w");
    if (!f) {
        const int e = errno;
        ::close(fd);
        errno = e;
    }
    return f;
}

// A symbolic link counts only when it leads to a character device, FIFO or socket: a link to
// anything else is replaced like a regular file, never followed.
bool isDeviceOrPipe(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return true;
    if (!S_ISLNK(st.st_mode) || ::stat(path.c_str(), &st) != 0) return false;
    return S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

int moveIntoPlace(const std::string& tmp, const std::string& path) {
    if (!isDeviceOrPipe(path)) return ::rename(tmp.c_str(), path.c_str());
    const int in = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return -1;
    const int out = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0) {
        const int e = errno;
        ::close(in);
        errno = e;
        return -1;
    }
    char buf[1 << 16];
    int rc = 0;
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            rc = -1;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buf + done, (size_t)(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                rc = -1;
                break;
            }
            done += w;
        }
        if (rc) break;
    }
    const int e = errno;
    ::close(in);
    if (::close(out) != 0 && rc == 0) rc = -1;
    if (rc == 0) return ::unlink(tmp.c_str());
    errno = e;
    return -1;
}

StagedFile::~StagedFile() { abandon(); }

void StagedFile::open(const std::string& path) {
    abandon();
    path_ = path;
    if (isDeviceOrPipe(path)) {
        file_ = std::fopen(path.c_str(), "w");
        const int err = errno;
        if (!file_) throwFileError(err_fmt("Failed to create file %s: %s\n", path.c_str(), strerror(err)), err);
        return;
    }
    tmp_ = uniqueFileBeside(path, ".tmp_");
    file_ = fopenCreatedFile(tmp_);
    if (!file_) {
        const int err = errno;
        abandon();
        throwFileError(err_fmt("Failed to create file %s: %s\n", path.c_str(), strerror(err)), err);
    }
}

void StagedFile::commit() {
    if (!file_) return;
    FILE* f = file_;
    file_ = nullptr;
    // A full disk shows only when the buffer is written out: check before closing, or the error
    // would be lost and a short file published as complete.
    errno = 0;
    const bool writeOk = std::fflush(f) == 0 && !std::ferror(f);
    const int writeErr = errno ? errno : EIO;
    const bool closeOk = std::fclose(f) == 0;
    const int closeErr = errno;
    if (!writeOk || !closeOk) {
        abandon();
        const int err = !writeOk ? writeErr : closeErr;
        throwFileError(err_fmt("Failed to write file %s: %s\n", path_.c_str(), strerror(err)), err);
    }
    if (tmp_.empty()) return;
    try {
        commitFile(tmp_, path_);
    } catch (...) {
        abandon();
        throw;
    }
    tmp_.clear();
}

void StagedFile::abandon() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    if (!tmp_.empty()) TempFiles::remove(tmp_);
    tmp_.clear();
}

void restrictPublishedFiles(const std::vector<std::string>& paths) {
    TempRegistry& r = registry();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    r.restricted = true;
    r.published.clear();
    for (const std::string& p : paths) r.published.insert(normalPath(p));
}

namespace {

// The held entry for `path`, or null. Called under the registry lock.
TempRegistry::Held* findHeld(TempRegistry& r, const std::string& path) {
    const std::string key = normalPath(path);
    for (TempRegistry::Held& h : r.held)
        if (normalPath(h.path) == key) return &h;
    return nullptr;
}

// Records that `tmp` (empty: nothing) is to appear under `path`, replacing an earlier record for
// the same name. Called under the registry lock.
void hold(TempRegistry& r, const std::string& tmp, const std::string& path) {
    if (TempRegistry::Held* h = findHeld(r, path)) {
        if (!h->tmp.empty() && h->tmp != tmp) {
            ::unlink(h->tmp.c_str());
            r.paths.erase(h->tmp);
        }
        h->tmp = tmp;
        return;
    }
    r.held.push_back({tmp, path});
}

}  // namespace

void holdPublishedFiles() {
    TempRegistry& r = registry();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    r.holding = true;
}

void publishHeldFiles() {
    std::vector<TempRegistry::Held> held;
    {
        TempRegistry& r = registry();
        std::lock_guard<std::recursive_mutex> lock(r.mutex);
        r.holding = false;
        held.swap(r.held);
    }
    for (const TempRegistry::Held& h : held) {
        if (h.tmp.empty()) {
            ::unlink(h.path.c_str());
            continue;
        }
        if (moveIntoPlace(h.tmp, h.path) != 0) {
            const int err = errno;
            // The files not yet published go with the run's other temporary files.
            throwFileError(err_fmt("Failed to rename %s to %s: %s\n", h.tmp.c_str(), h.path.c_str(), strerror(err)),
                           err);
        }
        TempFiles::release(h.tmp);
    }
}

std::string heldContentOf(const std::string& path) {
    TempRegistry& r = registry();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    const TempRegistry::Held* h = r.holding ? findHeld(r, path) : nullptr;
    return h && !h->tmp.empty() ? h->tmp : path;
}

void withdrawFile(const std::string& path) {
    TempRegistry& r = registry();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    if (!r.holding) {
        ::unlink(path.c_str());
        return;
    }
    for (auto it = r.held.begin(); it != r.held.end(); ++it) {
        if (normalPath(it->path) != normalPath(path)) continue;
        if (!it->tmp.empty()) {
            ::unlink(it->tmp.c_str());
            r.paths.erase(it->tmp);
        }
        r.held.erase(it);
        return;
    }
}

void removeOnPublish(const std::string& path) {
    TempRegistry& r = registry();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    if (r.holding) hold(r, "", path);
    else ::unlink(path.c_str());
}

void commitFile(const std::string& tmp, const std::string& path) {
    {
        TempRegistry& r = registry();
        std::lock_guard<std::recursive_mutex> lock(r.mutex);
        // A registered temporary file (an intermediate result) is no output of the run.
        const bool intermediate = r.paths.count(path) != 0;
        if (r.restricted && !intermediate && !r.published.count(normalPath(path)))
            throw std::logic_error("Output file " + path +
                                   " was not declared among its algo's outputs, so the run did not check that it "
                                   "names none of its inputs");
        if (r.holding && !intermediate) {
            r.paths.insert(tmp);  // removed with the run's other files if the run fails
            hold(r, tmp, path);
            return;
        }
    }
    if (moveIntoPlace(tmp, path) != 0) {
        const int err = errno;
        throwFileError(err_fmt("Failed to rename %s to %s: %s\n", tmp.c_str(), path.c_str(), strerror(err)), err);
    }
    TempFiles::release(tmp);
}

void runOrExitAfterFailure(const std::function<void()>& task, const char* who) {
    try {
        task();
    } catch (const std::bad_alloc&) {
        if (!runIsEnding()) std::fprintf(stderr, "Out of memory in %s\n", who);
        exitAfterFailure(-1);
    } catch (const std::exception& e) {
        // Once the run is ending, a task that fails because its files were removed has nothing
        // to report.
        if (!runIsEnding()) std::fprintf(stderr, "%s\n", e.what());
        exitAfterFailure(-1);
    } catch (...) {
        if (!runIsEnding()) std::fprintf(stderr, "unknown exception in %s\n", who);
        exitAfterFailure(-1);
    }
}

bool beginEnding() { return !gEnding.exchange(true); }

bool runIsEnding() { return gEnding.load(); }

void exitAfterFailure(int status) {
    if (!beginEnding()) {
        // Another thread is already ending the process (and removing the files): wait for it.
        for (;;) ::pause();
    }
    endChildren();
    std::quick_exit(status);
}
