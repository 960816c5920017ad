#include "base/http/basic_auth.h"

#include "base/http/http_client.h"

void BasicAuth::authorize(HTTPRequest& request) {
    std::string credentials = request.user + ":" + request.password;
    std::string value = "Basic " + base64Encode(credentials.data(), credentials.size(), true);
    // emplace keeps an existing entry, so authorising the same request twice changes nothing.
    request.headers.emplace(proxy ? "Proxy-Authorization" : "Authorization", value);
}

bool BasicAuth::mayRedirect(const HTTPRequest& request, const std::string& newHost) const {
    // A proxy's credentials go to the proxy, never to the target; a server's only to that server.
    return proxy || newHost == request.host;
}
