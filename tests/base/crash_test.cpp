#include "base/crash.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

// In the global namespace so that its demangled name is plain.
class EmptySystemError : public std::system_error {
public:
    EmptySystemError() : std::system_error(std::make_error_code(std::errc::no_such_file_or_directory)) {}
    const char* what() const noexcept override { return ""; }
};

namespace {

struct ChildResult {
    std::string err;
    int status = 0;
};

// Runs body in a forked child with the crash handlers installed and collects its standard error.
ChildResult runChild(void (*body)()) {
    ChildResult result;
    int fds[2];
    if (pipe(fds) != 0) return result;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        installCrashHandlers();
        body();
        // Reached only when the crash did not end the process.
        fputs("still running\n", stderr);
        fflush(stderr);
        _exit(0);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) result.err.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    waitpid(pid, &result.status, 0);
    return result;
}

void raiseSegv() { raise(SIGSEGV); }
void raiseBus() { raise(SIGBUS); }
void raiseIll() { raise(SIGILL); }
void raiseFpe() { raise(SIGFPE); }
void callAbort() { abort(); }
void realFault() {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}

[[gnu::noinline]] void throwRuntimeError() { throw std::runtime_error("shard 7 failed"); }
[[gnu::noinline]] void throwInt() { throw 42; }
[[gnu::noinline]] void throwEmptySystemError() { throw EmptySystemError(); }
// An exception leaving a noexcept function goes straight to the terminate handler.
template <void (*F)()>
void escape() noexcept {
    F();
}

void expectCrashReport(const std::string& err) {
    static const char* const kNames[] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi", "r8",
                                         "r9",  "r10", "r11", "r12", "r13", "r14", "r15", "rip", "rflags"};
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line) && line != "Registers:") {}
    ASSERT_EQ(line, "Registers:") << err;
    std::regex reg(R"( ([a-z0-9]+) +([0-9a-f]{16}))");
    for (const char* name : kNames) {
        ASSERT_TRUE(std::getline(in, line)) << err;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, reg)) << line;
        EXPECT_EQ(m[1], name);
        EXPECT_EQ(line.size(), 1 + 6 + 1 + 16u) << line;  // names padded to six characters
    }
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "Backtrace:");
    int frames = 0;
    while (std::getline(in, line)) ++frames;
    EXPECT_GE(frames, 2) << err;
    EXPECT_LE(frames, 256);
    EXPECT_EQ(err.find("still running"), std::string::npos);
}

}  // namespace

TEST(CrashHandlers, FatalSignalsPrintRegistersAndBacktraceThenDie) {
    struct Case {
        const char* what;
        void (*body)();
        int signal;
    } cases[] = {
        {"raised SIGSEGV", raiseSegv, SIGSEGV}, {"invalid write", realFault, SIGSEGV},
        {"SIGBUS", raiseBus, SIGBUS},           {"SIGILL", raiseIll, SIGILL},
        {"SIGFPE", raiseFpe, SIGFPE},           {"abort", callAbort, SIGABRT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChildResult r = runChild(c.body);
        ASSERT_TRUE(WIFSIGNALED(r.status)) << r.err;
        EXPECT_EQ(WTERMSIG(r.status), c.signal);
        expectCrashReport(r.err);
    }
}

TEST(CrashHandlers, UncaughtExceptionsAreNamedThenAbort) {
    struct Case {
        void (*body)();
        const char* line;
    } cases[] = {
        {escape<throwRuntimeError>, "Uncaught exception \"std::runtime_error\": shard 7 failed\n"},
        {escape<throwInt>, "Uncaught exception \"int\": \n"},
        {escape<throwEmptySystemError>, "Uncaught exception \"EmptySystemError\": No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ChildResult r = runChild(c.body);
        ASSERT_TRUE(WIFSIGNALED(r.status)) << r.err;
        EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
        EXPECT_EQ(r.err.compare(0, strlen(c.line), c.line), 0) << r.err;
        // The abort that follows is reported like any other fatal signal.
        expectCrashReport(r.err);
    }
}

TEST(CrashHandlers, TerminateWithoutExceptionOnlyAborts) {
    ChildResult r = runChild([] { std::terminate(); });
    ASSERT_TRUE(WIFSIGNALED(r.status));
    EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
    EXPECT_EQ(r.err.find("Uncaught exception"), std::string::npos);
    expectCrashReport(r.err);
}
