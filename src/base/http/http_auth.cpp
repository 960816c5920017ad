/*
 * Gives the default authoriser behaviour: no headers added, redirects to anywhere allowed.
 */
#include "base/http/http_auth.h"

HTTPAuth::~HTTPAuth() = default;

void HTTPAuth::authorize(HTTPRequest&) {}

bool HTTPAuth::mayRedirect(const HTTPRequest&, const std::string&) const { return true; }
