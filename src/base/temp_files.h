#pragma once
// Files that must not outlive the run, and the way a failed run ends.
//
// Parts, unfinished outputs and the run's private directory are registered here while they exist.
// Whatever is still registered when the process ends, through exit() or through the fast exit of
// a failed task, is removed, so a failed run leaves no half-written file behind.

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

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

// A new empty file "<prefix>XXXXXX<suffix>" (X unique), created exclusively (an existing file or
// symbolic link of that name is never opened) with the usual 0666 less the umask, and registered in
// TempFiles in the same step under the clean-up lock. Once the clean-up of an ending run has begun
// no file is created any more. Throws std::runtime_error when the file cannot be created (errno
// the reason), naming `shownName` when given: the output the user knows, of which this file is a
// step (its part, or its unfinished form), rather than the unique name.
std::string createUniqueFile(const std::string& prefix, const std::string& suffix = "",
                             const std::string& shownName = "");

// createUniqueFile(path + tag): a new file beside path, for a temporary or unfinished output; a
// failure names path.
std::string uniqueFileBeside(const std::string& path, const char* tag);

// Opens for writing (truncated) a file that createUniqueFile made. It is never created again and a
// symbolic link in its place is not followed: a file that the clean-up of an ending run removed
// stays removed (the open fails with ENOENT) instead of coming back unregistered. A descriptor, or
// -1 with errno set.
int openCreatedFile(const std::string& path);
// The same as a stdio stream; null with errno set.
FILE* fopenCreatedFile(const std::string& path);

// Whether `path` names a device, FIFO or socket, or a symbolic link to a character device, FIFO
// or socket (/dev/stdout): a node that an output is written into, never renamed onto.
bool isDeviceOrPipe(const std::string& path);

// Puts the finished file `tmp` in place under `path`: a rename, except where `path` is a device, a
// FIFO or a socket (/dev/null, /dev/stdout, a named pipe): renaming would replace that node with a
// regular file (as root even /dev/null), so the bytes are written into it and `tmp` is removed.
// Returns 0, or -1 with errno set; `tmp` is left where it was on failure.
int moveIntoPlace(const std::string& tmp, const std::string& path);

// Publishes `tmp` under `path` (moveIntoPlace) and forgets it in TempFiles; throws
// std::runtime_error on failure (errno the reason).
// Every file a run publishes goes through here, which lets the run hold its algos to the outputs
// they declared (restrictPublishedFiles).
void commitFile(const std::string& tmp, const std::string& path);

// A stdio output that appears under its name only when complete: written to a new unique file
// beside `path` (uniqueFileBeside) and published by commit. A device or pipe (isDeviceOrPipe) is
// written directly. An output never committed is closed and its unfinished file removed.
class StagedFile {
public:
    StagedFile() = default;
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Throws std::runtime_error "Failed to create file <name>: <reason>", with errno the reason.
    void open(const std::string& path);
    FILE* get() const { return file_; }
    const std::string& path() const { return path_; }
    // Flushes, closes and publishes. A failed write (full disk), close or rename throws
    // std::runtime_error naming the file (errno the reason); the unfinished file is removed.
    void commit();
    // Closes and removes the unfinished file.
    void abandon();

private:
    std::string path_, tmp_;
    FILE* file_ = nullptr;
};

// From now on commitFile only records the publication of a final output (a name that is no
// registered temporary file): the finished file stays under its temporary name, registered, until
// publishHeldFiles. A run that fails before then publishes nothing and leaves the files already
// under those names as they were.
void holdPublishedFiles();
// Publishes the held files in the order they were committed and ends the holding. Throws
// std::runtime_error naming the file when one cannot be put in place (errno the reason).
void publishHeldFiles();
// The file whose bytes are to appear under `path`: its held temporary file, or `path` itself. What
// describes a file by its size or time (an index) reads it here.
std::string heldContentOf(const std::string& path);
// Takes back a committed output: a held one is dropped with its temporary file, a published one is
// removed.
void withdrawFile(const std::string& path);
// Removes `path` (a stale file that would describe another output, such as an old index) when the
// outputs are published; at once when nothing is held.
void removeOnPublish(const std::string& path);

// From now on commitFile publishes only these names (compared as absolute, lexically normal
// paths) and the run's registered temporary files, and throws std::logic_error for any other: an
// output its algo did not declare has escaped the check that refuses outputs naming the run's own
// inputs.
void restrictPublishedFiles(const std::vector<std::string>& paths);

// Marks the process as ending and returns true for the first caller only. A failed task
// (exitAfterFailure) and a stop signal both take this turn before they clean up, so a failure that
// the clean-up causes in another thread (its file gone) waits for the end instead of printing a
// second error or changing the exit status.
bool beginEnding();
// Whether beginEnding was called.
bool runIsEnding();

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
