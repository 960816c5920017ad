// AWS Signature Version 4 ("AWS4-HMAC-SHA256") for the S3 object requests.
#pragma once

#include <ctime>
#include <map>
#include <string>

struct HTTPRequest;

struct AWSCredentials {
    std::string accessKeyId;
    std::string secretAccessKey;
    std::string sessionToken;  // may be empty
};

// The intermediate texts of one signing, for diagnosis and checks.
struct AWSSigningTrace {
    std::string canonicalRequest;
    std::string stringToSign;
    std::string signedHeaders;
    std::string signature;
};

// Signs request in place: sets "X-Amz-Date", "X-Amz-Content-SHA256", "Host" and, with a session
// token, "X-Amz-Security-Token", upper-cases the method and sets "Authorization". now < 0 means the
// current time. The path and query must already be in their canonical (encoded) form.
void awsSignV4(HTTPRequest& request, const std::string& service, const std::string& region,
               const AWSCredentials& credentials, std::time_t now = -1,
               AWSSigningTrace* trace = nullptr);

// The signature of a request given by its parts: canonicalHeaders maps lower-case names to trimmed
// values. Returns the "Authorization" value.
std::string awsSignCanonical(const std::string& method, const std::string& path,
                             const std::string& query,
                             const std::map<std::string, std::string>& canonicalHeaders,
                             const std::string& payloadHash, const std::string& amzDate,
                             const std::string& service, const std::string& region,
                             const AWSCredentials& credentials, AWSSigningTrace* trace = nullptr);

// Percent-encodes s as the signing scheme wants: letters, digits and "-._~" stay, as does "/" when
// keepSlash; every other byte becomes %XX in upper-case hexadecimal.
std::string awsUriEncode(const std::string& s, bool keepSlash);

// The digests come from OpenSSL and throw TLSLibraryError when it cannot be loaded; so do the
// signing functions above, and httpFetch turns that into a failed request.
std::string sha256Hex(const std::string& data);
// Raw HMAC-SHA-256 of data under key.
std::string hmacSha256(const std::string& key, const std::string& data);
