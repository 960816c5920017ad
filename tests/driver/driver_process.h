#pragma once
// Runs the real driver binary and captures its exit status and output.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

struct DriverResult {
    int status = -1;  // exit status, or -1 when the process did not exit normally
    pid_t pid = 0;
    std::string out;
    std::string err;
};

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs MORVATEL_DRIVER with `args` in `cwd` (when not empty). `beforeExec` runs in the child just
// before exec: the driver keeps the child's process id, so the hook can prepare pid-named paths.
inline DriverResult runDriver(const std::vector<std::string>& args, const std::string& cwd = "",
                              const std::function<void()>& beforeExec = {},
                              const std::vector<std::string>& env = {}) {
    char outName[] = "/tmp/driver_out_XXXXXX";
    char errName[] = "/tmp/driver_err_XXXXXX";
    int outFd = mkstemp(outName), errFd = mkstemp(errName);
    DriverResult r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outFd, 1);
        dup2(errFd, 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(120);
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        if (beforeExec) beforeExec();
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(MORVATEL_DRIVER));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(MORVATEL_DRIVER, argv.data());
        _exit(121);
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
