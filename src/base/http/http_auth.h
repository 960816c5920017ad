// Authorisers add credentials to an outgoing request just before it is sent; httpFetch calls one
// before every attempt so that a request rewritten by a redirect is signed again. The concrete
// authorisers (basic_auth.h, aws_credentials.h) build on the client; this interface does not, so
// that the client can take any of them.
#pragma once

#include <string>

struct HTTPRequest;

class HTTPAuth {
public:
    virtual ~HTTPAuth();
    // Adds whatever headers the authoriser needs. The base authoriser adds nothing.
    virtual void authorize(HTTPRequest& request);
    // Whether a redirect from request's host to newHost may go on with this authoriser's
    // credentials. An authoriser that adds none may follow anywhere.
    virtual bool mayRedirect(const HTTPRequest& request, const std::string& newHost) const;
};
