/*
 * Builds the Authorization value that shows a request was made by the holder of an AWS secret key.
 * awsSignV4 settles the time, hashes the body and sets the headers to be signed, then passes the
 * lower-cased, trimmed ones to awsSignCanonical, which lays the request out as text, derives a key
 * from the secret and signs the text with it. Method, path, query and body must be final by then,
 * since a later change no longer matches the signature.
 */
#include "base/http/aws_sign.h"

#include <cctype>
#include <sys/time.h>

#include "base/http/http_client.h"
#include "base/http/tls_library.h"

namespace {

// Each byte gives its high four bits first, then its low four: 0x3f becomes 3f.
std::string hex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out(2 * n, '0');
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 15];
    }
    return out;
}

// Blanks inside the text stay; a text of blanks alone becomes empty.
std::string trimBlanks(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

}  // namespace

std::string sha256Hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const TLSLibrary& tls = TLSLibrary::get();
    tls.EVP_Digest(data.data(), data.size(), md, &len, tls.EVP_sha256(), nullptr);
    return hex(md, len);
}

std::string hmacSha256(const std::string& key, const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const TLSLibrary& tls = TLSLibrary::get();
    tls.HMAC(tls.EVP_sha256(), key.data(), (int)key.size(), (const unsigned char*)data.data(),
             data.size(), md, &len);
    return std::string((const char*)md, len);
}

std::string awsUriEncode(const std::string& s, bool keepSlash) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because isalnum is undefined for negative values and the shift below must give 0
    // to 15: byte 0xE9 becomes %E9.
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
            out += (char)c;
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string awsSignCanonical(const std::string& method, const std::string& path,
                             const std::string& query,
                             const std::map<std::string, std::string>& canonicalHeaders,
                             const std::string& payloadHash, const std::string& amzDate,
                             const std::string& service, const std::string& region,
                             const AWSCredentials& credentials, AWSSigningTrace* trace) {
    // The day part of a time such as 20240102T030405Z, here 20240102; the scope and the key must
    // use the same day.
    std::string date = amzDate.substr(0, 8);
    std::string signedHeaders, headerLines;
    // The map yields the names in sorted order, as the scheme demands, and one pass keeps both
    // lists in step.
    for (const auto& [name, value] : canonicalHeaders) {
        if (!signedHeaders.empty()) signedHeaders += ';';
        signedHeaders += name;
        headerLines += name + ":" + value + "\n";
    }
    // headerLines already ends in a line break, so the one added here makes the blank line that
    // closes the headers.
    std::string canonicalRequest = method + "\n" + path + "\n" + query + "\n" + headerLines + "\n" +
                                   signedHeaders + "\n" + payloadHash;
    std::string scope = date + "/" + region + "/" + service + "/aws4_request";
    std::string stringToSign =
        "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + sha256Hex(canonicalRequest);
    // Each digest, as raw bytes and not hexadecimal, is the key of the next step, which ties the
    // final key to one day, region and service.
    std::string key = "AWS4" + credentials.secretAccessKey;
    key = hmacSha256(key, date);
    key = hmacSha256(key, region);
    key = hmacSha256(key, service);
    key = hmacSha256(key, "aws4_request");
    std::string mac = hmacSha256(key, stringToSign);
    std::string signature = hex((const unsigned char*)mac.data(), mac.size());
    if (trace) {
        trace->canonicalRequest = canonicalRequest;
        trace->stringToSign = stringToSign;
        trace->signedHeaders = signedHeaders;
        trace->signature = signature;
    }
    return "AWS4-HMAC-SHA256 Credential=" + credentials.accessKeyId + "/" + scope +
           ", SignedHeaders=" + signedHeaders + ", Signature=" + signature;
}

void awsSignV4(HTTPRequest& request, const std::string& service, const std::string& region,
               const AWSCredentials& credentials, std::time_t now, AWSSigningTrace* trace) {
    if (now < 0) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        now = tv.tv_sec;
    }
    struct tm tm;
    gmtime_r(&now, &tm);
    char amzDate[32];
    strftime(amzDate, sizeof amzDate, "%Y%m%dT%H%M%SZ", &tm);
    std::string payloadHash = sha256Hex(request.body);

    // Set before the loop below, which signs the x-amz- headers it finds in the request.
    request.headers["X-Amz-Date"] = amzDate;
    request.headers["X-Amz-Content-SHA256"] = payloadHash;
    // The port is part of the host the server sees, so it is part of what is signed.
    request.headers["Host"] = httpHostHeader(request);
    if (!credentials.sessionToken.empty())
        request.headers["X-Amz-Security-Token"] = credentials.sessionToken;
    for (char& c : request.method) c = (char)toupper((unsigned char)c);

    std::map<std::string, std::string> canonical;
    for (const auto& [name, value] : request.headers) {
        std::string lname = name;
        for (char& c : lname) c = (char)tolower((unsigned char)c);
        // Other headers, such as Connection or the Authorization of an earlier attempt, stay out
        // of the signature, so a request can be signed again.
        if (lname == "host" || lname == "content-type" || lname.compare(0, 6, "x-amz-") == 0)
            canonical[lname] = trimBlanks(value);
    }
    request.headers["Authorization"] =
        awsSignCanonical(request.method, request.path, request.query, canonical, payloadHash,
                         amzDate, service, region, credentials, trace);
}
