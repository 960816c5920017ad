// HTTP Basic authentication from the request's own user and password.
#pragma once

#include <string>

#include "base/http/http_auth.h"

class BasicAuth : public HTTPAuth {
public:
    explicit BasicAuth(bool proxy) : proxy(proxy) {}
    void authorize(HTTPRequest& request) override;
    bool mayRedirect(const HTTPRequest& request, const std::string& newHost) const override;

private:
    bool proxy;
};
