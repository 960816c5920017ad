#include "readdata/io/remote_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/http/aws_credentials.h"
#include "base/http/aws_sign.h"
#include "base/http/http_auth.h"
#include "base/http/http_proxy.h"

namespace {

constexpr int kAttempts = 3;
constexpr size_t kProbeMaxContent = 64 * 1024;

// Made before main runs and kept through exit, so that no reader still running at exit finds it
// gone.
HTTPConfig* makeConfig() {
    auto* c = new HTTPConfig;
    initHttpProxy(*c);
    return c;
}

HTTPAuth& defaultAuth() {
    static HTTPAuth* auth = new HTTPAuth;
    return *auth;
}

[[maybe_unused]] const bool kInitialised = (remoteFileConfig(), defaultAuth(), true);

// Tells why a remote read failed: the object, the method, the status line and the first line of
// what the server (or the local failure) said. Headers stay out: they say little to a user and the
// request's carry its credentials.
void reportFailure(const HTTPRequest& request, const HTTPResponse& response, const std::string& method) {
    std::string said = response.content.substr(0, response.content.find('\n'));
    if (said.size() > 200) said = said.substr(0, 200) + "...";
    for (char& c : said)
        if ((unsigned char)c < 0x20 || c == 0x7f) c = ' ';
    std::fprintf(stderr, "Failed to read remote file %s://%s%s%s%s: %s request: %d %s%s%s\n", request.scheme.c_str(),
                 request.host.c_str(), request.port.empty() ? "" : ":", request.port.c_str(), request.path.c_str(),
                 method.c_str(), response.status, response.reason.c_str(), said.empty() ? "" : ": ",
                 said.c_str());
}

}  // namespace

HTTPConfig& remoteFileConfig() {
    static HTTPConfig* config = makeConfig();
    return *config;
}

time_t parseHttpDate(const std::string& text) {
    // The second form (RFC 850) writes the year with two digits; read as four it would land in
    // the first century.
    static const char* const formats[] = {"%a, %d %b %Y %H:%M:%S %Z", "%A, %d-%b-%y %H:%M:%S %Z",
                                          "%A, %d-%b-%Y %H:%M:%S %Z", "%a %b %e %H:%M:%S %Y"};
    for (const char* f : formats) {
        struct tm tm;
        memset(&tm, 0, sizeof tm);
        const char* end = strptime(text.c_str(), f, &tm);
        if (end && *end == 0) return timegm(&tm);
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// HTTPFile

HTTPFile::HTTPFile(HTTPAuth* auth)
    : BufferIOHandle(false, kBufferSize), config(&remoteFileConfig()), auth(auth) {}

HTTPFile::HTTPFile(const char* url, const char* mode) : HTTPFile(&defaultAuth()) {
    if (refuseWrite(mode)) return;
    if (!request_.setUrl(url)) {
        fail(ENOENT);
        return;
    }
    probe();
}

HTTPFile::HTTPFile(const HTTPFile& from, int)
    : BufferIOHandle(false, kBufferSize),
      config(from.config),
      auth(from.auth),
      request_(from.request_),
      contentLength(from.contentLength),
      modTime(from.modTime) {
    is_dup = 1;
}

HTTPFile::~HTTPFile() = default;

bool HTTPFile::refuseWrite(const char* mode) {
    if (mode && mode[0] == 'w') {
        fail(EROFS);
        return true;
    }
    return false;
}

void HTTPFile::probe() {
    std::string method = request_.method;
    request_.method = "HEAD";
    request_.maxContent = kProbeMaxContent;
    HTTPResponse response;
    bool ok = false;
    for (int attempt = 0; attempt < kAttempts && !ok; ++attempt) {
        response.headers.clear();
        response.content.clear();
        ok = httpFetch(*config, request_, response, *auth) && response.status == 200;
    }
    request_.method = method;
    if (ok) {
        // Without a length the object cannot be read in ranges; reading it as empty would lose it.
        auto cl = response.headers.find("content-length");
        char* end = nullptr;
        long long n = cl == response.headers.end() ? -1 : strtoll(cl->second.c_str(), &end, 10);
        if (n < 0 || cl->second.empty() || *end) {
            response.content = "The server gave no valid content length for the object\n";
            ok = false;
        } else {
            contentLength = (off_t)n;
        }
    }
    if (!ok) {
        reportFailure(request_, response, "HEAD");
        fail(response.status == 404 ? ENOENT : response.status == 403 ? EACCES : EIO);
        return;
    }
    auto lm = response.headers.find("last-modified");
    modTime = lm == response.headers.end() ? -1 : parseHttpDate(lm->second);
}

int HTTPFile::fill() {
    off_t end = std::min<off_t>(contentLength, offset + (off_t)size_);
    cur = buf;
    avail = 0;
    if (offset >= end) return 0;
    char range[64];
    snprintf(range, sizeof range, "bytes=%ld-%ld", (long)offset, (long)end - 1);
    request_.headers["Range"] = range;
    const size_t want = (size_t)(end - offset);
    request_.maxContent = want;
    HTTPResponse response;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        response.headers.clear();
        response.content.clear();
        if (!httpFetch(*config, request_, response, *auth)) continue;
        if (response.status < 200 || response.status > 299) continue;
        // A whole-object answer is right only when the range starts at 0; an empty answer before
        // the end of the object is a truncation, not the end of the data.
        if (response.status != 206 && offset != 0) {
            response.content = "The server ignored the range of the request\n";
            continue;
        }
        if (response.content.empty() || response.content.size() > want) {
            if (response.content.empty()) response.content = "Empty answer inside the object\n";
            continue;
        }
        memcpy(buf, response.content.data(), response.content.size());
        avail = response.content.size();
        offset += (off_t)avail;
        return 0;
    }
    reportFailure(request_, response, request_.method);
    return fail(EIO);
}

off_t HTTPFile::seek(off_t off, int whence) {
    if (whence == SEEK_CUR && off == 0) return tell();
    off_t target = whence == SEEK_CUR ? tell() + off : whence == SEEK_END ? contentLength + off : off;
    if (target < 0 || target > contentLength) return fail(EINVAL);
    reposition(target);
    return target;
}

int HTTPFile::set_bufsize(size_t n) {
    // Every refill is a request on a new connection: the buffer never gets smaller than 1 MiB.
    if (n > 0 && n < kBufferSize) n = kBufferSize;
    if (n == 0 || n == size_) return 0;
    off_t pos = tell();
    if (BufferIOHandle::set_bufsize(n) < 0) return -1;
    offset = pos;
    return 0;
}

int HTTPFile::flush() { return fail(EBADF); }

int HTTPFile::close() { return errnum != 0 ? -1 : 0; }

off_t HTTPFile::size() { return contentLength; }

time_t HTTPFile::mtime() { return modTime; }

IOHandle* HTTPFile::open(const char* url, const char* mode) { return IOHandle::create(url, mode); }

IOHandle* HTTPFile::dup() { return new HTTPFile(*this, 0); }

// ---------------------------------------------------------------------------------------------
// S3File

S3File::S3File(const char* url, const char* mode) : HTTPFile(nullptr) {
    if (refuseWrite(mode)) return;
    std::string scheme, bucket, port, user, password, path, query;
    parseUrl(url, scheme, bucket, port, user, password, path, query);
    if (scheme != "s3" || bucket.empty() || !port.empty() || !user.empty() || !password.empty() ||
        path.size() <= 1 || !query.empty()) {
        fail(ENOENT);
        return;
    }
    // The key is sent in the encoded form that the signature covers.
    std::string key = awsUriEncode(path, true);
    request_.method = "GET";
    if (const char* endpoint = getenv("AWS_ENDPOINT_URL_S3"); endpoint && *endpoint) {
        // A custom endpoint (a local store, a test server) is addressed path-style.
        std::string s, h, p, u, pw, prefix, q;
        parseUrl(endpoint, s, h, p, u, pw, prefix, q);
        if ((s != "http" && s != "https") || h.empty()) {
            fail(ENOENT);
            return;
        }
        while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
        request_.scheme = s;
        request_.host = h;
        request_.port = p;
        request_.path = prefix + "/" + bucket + key;
    } else {
        request_.scheme = "https";
        request_.host = bucket + ".s3.amazonaws.com";
        request_.path = key;
    }
    request_.headers["Connection"] = "close";
    awsAuth = std::make_unique<AWSAuth>(AWSCredentialProvider::instance(), "s3");
    auth = awsAuth.get();
    probe();
}

S3File::S3File(const S3File& from, int)
    : HTTPFile(from, 0), awsAuth(std::make_unique<AWSAuth>(from.awsAuth->provider, from.awsAuth->service)) {
    auth = awsAuth.get();
}

S3File::~S3File() = default;

IOHandle* S3File::dup() {
    if (!awsAuth) {
        fail(EBADF);
        return nullptr;
    }
    return new S3File(*this, 0);
}
