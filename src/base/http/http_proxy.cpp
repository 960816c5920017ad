/*
 * Picks how connections leave the process, straight to the target, through a CONNECT tunnel or
 * through SOCKS5, and builds the tunnels. initHttpProxy runs first and installs one opener in the
 * config; its connect then serves each request. Both proxy openers first ask bypassProxy, then
 * turn the target's port into a number, talk to the proxy, and start TLS with the target's own
 * name for "https". Failures come back as a null connection with the explanation in the response.
 * The bypass list is shared by the process, and the CONNECT opener also shares its authoriser
 * between threads under a mutex.
 */
#include "base/http/http_proxy.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <strings.h>

#include "base/http/basic_auth.h"

namespace {

// A token or quoted value of 1023 characters is accepted; one more makes the whole challenge list
// fail to parse.
constexpr size_t kMaxToken = 1023;
constexpr size_t kMaxProxyAnswer = 64 * 1024;

// A variable set to an empty string still counts as set, so b is consulted only when a is absent.
const char* envEither(const char* a, const char* b) {
    const char* v = getenv(a);
    return v ? v : getenv(b);
}

// The target's port: the request's port, or its scheme word looked up as a service.
bool targetPort(const HTTPRequest& request, HTTPResponse& response, uint16_t& port) {
    const std::string& text = request.port.empty() ? request.scheme : request.port;
    char* end = nullptr;
    long n = strtol(text.c_str(), &end, 10);
    // The whole text must be a number from 1 to 65535. "443" is taken here, while "https", "80x",
    // "0" and "70000" go on to the service lookup, and what that does not know is reported as an
    // unknown port.
    if (end != text.c_str() && *end == 0 && n > 0 && n < 65536) {
        port = (uint16_t)n;
        return true;
    }
    struct servent entry, *found = nullptr;
    char buf[1024];
    // A null protocol matches a service entry of any protocol. A missing service can still return
    // 0, so found has to be tested too.
    if (getservbyname_r(text.c_str(), nullptr, &entry, buf, sizeof buf, &found) == 0 && found) {
        // The services database gives the port in network byte order.
        port = ntohs((uint16_t)found->s_port);
        return true;
    }
    httpConnectFailure(response, "Unknown port " + text + "\n");
    return false;
}

std::string describeProxy(const char* scheme, const std::string& host, const std::string& port,
                          const std::string& user, const std::string& password) {
    std::string out = scheme;
    if (!user.empty() || !password.empty())
        out += user + ":" + (password.empty() ? "" : "****") + "@";
    out += host;
    if (!port.empty()) out += ":" + port;
    return out;
}

}  // namespace

std::vector<std::string>& noProxyHosts() {
    // Initialising a function-local static happens once even when threads race for it. Later
    // changes through the returned reference are not locked, so they must not overlap with
    // bypassProxy.
    static std::vector<std::string> hosts = [] {
        std::vector<std::string> v;
        if (const char* value = envEither("no_proxy", "NO_PROXY")) v = httpSplit(value, ',');
        return v;
    }();
    return hosts;
}

bool bypassProxy(const HTTPRequest& request) {
    if (request.direct) return true;
    const std::string& host = request.host;
    for (const std::string& entry : noProxyHosts()) {
        if (entry == "*") return true;
        // Entries match the end of the host name, ignoring case: ".corp" is compared with the last
        // 5 characters of "build.CORP" and matches. The size test comes first because the
        // subtraction below would otherwise point before the start of the name.
        if (entry.size() <= host.size() &&
            strncasecmp(host.c_str() + host.size() - entry.size(), entry.c_str(), entry.size()) == 0)
            return true;
    }
    return false;
}

void initHttpProxy(HTTPConfig& config) {
    // The bypass list is read from the environment once, here, before any request thread runs.
    (void)noProxyHosts();
    config.opener.reset();
    const char* value = envEither("http_proxy", "HTTP_PROXY");
    if (!value) {
        config.opener = std::make_unique<HTTPOpener>(config);
        return;
    }
    std::string rest = value, scheme = "http", user, password, host, port;
    size_t p = rest.find("://");
    if (p != std::string::npos) {
        scheme = rest.substr(0, p);
        rest = rest.substr(p + 3);
    }
    p = rest.find('/');
    if (p != std::string::npos) rest.resize(p);
    if (!splitAuthority(rest, user, password, host, port)) port = scheme;
    if (scheme == "http")
        config.opener = std::make_unique<HTTPProxyOpener>(config, host, port, user, password);
    else if (scheme == "socks" || scheme == "socks5")
        config.opener = std::make_unique<SOCKS5Opener>(config, host, port, user, password);
    else
        config.opener = std::make_unique<HTTPOpener>(config);
}

// ---------------------------------------------------------------------------------------------
// Challenge list of "proxy-authenticate"

bool parseAuthChallenges(const std::string& v, std::vector<HTTPAuthChallenge>& out) {
    out.clear();
    const size_t n = v.size();
    size_t pos = 0;
    auto isSep = [](char c) { return c == 0 || strchr("\"(),/:;<=>?@[\\]{} \t", c) != nullptr; };
    auto skipBlanks = [&] {
        size_t start = pos;
        while (pos < n && (v[pos] == ' ' || v[pos] == '\t')) ++pos;
        return pos > start;
    };
    auto readToken = [&](std::string& tok) {
        size_t start = pos;
        while (pos < n && !isSep(v[pos])) ++pos;
        tok = v.substr(start, pos - start);
        return !tok.empty() && tok.size() <= kMaxToken;
    };
    auto lower = [](std::string s) {
        for (char& c : s) c = (char)tolower((unsigned char)c);
        return s;
    };
    std::string tok;
    // pending says that tok and blanks already hold the next scheme, read by the parameter loop
    // below, so the next round must not read another token.
    bool pending = false, blanks = false;
    for (;;) {
        if (!pending) {
            skipBlanks();
            // Reached for an empty value, which fails, and after a trailing comma, which is
            // accepted once a challenge has been stored.
            if (pos == n) return !out.empty();
            if (!readToken(tok)) return false;
            blanks = skipBlanks();
        }
        pending = false;
        HTTPAuthChallenge ch;
        ch.scheme = lower(tok);
        if (pos == n) {
            out.push_back(std::move(ch));
            return true;
        }
        // A scheme directly followed by a comma has no parameters, like the first one in
        // "Negotiate, Basic realm=x".
        if (!blanks) {
            if (v[pos] != ',') return false;
            out.push_back(std::move(ch));
            ++pos;
            skipBlanks();
            continue;
        }
        while (pos < n) {
            std::string name;
            if (!readToken(name)) return false;
            name = lower(name);
            bool b = skipBlanks();
            if (pos == n) return false;
            // Without "=" the token was the next scheme. In "Basic realm=x, Digest nonce=1" the
            // word after the comma is read as a name, "n" follows it, so Basic is stored and
            // "digest" is carried over as tok.
            if (v[pos] != '=') {
                out.push_back(std::move(ch));
                tok = name;
                blanks = b;
                pending = true;
                break;
            }
            ++pos;
            skipBlanks();
            std::string value;
            if (pos < n && v[pos] == '"') {
                ++pos;
                bool closed = false;
                while (pos < n) {
                    char c = v[pos++];
                    if (c == '"') {
                        closed = true;
                        break;
                    }
                    // A backslash makes the next character literal, so an escaped quote does not
                    // end the value.
                    if (c == '\\' && pos < n) c = v[pos++];
                    value += c;
                    if (value.size() > kMaxToken) return false;
                }
                if (!closed) return false;
            } else if (!readToken(value)) {
                return false;
            }
            skipBlanks();
            if (pos < n) {
                if (v[pos] != ',') return false;
                ++pos;
            }
            // Names are in lower case while values keep theirs. emplace leaves an existing entry
            // alone, so the first of two equal names wins.
            ch.params.emplace(name, value);
            skipBlanks();
        }
        if (pending) continue;
        out.push_back(std::move(ch));
        return true;
    }
}

// ---------------------------------------------------------------------------------------------
// HTTP proxy

HTTPProxyOpener::HTTPProxyOpener(const HTTPConfig& config, std::string host, std::string port,
                                 std::string user, std::string password)
    : HTTPOpener(config),
      host(std::move(host)),
      port(std::move(port)),
      user(std::move(user)),
      password(std::move(password)) {}

HTTPProxyOpener::~HTTPProxyOpener() = default;

std::string HTTPProxyOpener::describe() const {
    return describeProxy("http://", host, port, user, password);
}

// One complete CONNECT exchange on a new connection. The qualified call uses the base opener, so
// it reaches the host in req, which is the proxy, without re-entering the override. A non-null
// result means only that an answer was read; the caller must check response.status.
std::unique_ptr<HTTPConnection> HTTPProxyOpener::sendConnect(HTTPRequest& req,
                                                             HTTPResponse& response,
                                                             const std::shared_ptr<HTTPAuth>& auth) {
    auto conn = HTTPOpener::connect(req, response);
    if (!conn) return nullptr;
    if (auth) auth->authorize(req);
    if (!writeRequest(*conn, req)) {
        httpConnectFailure(response, "Failed to send CONNECT to the proxy " + host + ": " +
                                         conn->lastError() + "\n");
        return nullptr;
    }
    if (!readResponse(*conn, response, false, kMaxProxyAnswer)) {
        // Copied first, since httpConnectFailure is given the same response to fill in.
        std::string why = response.content;
        httpConnectFailure(response, "No valid answer from the proxy " + host + ": " + why);
        return nullptr;
    }
    return conn;
}

std::unique_ptr<HTTPConnection> HTTPProxyOpener::connect(HTTPRequest& request,
                                                         HTTPResponse& response) {
    if (bypassProxy(request)) return HTTPOpener::connect(request, response);
    uint16_t tport;
    if (!targetPort(request, response, tport)) return nullptr;

    HTTPRequest req;
    req.method = "CONNECT";
    req.scheme = "http";
    req.host = host;
    req.port = port;
    req.user = user;
    req.password = password;
    // CONNECT names the target as host and numeric port, so an "https" request without a port asks
    // for port 443.
    req.path = request.host + ":" + std::to_string(tport);
    req.headers["Host"] = request.host;

    std::shared_ptr<HTTPAuth> auth;
    {
        // The lock covers only the pointer copy, so slow proxy traffic never holds up other
        // threads. The copy also records whether this attempt carried credentials, which decides
        // below how a 407 is treated.
        std::lock_guard<std::mutex> lock(authMutex);
        auth = proxyAuth;
    }
    auto conn = sendConnect(req, response, auth);
    if (!conn) return nullptr;

    if (response.status == 407) {
        // The retry opens a new connection, so the refused one is dropped at once.
        conn.reset();
        auto it = response.headers.find("proxy-authenticate");
        if (it == response.headers.end()) return nullptr;
        std::vector<HTTPAuthChallenge> challenges;
        if (!parseAuthChallenges(it->second, challenges)) {
            response.content = "Failed to parse authentiation challenge: " + it->second + "\n";
            return nullptr;
        }
        // Credentials were already sent and refused; repeating them would gain nothing.
        if (auth) {
            response.content = "Proxy authentiation failed\n";
            return nullptr;
        }
        response.content.clear();
        // The first Basic challenge wins. Messages about schemes before it are cleared ahead of
        // the retry and reach the caller only when no Basic challenge is found.
        for (const HTTPAuthChallenge& ch : challenges) {
            if (ch.scheme == "basic") {
                std::lock_guard<std::mutex> lock(authMutex);
                // Another thread may have installed the authoriser since the copy was taken, in
                // which case that one is shared.
                if (!proxyAuth) proxyAuth = std::make_shared<BasicAuth>(true);
                auth = proxyAuth;
                break;
            }
            response.content += "Unsupported authentication scheme: " + ch.scheme;
        }
        if (!auth) return nullptr;
        response.headers.clear();
        response.content.clear();
        conn = sendConnect(req, response, auth);
        if (!conn) return nullptr;
        if (response.status != 200) return nullptr;
    } else if (response.status != 200) {
        return nullptr;
    }
    // What remains is the proxy's answer to CONNECT, which must not mix with the target's own
    // response.
    response.headers.clear();
    response.content.clear();
    if (request.scheme == "https" && !startTls(*conn, request.host, response)) return nullptr;
    return conn;
}

// ---------------------------------------------------------------------------------------------
// SOCKS5 proxy

SOCKS5Opener::SOCKS5Opener(const HTTPConfig& config, std::string host, std::string port,
                           std::string user, std::string password)
    : HTTPOpener(config),
      host(std::move(host)),
      port(std::move(port)),
      user(std::move(user)),
      password(std::move(password)) {}

std::string SOCKS5Opener::describe() const {
    return describeProxy("socks5://", host, port, user, password);
}

// Runs the handshake in strict order: greeting, optional login, connect request, reply. Each step
// waits for the proxy's answer before sending more, and any early return drops the connection.
std::unique_ptr<HTTPConnection> SOCKS5Opener::connect(HTTPRequest& request,
                                                      HTTPResponse& response) {
    if (bypassProxy(request)) return HTTPOpener::connect(request, response);
    uint16_t tport;
    if (!targetPort(request, response, tport)) return nullptr;
    // Every length field of the protocol is one byte.
    if (request.host.size() > 255) {
        httpConnectFailure(response, "Host name too long for a SOCKS5 proxy\n");
        return nullptr;
    }
    if (user.size() > 255 || password.size() > 255) {
        httpConnectFailure(response, "SOCKS5 user name or password longer than 255 bytes\n");
        return nullptr;
    }
    auto conn = openConnection(host, port, response, config());
    if (!conn) return nullptr;

    auto fail = [&](const std::string& text) -> std::unique_ptr<HTTPConnection> {
        httpConnectFailure(response, text);
        return nullptr;
    };
    auto broken = [&]() -> std::unique_ptr<HTTPConnection> {
        std::string why = conn->lastError().empty() ? "connection closed" : conn->lastError();
        return fail("SOCKS5 exchange with the proxy " + host + " failed: " + why + "\n");
    };
    auto send = [&](const std::string& msg) { return conn->write(msg) && conn->flush(); };

    // The explicit lengths matter because the messages contain zero bytes, at which a plain
    // literal would end. The bytes are version 5, the number of methods, then the methods: 0 for
    // no login, 2 for user and password, offered only when a user is set.
    std::string greeting = user.empty() ? std::string("\x05\x01\x00", 3)
                                        : std::string("\x05\x02\x00\x02", 4);
    // The longest read into it is a 255-byte name plus a 2-byte port, 257 bytes.
    unsigned char reply[262];
    if (!send(greeting) || !conn->readExact(reply, 2)) return broken();
    if (reply[0] != 5) return fail("Unknown SOCKS version " + std::to_string((int)(int8_t)reply[0]) + "\n");
    if (reply[1] == 2) {
        // The login message has its own version, 1, and length-prefixed fields: "bob" and "pw"
        // become 1, 3, "bob", 2, "pw". The size checks above keep both lengths within their byte.
        std::string sub;
        sub += '\x01';
        sub += (char)user.size();
        sub += user;
        sub += (char)password.size();
        sub += password;
        if (!send(sub) || !conn->readExact(reply, 2)) return broken();
        if (reply[0] != 1)
            return fail("Unknown basic auth version " + std::to_string((int)(int8_t)reply[0]) + "\n");
        if (reply[1] != 0) return fail("Basic auth failed\n");
    } else if (reply[1] != 0) {
        return fail("Auth methods not supported\n");
    }

    // Version 5, command 1 (connect) and a reserved zero, followed by the address type, address
    // and port.
    std::string req("\x05\x01\x00", 3);
    unsigned char addr[16];
    if (inet_pton(AF_INET, request.host.c_str(), addr) == 1) {
        req += '\x01';
        req.append((const char*)addr, 4);
    } else if (inet_pton(AF_INET6, request.host.c_str(), addr) == 1) {
        req += '\x04';
        req.append((const char*)addr, 16);
    } else {
        // Not a literal IPv4 or IPv6 address, so the name is sent with its length and the proxy
        // resolves it.
        req += '\x03';
        req += (char)request.host.size();
        req += request.host;
    }
    // High byte first: 443 goes out as 1, 187.
    req += (char)(tport >> 8);
    req += (char)(tport & 0xff);
    if (!send(req) || !conn->readExact(reply, 4)) return broken();
    // Indexed by the reply code, 1 to 8; code 0 means success and is never looked up.
    static const char* const kReplies[] = {
        "",
        "General SOCKS server failure",
        "Connection not allowed by ruleset",
        "Network unreachable",
        "Host unreachable",
        "Connection refused",
        "TTL expired",
        "Command not supported",
        "Address type not supported",
    };
    if (reply[0] != 5) return fail("Unknown SOCKS version " + std::to_string((int)(int8_t)reply[0]) + "\n");
    if (reply[1] != 0)
        return fail(reply[1] <= 8 ? std::string(kReplies[reply[1]]) + "\n"
                                  : std::string("SOCKS protocol error\n"));
    if (reply[2] != 0) return fail("SOCKS protocol error\n");
    // The reply ends with an address and a 2-byte port. They are not used but must be read off the
    // connection, or they would be taken for the target's first bytes. A name carries its length
    // first, so a length of 11 leaves 13 bytes.
    size_t rest = 0;
    if (reply[3] == 1) {
        rest = 4 + 2;
    } else if (reply[3] == 4) {
        rest = 16 + 2;
    } else if (reply[3] == 3) {
        if (!conn->readExact(reply, 1)) return broken();
        rest = (size_t)reply[0] + 2;
    }
    if (rest > 0 && !conn->readExact(reply, rest)) return broken();
    if (request.scheme == "https" && !startTls(*conn, request.host, response)) return nullptr;
    return conn;
}
