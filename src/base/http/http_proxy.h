// Proxy openers: an HTTP proxy reached with CONNECT (answering its Basic challenge) and a SOCKS5
// proxy (with user and password when given), chosen from http_proxy / HTTP_PROXY, with the hosts of
// no_proxy / NO_PROXY going direct. Both hand back the same kind of connection as the direct
// opener, with TLS inside the tunnel for "https" targets.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http/http_client.h"

class HTTPAuth;

// Builds config's opener from the proxy environment variables.
void initHttpProxy(HTTPConfig& config);

// The hosts that bypass the proxy, read once per process from no_proxy (or NO_PROXY).
std::vector<std::string>& noProxyHosts();
// Whether request goes straight to its host whatever the proxy.
bool bypassProxy(const HTTPRequest& request);

class HTTPProxyOpener : public HTTPOpener {
public:
    HTTPProxyOpener(const HTTPConfig& config, std::string host, std::string port, std::string user,
                    std::string password);
    ~HTTPProxyOpener() override;
    std::unique_ptr<HTTPConnection> connect(HTTPRequest& request, HTTPResponse& response) override;
    std::string describe() const override;

private:
    std::unique_ptr<HTTPConnection> sendConnect(HTTPRequest& connectRequest, HTTPResponse& response,
                                                const std::shared_ptr<HTTPAuth>& auth);

    std::string host, port, user, password;
    // Installed at the proxy's first 407 and kept for every later CONNECT. Shared ownership keeps
    // an authoriser alive while another thread still uses it.
    std::shared_ptr<HTTPAuth> proxyAuth;
    mutable std::mutex authMutex;
};

class SOCKS5Opener : public HTTPOpener {
public:
    SOCKS5Opener(const HTTPConfig& config, std::string host, std::string port, std::string user,
                 std::string password);
    std::unique_ptr<HTTPConnection> connect(HTTPRequest& request, HTTPResponse& response) override;
    std::string describe() const override;

private:
    std::string host, port, user, password;
};

// One challenge of a "proxy-authenticate" value: its scheme (lower-case) and parameters.
struct HTTPAuthChallenge {
    std::string scheme;
    std::map<std::string, std::string> params;
};
// Parses a challenge list; false when it is malformed or empty.
bool parseAuthChallenges(const std::string& value, std::vector<HTTPAuthChallenge>& out);
