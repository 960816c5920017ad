#pragma once
// Runs the driver's entry point inside the test program, in a forked child, for tables of many
// command lines (see runDriverInProcess).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/sanitizers.h"

#if defined(MORVATEL_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

#include "driver/driver.h"
#include "driver/driver_process.h"

namespace driverprocess {

// The last exit handler of a driver run in a forked test program: ends the child as the driver
// program would end, after the run's own handlers and the destructors of the static objects it
// made, but without the destructors of the test program's static objects, which belong to the
// parent (the binary's shared temporary folder among them). A sanitizer build's leak check, which
// would come after them, runs here.
inline void endForkedRun(int status, void*) {
    std::fflush(nullptr);
#if defined(MORVATEL_ASAN)
    __lsan_do_leak_check();
#endif
    _exit(status);
}

}  // namespace driverprocess

// As runDriver, but the driver's entry point (driverMain, linked into every test binary) runs in a
// forked child of the test program instead of a new driver process: same code, same redirections,
// same exit status, no program start. A start of the sanitizer build's driver costs most of a
// CPU-second (registering and poisoning some 400,000 instrumented globals, most of them the
// undefined-behaviour checks' site records, and the page faults of their 50 MB), which a table of
// many bad command lines pays per case; the child keeps the leak scan. A test using this keeps
// some cases on the real program (runDriver). The test
// program must hold no threads when it forks, and must not have used the driver's temporary-file
// registry itself (its exit handler would be the parent's). `mergeErr` sends standard error to
// DriverResult::out, as "2>&1" would.
inline DriverResult runDriverInProcess(const std::vector<std::string>& args, const std::string& cwd = "",
                                       const std::function<void()>& beforeRun = {}, bool mergeErr = false) {
    char outName[] = "/tmp/driver_out_XXXXXX";
    char errName[] = "/tmp/driver_err_XXXXXX";
    int outFd = mkstemp(outName), errFd = mkstemp(errName);
    DriverResult r;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outFd, 1);
        dup2(mergeErr ? outFd : errFd, 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(120);
        if (beforeRun) beforeRun();
        if (on_exit(driverprocess::endForkedRun, nullptr) != 0) _exit(122);
        std::vector<std::string> words = {MORVATEL_DRIVER};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        std::exit(driverMain(static_cast<int>(words.size()), argv.data()));
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.pid = pid;
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    close(outFd);
    close(errFd);
    r.out = slurp(outName);
    r.err = slurp(errName);
    unlink(outName);
    unlink(errName);
    return r;
}
