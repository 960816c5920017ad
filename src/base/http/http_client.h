// A small HTTP/1.1 client: one request per connection ("Connection: close"), over plain TCP or TLS,
// straight to the server or through a proxy opener (http_proxy.h). Failures never throw: they come
// back as false plus a response whose status, reason and content say why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

class HTTPAuth;
class HTTPOpener;

struct HTTPRequest {
    // Largest response body the client accepts unless the caller says otherwise. Everything bigger
    // than what the caller asked for is refused instead of being allocated on the peer's word.
    static constexpr size_t kDefaultMaxContent = 16u << 20;

    std::string method;
    std::string scheme;
    std::string host;
    std::string port;  // decimal port or service name; empty: the scheme word is the service
    std::string user;
    std::string password;
    std::string path;   // written into the request line as it is
    std::string query;  // without the "?"
    int version = 11;
    bool direct = false;  // bypass any proxy
    std::map<std::string, std::string> headers;
    std::string body;
    size_t maxContent = kDefaultMaxContent;

    // Splits url into the request's scheme, host, port, user, password, path and query and sets
    // the method "GET". Refuses a URL whose path or query holds blanks or control characters.
    bool setUrl(const std::string& url);
};

struct HTTPResponse {
    int version = 0;  // 11, 10 or 9
    int status = 0;   // 0: no answer yet; 400 also for local failures
    std::string reason;
    std::map<std::string, std::string> headers;  // lower-case names; repeats joined by ","
    std::string content;
};

// One open connection: a socket, optionally TLS over it, with a read buffer and a write buffer.
// Every wait on the peer is bounded by the I/O time-out.
class HTTPConnection {
public:
    HTTPConnection(int fd, int ioTimeoutMs);
    ~HTTPConnection();
    HTTPConnection(const HTTPConnection&) = delete;
    HTTPConnection& operator=(const HTTPConnection&) = delete;

    // Runs a TLS client handshake on the connection: server certificate verified against the
    // context's trust store, SNI sent and the certificate checked against host. On failure err
    // says why.
    bool startTls(SSL_CTX* ctx, const std::string& host, std::string& err);

    bool write(const void* data, size_t n);
    bool write(const std::string& s) { return write(s.data(), s.size()); }
    bool flush();
    // Reads one line including its "\n" (or up to the end of the stream) into line. Returns the
    // number of bytes read, 0 at the end of the stream, -1 on failure or when the line is longer
    // than maxLen.
    long readLine(std::string& line, size_t maxLen);
    // Reads up to n bytes: the count, 0 at the end of the stream, -1 on failure.
    long read(void* dst, size_t n);
    bool readExact(void* dst, size_t n);
    // True when the last failure was a time-out.
    bool timedOut() const { return timedOut_; }
    const std::string& lastError() const { return lastError_; }

private:
    long rawRead(void* dst, size_t n);
    bool rawWrite(const char* data, size_t n);
    bool waitFor(bool forWrite);

    int fd_;
    SSL* ssl_ = nullptr;
    int timeoutMs_;
    bool timedOut_ = false;
    std::string lastError_;
    std::string wbuf_;
    std::vector<char> rbuf_;
    size_t rpos_ = 0;
    size_t rlen_ = 0;
};

// TLS material, time-outs and the connection factory used for every request made with it.
struct HTTPConfig {
    HTTPConfig();
    ~HTTPConfig();
    HTTPConfig(const HTTPConfig&) = delete;
    HTTPConfig& operator=(const HTTPConfig&) = delete;

    std::string caCertificate;      // DER; trusted in addition to the system store
    std::string clientCertificate;  // DER
    std::string clientKey;          // DER
    const std::vector<std::string>* rootCertificates = nullptr;  // DER, trusted in addition
    std::unique_ptr<HTTPOpener> opener;
    // Bounds on connecting and on every wait for the peer, in milliseconds. The defaults come from
    // MORVATEL_HTTP_TIMEOUT (seconds) when it is set.
    int connectTimeoutMs;
    int ioTimeoutMs;
};

// The direct connection factory; base of the proxy openers.
class HTTPOpener {
public:
    explicit HTTPOpener(const HTTPConfig& config);
    virtual ~HTTPOpener();
    HTTPOpener(const HTTPOpener&) = delete;
    HTTPOpener& operator=(const HTTPOpener&) = delete;

    // Opens a connection for request (TLS for "https"); null on failure, with the response saying
    // why.
    virtual std::unique_ptr<HTTPConnection> connect(HTTPRequest& request, HTTPResponse& response);
    // The route, for diagnostics; never shows a password.
    virtual std::string describe() const;

    // The TLS client context, set up on first use: loading the trust store takes long enough to
    // matter at every start of a program that never opens an https object.
    SSL_CTX* tlsContext() const;
    const HTTPConfig& config() const { return config_; }

protected:
    // Makes conn a TLS connection to host; on failure fills the response and returns false.
    bool startTls(HTTPConnection& conn, const std::string& host, HTTPResponse& response);

private:
    void initTlsContext() const;

    const HTTPConfig& config_;
    mutable SSL_CTX* ctx_ = nullptr;
    mutable std::once_flag tlsOnce_;
};

// Splits the "user[:password]" part of a URL authority; without a ':' all of it is the user.
void splitUserInfo(const std::string& userInfo, std::string& user, std::string& password);

// Splits a URL authority "[user[:password]@]host[:port]". Returns false when it names no port (port
// is then left as it was).
bool splitAuthority(const std::string& authority, std::string& user, std::string& password, std::string& host,
                    std::string& port);

bool parseUrl(const std::string& url, std::string& scheme, std::string& host, std::string& port,
              std::string& user, std::string& password, std::string& path, std::string& query);

// Resolves host and connects one TCP socket within the configuration's time-outs.
std::unique_ptr<HTTPConnection> openConnection(const std::string& host, const std::string& service,
                                               HTTPResponse& response, const HTTPConfig& config);
// Sets status 400, reason "Failed to open connection" and the text as the body.
void httpConnectFailure(HTTPResponse& response, const std::string& text);

bool writeRequest(HTTPConnection& conn, const HTTPRequest& request);
// maxContent bounds the body that is accepted.
bool readResponse(HTTPConnection& conn, HTTPResponse& response, bool headOnly,
                  size_t maxContent = HTTPRequest::kDefaultMaxContent);

// One request on one new connection.
bool httpRequest(const HTTPConfig& config, HTTPRequest& request, HTTPResponse& response);
// Sends request: sets "Host" and "Connection", lets auth sign before every attempt, follows
// redirects (rewriting the request in place) and backs off on 429, at most 5 attempts.
bool httpFetch(const HTTPConfig& config, HTTPRequest& request, HTTPResponse& response,
               HTTPAuth& auth);

// The value of the "Host" header: the host, with ":port" when the port is not the scheme's
// default.
std::string httpHostHeader(const HTTPRequest& request);

// Prints one exchange to standard error with credentials masked.
void dumpExchange(const HTTPRequest& request, const HTTPResponse& response);
// Whether a header carries a credential and must never be shown.
bool isSecretHeader(const std::string& name);

std::vector<std::string> httpSplit(const std::string& text, char sep);
std::string httpJoin(const std::vector<std::string>& parts, char sep);
// The base64 pair comes from OpenSSL and throws TLSLibraryError when it cannot be loaded.
std::string base64Encode(const void* data, size_t length, bool noNewlines);
// Replaces out with the decoded bytes and returns their count (-1, out empty, on failure).
int base64Decode(const std::string& text, std::vector<unsigned char>& out);
