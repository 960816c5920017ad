/*
 * Starts an external program on a FASTQ file, waits for it and turns each failure it detects into
 * an exception. A command text becomes words in splitAlignerCommand; checkAlignerProgram can then
 * test the first word up front and throws std::invalid_argument, while runAligner throws
 * std::runtime_error and leaves its own PATH search to posix_spawnp. Descriptors and spawn
 * settings sit in small owning classes, so a throw at any step releases them.
 */
#include "algo/sv/sv_realign_aligner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/child_processes.h"
#include "base/err_fmt.h"
#include "base/temp_files.h"

extern char** environ;

std::vector<std::string> splitAlignerCommand(const std::string& text) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
        // Trailing blanks leave j equal to i, so they add no empty word: "aln -t  4 " gives "aln",
        // "-t" and "4".
        if (j > i) words.push_back(text.substr(i, j - i));
        i = j;
    }
    return words;
}

namespace {

// The regular-file test matters because access() with X_OK also succeeds on a directory that may
// be searched. stat() follows links, so a link to a program counts.
bool isExecutableFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Owns one descriptor; a negative value means none and is not closed.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd;
};

class SpawnSettings {
public:
    SpawnSettings() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSettings() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

}  // namespace

std::string alignerCommandText(const std::vector<std::string>& words, const std::string& reference) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
    return text + " " + reference;
}

std::string checkAlignerProgram(const std::vector<std::string>& words, const std::string& what) {
    if (words.empty()) throw std::invalid_argument(what + ": the aligner command is empty");
    const std::string& program = words[0];
    // A name with a '/' is taken as a path and PATH is not consulted, the same rule posix_spawnp
    // follows.
    if (program.find('/') != std::string::npos) {
        if (isExecutableFile(program)) return program;
        throw std::invalid_argument(what + ": aligner program " + program + " is not an executable file");
    }
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "/bin:/usr/bin";
    size_t start = 0;
    // The bound includes dirs.size() so that an empty last entry is still tried: "/bin:" gives
    // "/bin" from 0 to 4, then start 5 equals the size and yields "", which stands for the current
    // directory.
    while (start <= dirs.size()) {
        size_t colon = dirs.find(':', start);
        if (colon == std::string::npos) colon = dirs.size();
        const std::string dir = dirs.substr(start, colon - start);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (isExecutableFile(candidate)) return candidate;
        start = colon + 1;
    }
    throw std::invalid_argument(what + ": aligner program " + program + " is not found in PATH");
}

void runAligner(const std::vector<std::string>& words, const std::string& referencePath, const std::string& fastqPath,
                const std::string& samPath, bool verbose) {
    const std::string command = alignerCommandText(words, referencePath);
    if (words.empty()) throw std::runtime_error(err_str("Failed to run the aligner: empty command"));
    Descriptor in(::open(fastqPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.fd < 0)
        throw std::runtime_error(err_fmt("Failed to open file %s: %s", fastqPath.c_str(), std::strerror(errno)));
    Descriptor out(openCreatedFile(samPath));
    if (out.fd < 0)
        throw std::runtime_error(err_fmt("Failed to open file %s: %s", samPath.c_str(), std::strerror(errno)));
    // A negative value, from verbose or from a failed open, skips the dup2 onto 2 below, and the
    // aligner then keeps the run's own standard error.
    Descriptor err(verbose ? -1 : ::open("/dev/null", O_WRONLY | O_CLOEXEC));

    SpawnSettings s;
    // The child performs these actions in the order they are added, so the copies onto 0 to 2 must
    // precede the closing of everything from 3 up. These calls return the error number instead of
    // setting errno; the first one sticks in rc and skips the rest.
    int rc = posix_spawn_file_actions_adddup2(&s.actions, in.fd, 0);
    if (!rc) rc = posix_spawn_file_actions_adddup2(&s.actions, out.fd, 1);
    if (!rc && err.fd >= 0) rc = posix_spawn_file_actions_adddup2(&s.actions, err.fd, 2);
    // Nothing of ours beyond the three standard streams reaches the aligner.
    if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
    // A clean signal state: the run's threads may block or ignore signals (SIGXFSZ) that the
    // aligner must see as usual.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (!rc) rc = posix_spawnattr_setsigmask(&s.attr, &none);
    if (!rc) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
    // A process group of its own, so that a run that is stopped ends it with all of its children
    // (a script's aligner) rather than leaving them to init.
    if (!rc) rc = posix_spawnattr_setpgroup(&s.attr, 0);
    // The mask, default signals and group stored above take effect only through these flags.
    if (!rc)
        rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    if (rc) throw std::runtime_error(err_fmt("Failed to run the aligner %s: %s", command.c_str(), std::strerror(rc)));

    std::vector<char*> argv;
    // argv borrows the characters of words and referencePath, which outlive the call.
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(const_cast<char*>(referencePath.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    rc = posix_spawnp(&pid, argv[0], &s.actions, &s.attr, argv.data(), environ);
    if (rc) throw std::runtime_error(err_fmt("Failed to run the aligner %s: %s", command.c_str(), std::strerror(rc)));
    // Both ways out of the wait below call releaseChild, so the pid does not stay registered after
    // this function.
    registerChild(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            // Saved first, as releaseChild may change errno before the message is built.
            const int err = errno;
            releaseChild(pid);
            throw std::runtime_error(
                err_fmt("Failed to wait for the aligner %s: %s", command.c_str(), std::strerror(err)));
        }
    }
    releaseChild(pid);
    // Tested before the exit status, which has a meaning only for a child that exited by itself.
    if (WIFSIGNALED(status))
        throw std::runtime_error(err_fmt("The aligner %s was killed by signal %d (%s)", command.c_str(),
                                         WTERMSIG(status), strsignal(WTERMSIG(status))));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(
            err_fmt("The aligner %s failed with exit status %d", command.c_str(), WEXITSTATUS(status)));
}
