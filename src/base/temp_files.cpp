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
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "base/err_fmt.h"

namespace {

struct TempRegistry {
    std::recursive_mutex mutex;
    std::set<std::string> paths;
    std::set<std::string> directories;
    bool closed = false;  // the process is ending: files registered from now on go at once
};

void removeRegistered();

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
    r.directories.insert(path);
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

std::string uniqueFileBeside(const std::string& path, const char* tag) {
    ignoreFileSizeSignal();
    static std::atomic<uint64_t> counter{0};
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 1000; ++attempt) {
        uint64_t x = (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count() ^
                     ((uint64_t)::getpid() << 32) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL);
        std::string name = path + tag;
        for (int i = 0; i < 6; ++i) {
            x = x * 6364136223846793005ULL + 1442695040888963407ULL;
            name += kLetters[(x >> 33) % (sizeof kLetters - 1)];
        }
        // Exclusive creation: never an existing file of the user. The usual 0666 less the umask,
        // so that the file published under the output's name has the permissions users expect.
        TempFiles::Hold hold;
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            TempFiles::add(name);
            return name;
        }
        if (errno != EEXIST)
            throw std::runtime_error(err_fmt("Failed to create file %s: %s\n", name.c_str(), strerror(errno)));
    }
    throw std::runtime_error(err_fmt("Failed to create a unique file beside %s\n", path.c_str()));
}

int moveIntoPlace(const std::string& tmp, const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ||
                                             S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        return ::rename(tmp.c_str(), path.c_str());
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

void commitFile(const std::string& tmp, const std::string& path) {
    if (moveIntoPlace(tmp, path) != 0)
        throw std::runtime_error(err_fmt("Failed to rename %s to %s: %s\n", tmp.c_str(), path.c_str(), strerror(errno)));
    TempFiles::release(tmp);
}

void runOrExitAfterFailure(const std::function<void()>& task, const char* who) {
    try {
        task();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        exitAfterFailure(-1);
    } catch (...) {
        std::fprintf(stderr, "unknown exception in %s\n", who);
        exitAfterFailure(-1);
    }
}

void exitAfterFailure(int status) {
    static std::atomic<bool> ending{false};
    if (ending.exchange(true)) {
        // Another thread is already ending the process (and removing the files): wait for it.
        for (;;) ::pause();
    }
    std::quick_exit(status);
}
