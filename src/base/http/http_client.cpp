/*
 * Performs HTTP/1.1 requests over plain or TLS sockets and gathers the response in memory.
 * httpFetch lets the authoriser add its headers, then httpRequest checks the request, takes a
 * connection from the configured opener, writes the request and reads the response; a redirect or
 * a status 429 goes round again on a new connection. Sockets are non-blocking: reads and writes
 * try first and wait in poll only when they must. Once a connection's ssl_ is set, the same raw
 * calls go through the TLS library, which is loaded on demand. Failures return false with an
 * explanation in the response.
 */
#include "base/http/http_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base/http/http_auth.h"
#include "base/http/tls_library.h"

namespace {

// Longest status or header line, and most header bytes, accepted from a peer.
constexpr size_t kMaxLine = 8192;
constexpr size_t kMaxHeaderBytes = 64 * 1024;
// Size of the read buffer and also the amount of buffered output that makes HTTPConnection::write
// send.
constexpr size_t kReadBuffer = 16384;
// Counts the first request too, so at most four redirects or retries are followed by another
// request.
constexpr int kMaxAttempts = 5;

// The variable is in seconds and may be fractional: 2.5 gives 2500 ms. HTTPConfig uses it for both
// the connect and the I/O timeout, so one setting replaces both defaults.
int envTimeoutMs(int fallback) {
    const char* v = getenv("MORVATEL_HTTP_TIMEOUT");
    if (!v || !*v) return fallback;
    char* end = nullptr;
    double s = strtod(v, &end);
    // Trailing text such as "10s" is refused, and writing the test as !(s > 0) refuses NaN as
    // well. The limit of one day gives at most 86,400,000 ms, which fits an int.
    if (*end || !(s > 0) || s > 86400) return fallback;
    return (int)(s * 1000);
}

// The library's queued errors for this thread. None can be queued before the library is loaded,
// and a plain-HTTP failure must not load it just to find that out.
std::string opensslErrors() {
    std::string out;
    const TLSLibrary* tls = TLSLibrary::ifLoaded();
    if (!tls) return out;
    unsigned long e;
    // Reading an error also removes it, so the loop leaves the queue empty and a later failure
    // does not report these again. Each text ends in a line break, which a caller may have to
    // strip.
    while ((e = tls->ERR_get_error()) != 0) {
        char buf[256];
        tls->ERR_error_string_n(e, buf, sizeof buf);
        out += buf;
        out += "\n";
    }
    return out;
}

// The setting holds for the whole process. Plain sends also pass MSG_NOSIGNAL, but writes made
// inside the TLS library do not go through that call and depend on this.
void oneTimeSetup() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A peer that closes early must not kill the process when we write to it.
        signal(SIGPIPE, SIG_IGN);
    });
}

// The strict test, for parts of the request line and header names, where even a space would split
// the text differently. Bytes from 0x80 up pass, because the comparison is unsigned.
bool hasBadRequestChar(const std::string& s) {
    for (unsigned char c : s)
        if (c <= ' ' || c == 0x7f) return true;
    return false;
}

// The looser test, for header values, which may contain spaces and tabs but must not start a new
// line.
bool hasLineBreak(const std::string& s) {
    for (unsigned char c : s)
        if (c == '\r' || c == '\n' || c == 0) return true;
    return false;
}

// Removes a whole run of line-end characters, so lines ending in a bare line feed are accepted
// like those ending in CR LF.
void chompLine(std::string& line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
}

bool isIpLiteral(const std::string& host) {
    // Sixteen bytes hold an IPv6 address, the larger of the two results.
    unsigned char tmp[16];
    return inet_pton(AF_INET, host.c_str(), tmp) == 1 || inet_pton(AF_INET6, host.c_str(), tmp) == 1;
}

std::string lower(std::string s) {
    for (char& c : s) c = (char)tolower((unsigned char)c);
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// HTTPConnection

HTTPConnection::HTTPConnection(int fd, int ioTimeoutMs)
    : fd_(fd), timeoutMs_(ioTimeoutMs), rbuf_(kReadBuffer) {}

// ssl_ can only have been made by a loaded library, so ifLoaded is not null here. The TLS object
// goes first because it still refers to the descriptor, which it does not close itself.
HTTPConnection::~HTTPConnection() {
    if (ssl_) TLSLibrary::ifLoaded()->SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
}

// The timeout starts afresh with each call and after each interrupted poll, so it limits how long
// the peer may stay silent, not how long the whole exchange takes. An error or hang-up on the
// socket also counts as ready; the read or write that follows then reports the cause.
bool HTTPConnection::waitFor(bool forWrite) {
    struct pollfd p = {fd_, (short)(forWrite ? POLLOUT : POLLIN), 0};
    for (;;) {
        int r = poll(&p, 1, timeoutMs_);
        if (r > 0) return true;
        if (r == 0) {
            timedOut_ = true;
            lastError_ = "timed out waiting for the peer";
            return false;
        }
        if (errno != EINTR) {
            lastError_ = std::string("poll: ") + ::strerror(errno);
            return false;
        }
    }
}

// Returns the number of bytes read, 0 when the peer has closed, or -1 with lastError_ set. It may
// return fewer bytes than asked for.
long HTTPConnection::rawRead(void* dst, size_t n) {
    for (;;) {
        if (ssl_) {
            const TLSLibrary& tls = *TLSLibrary::ifLoaded();
            // SSL_get_error also looks at this thread's error queue, so an old entry would make a
            // harmless result look like a failure.
            tls.ERR_clear_error();
            // SSL_read takes an int, so the size is capped at 1 GiB; callers loop for the rest.
            int r = tls.SSL_read(ssl_, dst, (int)std::min<size_t>(n, 1 << 30));
            if (r > 0) return r;
            int e = tls.SSL_get_error(ssl_, r);
            if (e == SSL_ERROR_WANT_READ) {
                if (!waitFor(false)) return -1;
                continue;
            }
            // A TLS read may first have to send protocol data, so the direction to wait for comes
            // from the library and not from the operation.
            if (e == SSL_ERROR_WANT_WRITE) {
                if (!waitFor(true)) return -1;
                continue;
            }
            // The peer ended the TLS session properly; reported as 0, as recv does for a closed
            // plain socket.
            if (e == SSL_ERROR_ZERO_RETURN) return 0;
            lastError_ = "TLS read failed: " + opensslErrors();
            return -1;
        }
        ssize_t r = recv(fd_, dst, n, 0);
        if (r >= 0) return (long)r;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!waitFor(false)) return -1;
            continue;
        }
        if (errno == EINTR) continue;
        lastError_ = std::string("read failed: ") + ::strerror(errno);
        return -1;
    }
}

// Loops over partial writes until all n bytes are out. After a failure some of them may already
// have reached the peer, so the same data cannot simply be sent again.
bool HTTPConnection::rawWrite(const char* data, size_t n) {
    while (n > 0) {
        if (ssl_) {
            const TLSLibrary& tls = *TLSLibrary::ifLoaded();
            tls.ERR_clear_error();
            int r = tls.SSL_write(ssl_, data, (int)std::min<size_t>(n, 1 << 30));
            if (r > 0) {
                data += r;
                n -= (size_t)r;
                continue;
            }
            int e = tls.SSL_get_error(ssl_, r);
            // Neither data nor n changes before the retry: the library expects an unfinished
            // SSL_write to be repeated with the same arguments.
            if (e == SSL_ERROR_WANT_READ) {
                if (!waitFor(false)) return false;
                continue;
            }
            if (e == SSL_ERROR_WANT_WRITE) {
                if (!waitFor(true)) return false;
                continue;
            }
            lastError_ = "TLS write failed: " + opensslErrors();
            return false;
        }
        ssize_t r = send(fd_, data, n, MSG_NOSIGNAL);
        if (r > 0) {
            data += r;
            n -= (size_t)r;
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(true)) return false;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        lastError_ = std::string("write failed: ") + ::strerror(errno);
        return false;
    }
    return true;
}

// True may only mean that the bytes are buffered: below 16384 bytes nothing is sent, so the last
// write of a message has to be followed by flush.
bool HTTPConnection::write(const void* data, size_t n) {
    wbuf_.append((const char*)data, n);
    if (wbuf_.size() >= kReadBuffer) return flush();
    return true;
}

bool HTTPConnection::flush() {
    bool ok = rawWrite(wbuf_.data(), wbuf_.size());
    // Emptied after a failure too, so a later flush does not repeat bytes that may have been sent
    // in part.
    wbuf_.clear();
    return ok;
}

// Returns the length including the line feed, which stays in line; 0 when the peer closed before
// any byte; -1 on failure or when the line is too long. If the peer closes in the middle of a
// line, the part received is returned without a line feed.
long HTTPConnection::readLine(std::string& line, size_t maxLen) {
    line.clear();
    for (;;) {
        if (rpos_ == rlen_) {
            long k = rawRead(rbuf_.data(), rbuf_.size());
            if (k < 0) return -1;
            if (k == 0) return (long)line.size();
            // A refill happens only when the buffer is used up, so nothing unread is overwritten.
            rpos_ = 0;
            rlen_ = (size_t)k;
        }
        const char* start = rbuf_.data() + rpos_;
        const char* nl = (const char*)memchr(start, '\n', rlen_ - rpos_);
        // With "ab\r\ncd" in the buffer, 4 bytes are taken and "cd" stays for the next call.
        // Without a line feed everything is taken and the loop reads more.
        size_t take = nl ? (size_t)(nl - start) + 1 : rlen_ - rpos_;
        // Checked before appending, so line does not grow beyond maxLen however much the peer
        // sends.
        if (line.size() + take > maxLen) {
            lastError_ = "line too long";
            return -1;
        }
        line.append(start, take);
        rpos_ += take;
        if (nl) return (long)line.size();
    }
}

long HTTPConnection::read(void* dst, size_t n) {
    if (n == 0) return 0;
    // The start of a body often arrives together with the headers and then sits in the buffer, so
    // it must be handed out before the socket is read. Once the buffer is empty, data goes
    // straight to dst. Either way the result may be shorter than n.
    if (rpos_ < rlen_) {
        size_t take = std::min(n, rlen_ - rpos_);
        memcpy(dst, rbuf_.data() + rpos_, take);
        rpos_ += take;
        return (long)take;
    }
    return rawRead(dst, n);
}

bool HTTPConnection::readExact(void* dst, size_t n) {
    char* p = (char*)dst;
    while (n > 0) {
        long k = read(p, n);
        if (k <= 0) {
            // A close is no error to read, but here bytes are still owed, so it gets a text of its
            // own unless an earlier error is already recorded.
            if (k == 0 && lastError_.empty()) lastError_ = "connection closed early";
            return false;
        }
        p += k;
        n -= (size_t)k;
    }
    return true;
}

bool HTTPConnection::startTls(SSL_CTX* ctx, const std::string& host, std::string& err) {
    if (!ctx) {
        err = "no TLS context";
        return false;
    }
    // Bytes still buffered were meant as plain text; they must leave before ssl_ is set, or a
    // later flush would send them encrypted.
    if (!flush()) {
        err = lastError_;
        return false;
    }
    const TLSLibrary* lib = TLSLibrary::tryGet(err);
    if (!lib) return false;
    const TLSLibrary& tls = *lib;
    // From here on rawRead and rawWrite use TLS. If a later step fails, ssl_ stays set and the
    // destructor frees it, so the connection must be dropped.
    ssl_ = tls.SSL_new(ctx);
    if (!ssl_ || tls.SSL_set_fd(ssl_, fd_) != 1) {
        err = opensslErrors();
        return false;
    }
    // An address is matched against the address entries of the certificate. The server-name
    // extension carries only DNS names, so it is sent just in the other branch, where the
    // certificate is matched against the name.
    if (isIpLiteral(host)) {
        tls.X509_VERIFY_PARAM_set1_ip_asc(tls.SSL_get0_param(ssl_), host.c_str());
    } else {
        // SSL_set_tlsext_host_name
        tls.SSL_ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                     (void*)host.c_str());
        tls.SSL_set1_host(ssl_, host.c_str());
    }
    tls.SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
    for (;;) {
        tls.ERR_clear_error();
        // On a non-blocking socket the handshake takes several calls, each continuing where the
        // last one stopped once the socket is ready.
        int r = tls.SSL_connect(ssl_);
        if (r == 1) break;
        int e = tls.SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            if (waitFor(e == SSL_ERROR_WANT_WRITE)) continue;
            err = lastError_;
            return false;
        }
        // A rejected certificate is named by its own reason, which says more than the general
        // handshake error in the queue; the queue is then cleared so that this error does not show
        // up in a later message.
        long v = tls.SSL_get_verify_result(ssl_);
        if (v != X509_V_OK) {
            err = std::string("certificate verification failed: ") +
                  tls.X509_verify_cert_error_string(v);
            tls.ERR_clear_error();
        } else {
            err = opensslErrors();
            // When the peer just drops the connection, the queue can be empty.
            if (err.empty()) err = "connection closed during the handshake";
            while (!err.empty() && err.back() == '\n') err.pop_back();
        }
        return false;
    }
    // Rest of the exchange is read through TLS; anything already buffered was plain text.
    rpos_ = rlen_ = 0;
    return true;
}

// ---------------------------------------------------------------------------------------------
// HTTPConfig and HTTPOpener

HTTPConfig::HTTPConfig() : connectTimeoutMs(envTimeoutMs(20000)), ioTimeoutMs(envTimeoutMs(60000)) {}

// Releases the opener while the other members of the configuration still exist.
HTTPConfig::~HTTPConfig() { opener.reset(); }

HTTPOpener::HTTPOpener(const HTTPConfig& config) : config_(config) {
    oneTimeSetup();
}

// Built at the first TLS connection, so plain HTTP does not load the library. Threads arriving
// meanwhile wait for the one building it. The result is null when the library or the context is
// unavailable, and that outcome is kept: the set-up is not run a second time.
SSL_CTX* HTTPOpener::tlsContext() const {
    std::call_once(tlsOnce_, [this] { initTlsContext(); });
    return ctx_;
}

HTTPOpener::~HTTPOpener() {
    // A context exists only if the library was loaded, so ifLoaded is not null. TLS objects made
    // from the context hold their own reference to it.
    if (ctx_) TLSLibrary::ifLoaded()->SSL_CTX_free(ctx_);
}

void HTTPOpener::initTlsContext() const {
    // The reason can be dropped, because HTTPOpener::startTls asks for the library first and
    // reports it there.
    std::string unused;
    const TLSLibrary* lib = TLSLibrary::tryGet(unused);
    if (!lib) return;
    const TLSLibrary& tls = *lib;
    ctx_ = tls.SSL_CTX_new(tls.TLS_client_method());
    if (!ctx_) return;
    // SSL_CTX_set_mode and SSL_CTX_set_min_proto_version
    tls.SSL_CTX_ctrl(ctx_, SSL_CTRL_MODE, SSL_MODE_AUTO_RETRY, nullptr);
    // Peers that offer nothing newer than TLS 1.1 fail the handshake.
    tls.SSL_CTX_ctrl(ctx_, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    // Bodies are framed by their length or chunks; a peer that closes without close_notify after
    // a complete body is common and harmless.
    tls.SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Servers are always verified: against the system trust store (SSL_CERT_FILE and SSL_CERT_DIR
    // are honoured) plus any certificates of the configuration.
    tls.SSL_CTX_set_default_verify_paths(ctx_);
    tls.SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    X509_STORE* store = tls.SSL_CTX_get_cert_store(ctx_);
    // The certificate is in binary DER form. d2i_X509 moves the pointer it is given, hence the
    // local p, and the store takes its own reference, so ours is freed at once.
    auto addTrusted = [&](const std::string& der) {
        const unsigned char* p = (const unsigned char*)der.data();
        X509* cert = tls.d2i_X509(nullptr, &p, (long)der.size());
        if (!cert) return false;
        tls.X509_STORE_add_cert(store, cert);
        tls.X509_free(cert);
        return true;
    };
    if (!config_.caCertificate.empty()) {
        if (!addTrusted(config_.caCertificate)) return;
        const unsigned char* p = (const unsigned char*)config_.caCertificate.data();
        X509* cert = tls.d2i_X509(nullptr, &p, (long)config_.caCertificate.size());
        if (cert) {
            tls.SSL_CTX_add_client_CA(ctx_, cert);
            tls.X509_free(cert);
        }
    }
    if (!config_.clientCertificate.empty()) {
        const unsigned char* p = (const unsigned char*)config_.clientCertificate.data();
        X509* cert = tls.d2i_X509(nullptr, &p, (long)config_.clientCertificate.size());
        if (!cert) return;
        // The context keeps its own reference, so freeing ours is right; the same goes for the key
        // below.
        tls.SSL_CTX_use_certificate(ctx_, cert);
        tls.X509_free(cert);
    }
    if (!config_.clientKey.empty()) {
        const unsigned char* p = (const unsigned char*)config_.clientKey.data();
        EVP_PKEY* key = tls.d2i_AutoPrivateKey(nullptr, &p, (long)config_.clientKey.size());
        if (!key) return;
        tls.SSL_CTX_use_PrivateKey(ctx_, key);
        tls.EVP_PKEY_free(key);
    }
    if (config_.rootCertificates)
        for (const std::string& der : *config_.rootCertificates) addTrusted(der);
    // Adding certificates may leave entries in the error queue, which would otherwise turn up in
    // the message of some later failure.
    tls.ERR_clear_error();
}

bool HTTPOpener::startTls(HTTPConnection& conn, const std::string& host, HTTPResponse& response) {
    std::string err;
    // Asked first so that a library that cannot be loaded is reported with its own reason and not
    // as a missing context.
    if (!TLSLibrary::tryGet(err)) {
        httpConnectFailure(response, "TLS handshake with " + host + " failed: " + err + "\n");
        return false;
    }
    if (conn.startTls(tlsContext(), host, err)) return true;
    httpConnectFailure(response, "TLS handshake with " + host + " failed: " + err + "\n");
    return false;
}

std::unique_ptr<HTTPConnection> HTTPOpener::connect(HTTPRequest& request, HTTPResponse& response) {
    // getaddrinfo accepts service names as well as numbers, so without a port the scheme itself
    // selects one: "https" gives 443.
    const std::string& service = request.port.empty() ? request.scheme : request.port;
    auto conn = openConnection(request.host, service, response, config_);
    if (!conn) return nullptr;
    // When the handshake fails, conn goes out of scope and closes the socket; the response already
    // holds the reason.
    if (request.scheme == "https" && !startTls(*conn, request.host, response)) return nullptr;
    return conn;
}

std::string HTTPOpener::describe() const { return "DIRECT"; }

// ---------------------------------------------------------------------------------------------
// URLs, connections and the wire format

void splitUserInfo(const std::string& userInfo, std::string& user, std::string& password) {
    // Only the first colon separates: "bob:a:b" gives user "bob" and password "a:b". Without a
    // colon everything is the user and the password is empty.
    size_t c = userInfo.find(':');
    user = userInfo.substr(0, c);
    password = c == std::string::npos ? std::string() : userInfo.substr(c + 1);
}

// Returns whether a port was given. Parts that are absent leave their output untouched, so the
// caller has to clear them first, as parseUrl does. "bob:pw@h:8080" gives user "bob", password
// "pw", host "h" and port "8080".
bool splitAuthority(const std::string& authority, std::string& user, std::string& password, std::string& host,
                    std::string& port) {
    std::string rest = authority;
    size_t p = rest.find('@');
    if (p != std::string::npos) {
        splitUserInfo(rest.substr(0, p), user, password);
        rest = rest.substr(p + 1);
    }
    p = rest.find(':');
    if (p == std::string::npos) {
        host = rest;
        return false;
    }
    port = rest.substr(p + 1);
    host = rest.substr(0, p);
    return true;
}

bool parseUrl(const std::string& url, std::string& scheme, std::string& host, std::string& port,
              std::string& user, std::string& password, std::string& path, std::string& query) {
    scheme.clear(), host.clear(), port.clear(), user.clear(), password.clear(), path.clear(),
        query.clear();
    std::string rest = url;
    size_t p = url.find("://");
    if (p != std::string::npos) {
        scheme = url.substr(0, p);
        rest = url.substr(p + 3);
    }
    p = rest.find('/');
    if (p != std::string::npos) {
        path = rest.substr(p);
        rest.resize(p);
    }
    splitAuthority(rest, user, password, host, port);
    p = path.find('?');
    if (p != std::string::npos) {
        query = path.substr(p + 1);
        path.resize(p);
    }
    return true;
}

// The fields are overwritten before they are checked, so after false the request holds the refused
// URL and must not be used.
bool HTTPRequest::setUrl(const std::string& url) {
    parseUrl(url, scheme, host, port, user, password, path, query);
    // These go into the request line and the Host header: a blank or line break there would
    // change what is sent.
    if (hasBadRequestChar(path) || hasBadRequestChar(query) || hasBadRequestChar(host) ||
        hasBadRequestChar(port))
        return false;
    // A caller that wants another method has to set it after this call.
    method = "GET";
    return true;
}

// The status is made up locally and did not come from a server; the reason text tells the two
// apart. Being non-zero, it also tells httpRequest that the failure has already been described.
void httpConnectFailure(HTTPResponse& response, const std::string& text) {
    response.status = 400;
    response.reason = "Failed to open connection";
    response.content = text;
}

// Tries the resolved addresses in the order given and keeps the first that connects. When none
// does, the response names only the last failure, through step and err.
std::unique_ptr<HTTPConnection> openConnection(const std::string& host, const std::string& service,
                                               HTTPResponse& response, const HTTPConfig& config) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        httpConnectFailure(response,
                           "Failed to resolve hostname " + host + ": " + gai_strerror(rc) + "\n");
        return nullptr;
    }
    int fd = -1;
    const char* step = "connect";
    int err = 0;
    for (struct addrinfo* a = list; a; a = a->ai_next) {
        // Non-blocking, so that connecting and all later I/O can be limited by poll;
        // close-on-exec, so that child programs do not inherit the connection.
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            step = "create socket";
            err = errno;
            continue;
        }
        int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (r < 0 && errno == EINPROGRESS) {
            struct pollfd p = {fd, POLLOUT, 0};
            // The limit applies to each address: at 20 seconds, three addresses that do not answer
            // take a minute.
            do r = poll(&p, 1, config.connectTimeoutMs);
            while (r < 0 && errno == EINTR);
            if (r == 0) {
                // Stored in errno so that the common failure branch below handles a timeout like
                // any other error.
                errno = ETIMEDOUT;
                r = -1;
            } else if (r > 0) {
                // Being writable only means that the attempt has ended; whether it succeeded must
                // be read from SO_ERROR.
                int soerr = 0;
                socklen_t len = sizeof soerr;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
                if (soerr != 0) {
                    errno = soerr;
                    r = -1;
                } else {
                    r = 0;
                }
            }
        }
        if (r < 0) {
            step = "connect";
            // Saved before close, which may change errno.
            err = errno;
            ::close(fd);
            fd = -1;
            continue;
        }
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0) {
            step = "turn on keepalive";
            err = errno;
            ::close(fd);
            fd = -1;
            continue;
        }
        // A dead peer is noticed after 600 idle seconds and 8 unanswered probes 75 seconds apart,
        // 600 + 8 * 75 = 1200 seconds in all. The results are ignored, because the connection also
        // works with the system's defaults.
        int idle = 600, intvl = 75, cnt = 8;
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
        break;
    }
    freeaddrinfo(list);
    if (fd < 0) {
        httpConnectFailure(response,
                           std::string("Failed to ") + step + ": " + ::strerror(err) + "\n");
        return nullptr;
    }
    return std::make_unique<HTTPConnection>(fd, config.ioTimeoutMs);
}

// Copies all parts verbatim, so they must have passed the checks in httpRequest. It adds no
// headers of its own: whatever describes the body must already be in request.headers.
bool writeRequest(HTTPConnection& conn, const HTTPRequest& request) {
    std::string head = request.method + " " + request.path;
    if (!request.query.empty()) head += "?" + request.query;
    head += " HTTP/1.1\r\n";
    for (const auto& [name, value] : request.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    return conn.write(head) && conn.write(request.body) && conn.flush();
}

namespace {

bool failRead(HTTPConnection& conn, HTTPResponse& response, const std::string& what) {
    // Tested first, because a timeout sets lastError_ as well. The text replaces any body read so
    // far, and the fixed result lets callers return this call directly.
    if (conn.timedOut())
        response.content = "Timed out waiting for the server (" + what + ")\n";
    else if (!conn.lastError().empty())
        response.content = "Failed to read " + what + ": " + conn.lastError() + "\n";
    else
        response.content = "Failed to read " + what + ": connection closed early\n";
    return false;
}

bool tooLarge(HTTPResponse& response, unsigned long long n, size_t limit) {
    response.content = "Response body of " + std::to_string(n) + " bytes exceeds the " +
                       std::to_string(limit) + " bytes expected\n";
    return false;
}

// Appends exactly n bytes, or nothing: on failure the content shrinks back to its former length.
// The size must be checked against the limit beforehand, since the memory is taken before anything
// is read.
bool readBody(HTTPConnection& conn, HTTPResponse& response, size_t n) {
    size_t start = response.content.size();
    response.content.resize(start + n);
    if (!conn.readExact(response.content.data() + start, n)) {
        response.content.resize(start);
        return false;
    }
    return true;
}

}  // namespace

bool readResponse(HTTPConnection& conn, HTTPResponse& response, bool headOnly, size_t maxContent) {
    std::string line;
    // A result of 0, a close before any byte, is a failure here because a response must have a
    // status line.
    if (conn.readLine(line, kMaxLine) <= 0) return failRead(conn, response, "the status line");
    chompLine(line);
    if (line.compare(0, 5, "HTTP/") != 0) {
        response.content = "Malformed status line\n";
        return false;
    }
    // In "HTTP/1.1 200 OK" the first space is at 8 and the second at 12, which gives version
    // "1.1", status 200 and reason "OK".
    size_t sp = line.find(' ');
    if (sp == std::string::npos) {
        response.content = "Malformed status line\n";
        return false;
    }
    std::string version = line.substr(5, sp - 5);
    if (version == "1.1")
        response.version = 11;
    else if (version == "1.0")
        response.version = 10;
    else if (version == "0.9")
        response.version = 9;
    else {
        response.content = "Unsupported HTTP version\n";
        return false;
    }
    // The second space is required even when no reason follows it.
    size_t sp2 = line.find(' ', sp + 1);
    if (sp2 == std::string::npos) {
        response.content = "Malformed status line\n";
        return false;
    }
    response.status = atoi(line.substr(sp + 1, sp2 - sp - 1).c_str());
    response.reason = line.substr(sp2 + 1);

    size_t headerBytes = 0;
    std::string last;
    for (;;) {
        long k = conn.readLine(line, kMaxLine);
        if (k < 0) return failRead(conn, response, "the headers");
        if (k == 0) break;
        // Counts the lines with their ends, so many short headers are limited just as a few long
        // ones are.
        headerBytes += (size_t)k;
        if (headerBytes > kMaxHeaderBytes) {
            response.content = "Response headers too large\n";
            return false;
        }
        chompLine(line);
        // Must come before the look at line[0] below, which needs a character to be there.
        if (line.empty()) break;
        if (line[0] == ' ' || line[0] == '\t') {
            if (last.empty()) {
                response.content = "Header continuation before any header\n";
                return false;
            }
            // A line that starts with a blank continues the previous header, including one already
            // joined from repeated headers.
            response.headers[last] += line;
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            response.content = "Malformed header line\n";
            return false;
        }
        // Stored in lower case, so the lookups below and in httpFetch find a header however the
        // server spelled it.
        std::string name = lower(line.substr(0, colon));
        size_t v = colon + 1;
        while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
        std::string value = line.substr(v);
        // Repeated headers are joined with a comma. Two Content-Length headers of 5 thus become
        // "5,5", which the number check below rejects.
        auto it = response.headers.find(name);
        if (it != response.headers.end())
            it->second += "," + value;
        else
            response.headers.emplace(name, value);
        last = name;
    }
    // The answer to a HEAD request may announce a length but carries no body, so reading on would
    // wait for bytes that do not come.
    if (headOnly) return true;

    auto cl = response.headers.find("content-length");
    if (cl != response.headers.end()) {
        const std::string& text = cl->second;
        char* end = nullptr;
        // strtoll sets errno on overflow but does not reset it on success, so an old value would
        // look like an overflow.
        errno = 0;
        long long n = strtoll(text.c_str(), &end, 10);
        if (text.empty() || *end || errno || n < 0) {
            response.content = "Invalid content-length\n";
            return false;
        }
        // Refused on the announced length alone, before memory is taken for it.
        if ((unsigned long long)n > maxContent) return tooLarge(response, (unsigned long long)n, maxContent);
        if (n > 0 && !readBody(conn, response, (size_t)n))
            return failRead(conn, response, "the body");
    }
    auto te = response.headers.find("transfer-encoding");
    if (te != response.headers.end() && te->second == "chunked") {
        for (;;) {
            long k = conn.readLine(line, kMaxLine);
            if (k < 0) return failRead(conn, response, "a chunk size");
            if (k == 0) return true;
            char* end = nullptr;
            errno = 0;
            // Sizes are hexadecimal, and parsing stops at the first other character, so
            // "1a;name=x" gives 26.
            long long size = strtoll(line.c_str(), &end, 16);
            if (errno || size < 0) {
                response.content = "Invalid chunk size\n";
                return false;
            }
            if (size > 0) {
                // The limit covers the sum of all chunks. The content does not exceed maxContent,
                // so the subtraction cannot wrap: with a limit of 100 and 60 bytes held, a chunk
                // of 48 is refused because only 40 fit.
                if ((unsigned long long)size > maxContent - response.content.size())
                    return tooLarge(response, response.content.size() + (unsigned long long)size,
                                    maxContent);
                if (!readBody(conn, response, (size_t)size))
                    return failRead(conn, response, "a chunk");
            }
            // The data of a chunk is followed by a line end of its own, which must be consumed
            // before the next size can be read.
            if (conn.readLine(line, kMaxLine) <= 0) return failRead(conn, response, "a chunk end");
            if (size == 0) return true;
        }
    }
    return true;
}

// One exchange on one connection, without authorisation or redirects. True means that a response
// was read, whatever its status. After false the status may still be one the server sent before
// reading failed, so callers must go by the result.
bool httpRequest(const HTTPConfig& config, HTTPRequest& request, HTTPResponse& response) {
    if (request.scheme != "http" && request.scheme != "https") {
        response.status = 400;
        response.reason = "Unknown scheme " + request.scheme;
        return false;
    }
    // Zero marks a response nobody has filled in yet; it is tested again after connecting.
    response.status = 0;
    response.headers.clear();
    response.content.clear();
    // Checked here as well as in setUrl, because headers, authorisers and redirects can change the
    // request after its URL was set.
    bool badHeader = false;
    for (const auto& [name, value] : request.headers)
        if (hasBadRequestChar(name) || hasLineBreak(value)) badHeader = true;
    if (hasBadRequestChar(request.method) || hasBadRequestChar(request.path) ||
        hasBadRequestChar(request.query) || hasBadRequestChar(request.host) || badHeader) {
        response.status = 400;
        response.reason = "Invalid request";
        response.content = "Refused to send a request with a blank or control character in its "
                           "request line or headers\n";
        return false;
    }
    if (!config.opener) {
        httpConnectFailure(response, "No connection factory configured\n");
        return false;
    }
    std::unique_ptr<HTTPConnection> conn;
    try {
        conn = config.opener->connect(request, response);
    } catch (const TLSLibraryError& e) {
        // A proxy's credentials need base64.
        httpConnectFailure(response, std::string(e.what()) + "\n");
        return false;
    }
    if (!conn) {
        // An opener that failed without describing the failure gets a general one, with its own
        // text if it left some and otherwise the library's queued errors.
        if (response.status == 0)
            httpConnectFailure(response,
                               response.content.empty() ? opensslErrors() : response.content);
        return false;
    }
    bool headOnly = request.method == "HEAD";
    if (!writeRequest(*conn, request)) {
        response.content = "Failed to send the request: " + conn->lastError() + "\n";
        return false;
    }
    return readResponse(*conn, response, headOnly, request.maxContent);
}

// The default port is left out: https with port 443 gives "h", with port 8443 "h:8443". awsSignV4
// signs this same text, so the header sent and the header signed agree.
std::string httpHostHeader(const HTTPRequest& request) {
    const std::string& p = request.port;
    if (p.empty() || p == request.scheme || (request.scheme == "http" && p == "80") ||
        (request.scheme == "https" && p == "443"))
        return request.host;
    return request.host + ":" + p;
}

namespace {

// Rewrites request for the redirect target; false (with why) when it must not be followed.
bool applyRedirect(HTTPRequest& request, const std::string& target, const HTTPAuth& auth,
                   std::string& why) {
    if (target.empty()) {
        why = "Redirect without a location\n";
        return false;
    }
    if (hasBadRequestChar(target)) {
        why = "Refused redirect to a location with a blank or control character\n";
        return false;
    }
    // Starting from the current values lets a target without a scheme keep scheme, host and port.
    std::string scheme = request.scheme, host = request.host, port = request.port, path;
    size_t p = target.find("://");
    if (p == std::string::npos) {
        if (target[0] == '/') {
            path = target;
        } else {
            // A relative reference resolves against the directory of the current path.
            size_t slash = request.path.rfind('/');
            // From "/a/b/c" the target "d" leads to "/a/b/d".
            path = (slash == std::string::npos ? "/" : request.path.substr(0, slash + 1)) + target;
        }
    } else {
        scheme = target.substr(0, p);
        size_t start = p + 3;
        size_t slash = target.find('/', start);
        std::string authority = target.substr(start, slash == std::string::npos ? std::string::npos
                                                                                : slash - start);
        path = slash == std::string::npos ? "/" : target.substr(slash);
        if (authority.find('@') != std::string::npos) {
            why = "Refused redirect to a location with credentials\n";
            return false;
        }
        size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        // An absolute target without a port goes to the default port of its scheme; the old port
        // is not carried over.
        port = colon == std::string::npos ? "" : authority.substr(colon + 1);
        if (scheme != "http" && scheme != "https") {
            why = "Refused redirect to the scheme " + scheme + "\n";
            return false;
        }
        if (host.empty()) {
            why = "Refused redirect without a host\n";
            return false;
        }
    }
    // Going from http to https is allowed, the reverse is not, since it would expose the request
    // in plain text.
    if (request.scheme == "https" && scheme != "https") {
        why = "Refused redirect from https to " + scheme + "\n";
        return false;
    }
    // Ports are compared as text, so going from no port to "443" counts as another host. That errs
    // towards asking the authoriser.
    bool otherHost = lower(host) != lower(request.host) || port != request.port;
    if (otherHost && !auth.mayRedirect(request, host)) {
        why = "Refused to send credentials to " + host + " on a redirect from " + request.host + "\n";
        return false;
    }
    // Headers made for the old host must not reach the new one; the next authorize call adds what
    // the new target needs. BasicAuth in particular keeps an existing entry, so without this the
    // old value would stay.
    if (otherHost) {
        for (const char* h : {"Authorization", "Proxy-Authorization", "X-Amz-Security-Token"})
            request.headers.erase(h);
    }
    std::string query;
    size_t q = path.find('?');
    if (q != std::string::npos) {
        query = path.substr(q + 1);
        path.resize(q);
    }
    // No check follows, so a refused redirect leaves the request as it was.
    request.scheme = scheme;
    request.host = host;
    request.port = port;
    request.path = path;
    request.query = query;
    request.headers["Host"] = httpHostHeader(request);
    return true;
}

}  // namespace

// True means that a response arrived, so a 404 or 500 returns true as well; false stands for a
// failed exchange, a failed signing or a refused redirect. The request is changed in place and
// afterwards describes the last target.
bool httpFetch(const HTTPConfig& config, HTTPRequest& request, HTTPResponse& response,
               HTTPAuth& auth) {
    request.headers["Host"] = httpHostHeader(request);
    // Each attempt opens its own connection, so the server is told not to keep this one open.
    request.headers["Connection"] = "close";
    // Redirects and 429 retries share one count. The pause after a 429 follows from the process id
    // and lies between 0 and 990 ms: process 1234 waits 34 * 10 = 340 ms.
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        try {
            auth.authorize(request);
        } catch (const TLSLibraryError& e) {
            // Signing needs the library's digests; credentials need its base64.
            httpConnectFailure(response, std::string(e.what()) + "\n");
            return false;
        }
        if (!httpRequest(config, request, response)) return false;
        int s = response.status;
        if (s == 301 || s == 302 || s == 303 || s == 307) {
            auto it = response.headers.find("location");
            std::string why;
            if (!applyRedirect(request, it == response.headers.end() ? "" : it->second, auth,
                               why)) {
                response.content = why;
                return false;
            }
        } else if (s == 429) {
            // Spread the retries of many processes hitting one server.
            std::this_thread::sleep_for(std::chrono::milliseconds((getpid() % 100) * 10));
        } else {
            return true;
        }
        response.headers.clear();
        response.content.clear();
    }
    // The attempts are used up: status still holds the last redirect or 429, while headers and
    // content are empty, so the caller must look at the status.
    return true;
}

bool isSecretHeader(const std::string& name) {
    std::string n = lower(name);
    return n == "authorization" || n == "proxy-authorization" || n == "x-amz-security-token";
}

void dumpExchange(const HTTPRequest& request, const HTTPResponse& response) {
    std::string out = "Request " + request.method + "\nHOST: " + request.host +
                      "\nPATH: " + request.path + "\n";
    for (const auto& [name, value] : request.headers) {
        std::string shown = value;
        if (isSecretHeader(name)) {
            // The scheme word of an Authorization value helps diagnosis and reveals nothing.
            size_t sp = value.find(' ');
            // "Basic abc" is shown as "Basic (hidden)". A session token has no scheme word, so
            // text before a space in it would be part of the secret.
            bool showScheme = sp != std::string::npos && lower(name) != "x-amz-security-token";
            shown = (showScheme ? value.substr(0, sp + 1) : std::string()) + "(hidden)";
        }
        out += name + ": " + shown + "\n";
    }
    out += "Response " + std::to_string(response.status) + " " + response.reason + "\n";
    for (const auto& [name, value] : response.headers)
        out += name + ": " + (isSecretHeader(name) ? std::string("(hidden)") : value) + "\n";
    out += "\n" + response.content;
    // Written in a single call, so the output of several threads does not mix within one exchange.
    fputs(out.c_str(), stderr);
}

// ---------------------------------------------------------------------------------------------
// Text helpers

std::vector<std::string> httpSplit(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = text.find(sep, start);
        // There is always one part more than there are separators: "a,,b" gives "a", "" and "b",
        // and an empty text gives one empty part.
        if (p == std::string::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, p - start));
        start = p + 1;
    }
}

std::string httpJoin(const std::vector<std::string>& parts, char sep) {
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) out += sep;
        out += part;
    }
    return out;
}

std::string base64Encode(const void* data, size_t length, bool noNewlines) {
    const TLSLibrary& tls = TLSLibrary::get();
    BIO* b64 = tls.BIO_new(tls.BIO_f_base64());
    BIO* mem = tls.BIO_new(tls.BIO_s_mem());
    if (!b64 || !mem) {
        // BIO_free accepts null, so whichever of the two was made is freed.
        tls.BIO_free(b64);
        tls.BIO_free(mem);
        return std::string();
    }
    // Without this flag the encoder breaks its output into lines, which a header value must not
    // contain.
    if (noNewlines) tls.BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    // What is written to the chain is encoded and lands in mem. The encoder holds back an
    // incomplete group of three bytes until the flush, which pads it: one input byte gives four
    // characters, the last two being "=".
    BIO* chain = tls.BIO_push(b64, mem);
    const char* p = (const char*)data;
    while (length > 0) {
        int n = (int)std::min<size_t>(length, 1 << 30);
        int w = tls.BIO_write(chain, p, n);
        if (w <= 0) break;
        p += w;
        length -= (size_t)w;
    }
    (void)tls.BIO_ctrl(chain, BIO_CTRL_FLUSH, 0, nullptr);  // BIO_flush
    char* out = nullptr;
    long n = tls.BIO_ctrl(mem, BIO_CTRL_INFO, 0, (char*)&out);  // BIO_get_mem_data
    // out points into the memory of mem, so the text must be copied before the chain is freed.
    std::string result(out ? out : "", n > 0 ? (size_t)n : 0);
    tls.BIO_free_all(chain);
    return result;
}

int base64Decode(const std::string& text, std::vector<unsigned char>& out) {
    // Decoding does not make the text longer, so its own length is enough room: 8 characters give
    // at most 6 bytes.
    out.assign(text.size(), 0);
    if (text.empty()) return 0;
    const TLSLibrary& tls = TLSLibrary::get();
    BIO* b64 = tls.BIO_new(tls.BIO_f_base64());
    // The buffer refers to the caller's text without copying it; the chain is freed before this
    // function returns, while the text still exists.
    BIO* mem = tls.BIO_new_mem_buf(text.data(), (int)text.size());
    if (!b64 || !mem) {
        tls.BIO_free(b64);
        tls.BIO_free(mem);
        out.clear();
        return -1;
    }
    // By default the decoder expects lines that end in a line feed; a text without any has to be
    // announced as one unbroken line.
    if (text.find('\n') == std::string::npos) tls.BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO* chain = tls.BIO_push(b64, mem);
    int total = 0;
    for (;;) {
        int r = tls.BIO_read(chain, out.data() + total, (int)out.size() - total);
        // The end of the data and malformed input both end the loop, so bad input shows as a
        // smaller count and not as -1, which is returned only when the decoder cannot be set up.
        if (r <= 0) break;
        total += r;
        if ((size_t)total == out.size()) break;
    }
    tls.BIO_free_all(chain);
    out.resize((size_t)total);  // the caller sees exactly the decoded bytes
    return total;
}
