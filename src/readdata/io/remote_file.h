// Read-only handles on objects of web servers ("http://", "https://") and S3 buckets ("s3://"):
// a HEAD probe at open learns the length and modification time, and every refill of the 1 MiB
// buffer is one ranged GET on a new connection, so a handle holds no network resource between
// calls.
#pragma once

#include <ctime>
#include <memory>

#include "base/http/http_client.h"
#include "readdata/io/iohandle.h"

class AWSAuth;
class HTTPAuth;

class HTTPFile : public BufferIOHandle {
public:
    static constexpr size_t kBufferSize = 1 << 20;

    HTTPFile(const char* url, const char* mode);
    ~HTTPFile() override;

    IOHandle* dup() override;
    IOHandle* open(const char* url, const char* mode) override;
    int close() override;
    int set_bufsize(size_t n) override;
    off_t seek(off_t offset, int whence) override;
    int flush() override;
    off_t size() override;
    time_t mtime() override;
    int fill() override;

    // The HEAD request that learns the object's length and modification time.
    void probe();
    const HTTPRequest& request() const { return request_; }

protected:
    explicit HTTPFile(HTTPAuth* auth);         // for S3File: nothing sent yet
    HTTPFile(const HTTPFile& from, int);       // reading copy made by dup()
    bool refuseWrite(const char* mode);

    HTTPConfig* config;
    HTTPAuth* auth;
    HTTPRequest request_;
    off_t contentLength = -1;
    time_t modTime = -1;
};

class S3File : public HTTPFile {
public:
    S3File(const char* url, const char* mode);
    ~S3File() override;
    IOHandle* dup() override;

private:
    S3File(const S3File& from, int);

    std::unique_ptr<AWSAuth> awsAuth;
};

// The configuration shared by every remote file; its opener follows the proxy environment.
HTTPConfig& remoteFileConfig();
// Parses a "last-modified" value in any of the three date forms of HTTP; -1 when none matches.
time_t parseHttpDate(const std::string& text);
