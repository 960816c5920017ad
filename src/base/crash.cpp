#include "base/crash.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <execinfo.h>
#include <string>
#include <system_error>
#include <typeinfo>
#include <ucontext.h>
#include <unistd.h>

#include "base/child_processes.h"

namespace {

constexpr int kMaxFrames = 256;
const int kFatalSignals[] = {SIGABRT, SIGBUS, SIGILL, SIGFPE, SIGSEGV};

// The signal handler may run while another thread (or the interrupted code itself) holds stdio's
// stream lock, so it formats into a stack buffer and writes with write(2): no locks, no allocation.
void writeAll(const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(STDERR_FILENO, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void writeText(const char* text) { writeAll(text, strlen(text)); }

// " %-6s %016lx\n"
void writeRegister(const char* name, unsigned long value) {
    char line[32];
    size_t n = 0;
    line[n++] = ' ';
    size_t len = strlen(name);
    memcpy(line + n, name, len);
    n += len;
    while (len++ < 6) line[n++] = ' ';
    line[n++] = ' ';
    static const char kHex[] = "0123456789abcdef";
    for (int shift = 60; shift >= 0; shift -= 4) line[n++] = kHex[(value >> shift) & 0xf];
    line[n++] = '\n';
    writeAll(line, n);
}

}  // namespace

void onFatalSignal(int signal, siginfo_t* info, void* context) {
    int savedErrno = errno;
    if (context) {
        const mcontext_t& mc = static_cast<ucontext_t*>(context)->uc_mcontext;
        static const struct {
            const char* name;
            int reg;
        } kRegisters[] = {
            {"rax", REG_RAX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rbx", REG_RBX}, {"rsp", REG_RSP},
            {"rbp", REG_RBP}, {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r8", REG_R8},   {"r9", REG_R9},
            {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14},
            {"r15", REG_R15}, {"rip", REG_RIP}, {"rflags", REG_EFL},
        };
        writeText("Registers:\n");
        for (const auto& r : kRegisters) writeRegister(r.name, static_cast<unsigned long>(mc.gregs[r.reg]));
    }
    void* frames[kMaxFrames];
    int count = backtrace(frames, kMaxFrames);
    if (count > 0) {
        writeText("Backtrace:\n");
        backtrace_symbols_fd(frames, count, STDERR_FILENO);
    }
    // A crashed run leaves no program it started running on its own.
    endChildren();
    ::signal(signal, SIG_DFL);
    // A fault repeats when the handler returns, and the default action ends the process. A signal
    // sent by kill/raise/abort is not repeated, so send it again: it is blocked while the handler
    // runs and takes its default effect right after it returns.
    if (!info || info->si_code <= 0) raise(signal);
    errno = savedErrno;
}

void onTerminate() {
    if (std::exception_ptr current = std::current_exception()) {
        std::string message;
        try {
            std::rethrow_exception(current);
        } catch (const std::system_error& e) {
            message = e.what();
            if (message.empty()) message = e.code().message();
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
        }
        const char* name = "";
        char* demangled = nullptr;
        if (const std::type_info* type = abi::__cxa_current_exception_type()) {
            name = type->name();
            if (*name == '*') ++name;
            int status = 0;
            demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
            if (status == 0 && demangled) name = demangled;
        }
        fprintf(stderr, "Uncaught exception \"%s\": %s\n", name, message.c_str());
        fflush(stderr);
        free(demangled);
    }
    abort();
}

void installCrashHandlers() {
    // Load the unwinder now: loading it for the first time inside a crashed process may fail.
    // (A call for zero frames returns before loading anything, so ask for one.)
    void* warmUp[1];
    backtrace(warmUp, 1);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int s : kFatalSignals) sigaction(s, &action, nullptr);
    std::set_terminate(onTerminate);
}
