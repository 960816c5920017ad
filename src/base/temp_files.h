#pragma once
// Files that must not outlive the run, and the way a failed run ends.
//
// Parts, unfinished outputs and the run's private directory are registered here while they exist.
// Whatever is still registered when the process ends, through exit() or through the fast exit of
// a failed task, is removed, so a failed run leaves no half-written file behind.

#include <functional>
#include <mutex>
#include <string>

class TempFiles {
public:
    // Holds off the removal at process end while a file is being created and registered.
    class Hold {
    public:
        Hold();
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        std::unique_lock<std::recursive_mutex> lock;
    };
    // Registers a file; once the process is ending the file is removed at once instead.
    static void add(const std::string& path);
    // Forgets the file without touching it.
    static void release(const std::string& path);
    // Unlinks and forgets the file.
    static void remove(const std::string& path);
    // Registers a private directory: removed with everything in it, after the files, when the
    // process ends. Only for directories the run created for itself.
    static void addDirectory(const std::string& path);
    // Forgets the directory without touching it.
    static void releaseDirectory(const std::string& path);
    // Removes every registered file and directory.
    static void removeAll();
};

// A new empty file "<path><tag>XXXXXX" (X unique) beside path, created exclusively with the usual
// 0666 less the umask, registered in TempFiles. Throws std::runtime_error when it cannot be created.
std::string uniqueFileBeside(const std::string& path, const char* tag);

// Puts the finished file `tmp` in place under `path`: a rename, except where `path` is a device, a
// FIFO or a socket (/dev/null, /dev/stdout, a named pipe): renaming would replace that node with a
// regular file (as root even /dev/null), so the bytes are written into it and `tmp` is removed.
// Returns 0, or -1 with errno set; `tmp` is left where it was on failure.
int moveIntoPlace(const std::string& tmp, const std::string& path);

// Publishes `tmp` under `path` (moveIntoPlace) and forgets it in TempFiles; throws on failure.
void commitFile(const std::string& tmp, const std::string& path);

// Ends the process at once with `status` after a failure inside a task: static destructors must not
// run while other threads may still use what they destroy. The registered files are removed first.
// Several threads may fail together: the first one ends the process, the others wait for it.
[[noreturn]] void exitAfterFailure(int status);

// Runs one of the run's long-lived tasks (a walker, the merge thread). An exception ends the run:
// its message (or "unknown exception in <who>") goes to stderr and the process exits with 255.
void runOrExitAfterFailure(const std::function<void()>& task, const char* who);

// A write past the file-size limit (ulimit -f) must fail with EFBIG and end the run with a message
// that names the file, not kill the process with SIGXFSZ and leave its parts behind.
void ignoreFileSizeSignal();
