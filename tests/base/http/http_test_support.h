// Loopback servers for the HTTP tests: a canned-response socket server in this process and helpers
// to start and stop small Python servers. Everything binds 127.0.0.1 and is stopped by the test.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace httptest {

inline std::string makeTempDir() {
    char tmpl[] = "/tmp/morvatel-http-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline int listenLoopback(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0 || listen(fd, 16) != 0)
        throw std::runtime_error("cannot listen on loopback");
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr*)&a, &len);
    port = ntohs(a.sin_port);
    return fd;
}

// A port that was free a moment ago, for servers that want a port on their command line.
inline int freePort() {
    int port;
    int fd = listenLoopback(port);
    close(fd);
    return port;
}

// Serves one canned reply per accepted connection, in order, and records each request's head
// (everything up to the blank line, plus any bytes that came with it).
class CannedServer {
public:
    explicit CannedServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
        fd_ = listenLoopback(port_);
        thread_ = std::thread([this] { run(); });
    }
    ~CannedServer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    void run() {
        for (size_t i = 0; i < replies_.size() && !stop_; ++i) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string req;
            char buf[4096];
            while (req.find("\r\n\r\n") == std::string::npos) {
                pollfd q = {c, POLLIN, 0};
                if (poll(&q, 1, 5000) <= 0) break;
                ssize_t k = recv(c, buf, sizeof buf, 0);
                if (k <= 0) break;
                req.append(buf, (size_t)k);
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(req);
            }
            const std::string& r = replies_[i];
            size_t off = 0;
            while (off < r.size()) {
                ssize_t k = send(c, r.data() + off, r.size() - off, MSG_NOSIGNAL);
                if (k <= 0) break;
                off += (size_t)k;
            }
            shutdown(c, SHUT_WR);
            // Let the client read everything before the socket goes away.
            pollfd q = {c, POLLIN, 0};
            while (poll(&q, 1, 2000) > 0 && recv(c, buf, sizeof buf, 0) > 0) {
            }
            close(c);
        }
    }

    std::vector<std::string> replies_;
    std::vector<std::string> requests_;
    std::mutex mutex_;
    std::atomic<bool> stop_{false};
    int fd_;
    int port_;
    std::thread thread_;
};

// A child process started by the test and stopped (by its own process id) when this goes away.
class ChildProcess {
public:
    // Starts argv; when readyLine is set, waits (up to 20 s) for the child to print a first line
    // on its standard output and keeps it.
    ChildProcess(const std::vector<std::string>& argv, bool readyLine,
                 const std::vector<std::pair<std::string, std::string>>& env = {}) {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        outFd_ = out[0];
        if (readyLine) {
            std::string line;
            char c;
            pollfd p = {outFd_, POLLIN, 0};
            while (poll(&p, 1, 20000) > 0 && read(outFd_, &c, 1) == 1 && c != '\n') line += c;
            first_ = line;
        }
    }
    ~ChildProcess() { stop(); }
    void stop() {
        if (pid_ > 0) {
            // A program that catches SIGTERM may take its time to act on it (tinyproxy once sat
            // on it until ctest's timeout): ten seconds' grace, then SIGKILL.
            kill(pid_, SIGTERM);
            int st;
            bool gone = false;
            for (int i = 0; i < 100 && !gone; ++i) {
                gone = waitpid(pid_, &st, WNOHANG) == pid_;
                if (!gone) usleep(100000);
            }
            if (!gone) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &st, 0);
            }
            pid_ = -1;
        }
        if (outFd_ >= 0) {
            close(outFd_);
            outFd_ = -1;
        }
    }
    const std::string& firstLine() const { return first_; }
    pid_t pid() const { return pid_; }
    // False once the child has exited (it is reaped then).
    bool running() {
        int st;
        if (pid_ > 0 && waitpid(pid_, &st, WNOHANG) == pid_) pid_ = -1;
        return pid_ > 0;
    }

private:
    pid_t pid_ = -1;
    int outFd_ = -1;
    std::string first_;
};

// Waits until something accepts connections on the port (up to 10 s).
inline bool waitForPort(int port) {
    for (int i = 0; i < 200; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        bool ok = connect(fd, (sockaddr*)&a, sizeof a) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The inode of the IPv4 socket listening on the port (0 when none), from /proc/net/tcp.
inline unsigned long listeningInode(int port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
        const size_t colon = local.find(':');
        if (state == "0A" && colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port)
            return inode;
    }
    return 0;
}

// Whether the process holds the socket with that inode among its open files.
inline bool processHoldsSocket(pid_t pid, unsigned long inode) {
    const std::string want = "socket:[" + std::to_string(inode) + "]";
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        char target[256];
        const ssize_t n = readlink(e.path().c_str(), target, sizeof target);
        if (n > 0 && std::string(target, (size_t)n) == want) return true;
    }
    return false;
}

// Starts a program that listens on a port given on its command line (argvFor(port)). The port is
// one that was free a moment ago; another process may take it before the program binds it, so
// when the program exits (it could not bind) or is not the one listening, it is stopped and
// started again on a fresh port. Returns null (and says why) when that keeps failing.
inline std::unique_ptr<ChildProcess> startListeningProgram(const std::function<std::vector<std::string>(int)>& argvFor,
                                                           int& port, std::string& why) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = freePort();
        auto child = std::make_unique<ChildProcess>(argvFor(port), false);
        // The program gives no sign of readiness but its listening socket: look for it (10 s).
        for (int i = 0; i < 500 && child->running(); ++i) {
            const unsigned long inode = listeningInode(port);
            if (inode != 0 && processHoldsSocket(child->pid(), inode)) return child;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        why = child->running() ? "it did not listen on port " + std::to_string(port) + " within 10 s"
                               : "it exited (port " + std::to_string(port) + " taken?)";
    }
    return nullptr;
}

// Sets an environment variable for the life of the object and puts the old value back after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool had_;
};

inline bool haveProgram(const std::string& name) {
    std::string cmd = "command -v " + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// The system's Python (the Debian package), which starts much faster than a wrapper on PATH.
inline std::string python() {
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// A python test server started on loopback for one test and stopped after it: it prints its port
// on its first line and logs one line per request to a file. `args` go before the log file's path,
// `extra` after it.
class LoggingScriptServer {
public:
    LoggingScriptServer(const std::string& script, const std::vector<std::string>& args,
                        const std::vector<std::string>& extra)
        : dir_(makeTempDir()) {
        std::vector<std::string> argv = {python(), script};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(dir_ + "/log");
        argv.insert(argv.end(), extra.begin(), extra.end());
        writeFile(dir_ + "/log", "");
        child_ = std::make_unique<ChildProcess>(argv, true);
        port_ = atoi(child_->firstLine().c_str());
        if (port_ <= 0) throw std::runtime_error("test server " + script + " did not start");
    }
    ~LoggingScriptServer() {
        child_.reset();
        std::system(("rm -rf " + dir_).c_str());
    }
    int port() const { return port_; }
    std::vector<std::string> log() const {
        std::vector<std::string> out;
        std::stringstream ss(readFile(dir_ + "/log"));
        std::string line;
        while (std::getline(ss, line)) out.push_back(line);
        return out;
    }

private:
    std::string dir_;
    std::unique_ptr<ChildProcess> child_;
    int port_ = 0;
};

// A Python server of fixed answers: routes maps a path to "status body"; every request's path is
// appended to log. Prints its port on the first line.
inline const char* kStaticServerPy = R"(
import http.server, json, sys
routes = json.load(open(sys.argv[1]))
log = sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_GET(self):
        with open(log, 'a') as f:
            f.write(self.path + '\n')
        status, body = routes.get(self.path, [404, 'not found'])
        data = body.encode()
        self.send_response(status)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(('127.0.0.1', 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)";

class StaticServer : public LoggingScriptServer {
public:
    // routes: path -> (status, body)
    explicit StaticServer(const std::vector<std::tuple<std::string, int, std::string>>& routes)
        : StaticServer(writeFiles(routes)) {}
    ~StaticServer() { std::system(("rm -rf " + files_).c_str()); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

private:
    explicit StaticServer(const std::string& files)
        : LoggingScriptServer(files + "/server.py", {files + "/routes.json"}, {}), files_(files) {}
    // The script and its routes, in a directory of their own.
    static std::string writeFiles(const std::vector<std::tuple<std::string, int, std::string>>& routes) {
        const std::string dir = makeTempDir();
        std::string json = "{";
        for (const auto& [path, status, body] : routes) {
            if (json.size() > 1) json += ",";
            json += "\"" + path + "\": [" + std::to_string(status) + ", \"" + body + "\"]";
        }
        json += "}";
        writeFile(dir + "/routes.json", json);
        writeFile(dir + "/server.py", kStaticServerPy);
        return dir;
    }
    std::string files_;
};

}  // namespace httptest
