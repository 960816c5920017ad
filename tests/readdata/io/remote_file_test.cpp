#include "readdata/io/remote_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <cstdlib>
#include <cstdio>

#include "base/http/http_test_support.h"
#include "base/http/http_proxy.h"

using httptest::ChildProcess;
using httptest::ScopedEnv;

namespace {

const std::string kServerScript = std::string(MORVATEL_TEST_DATA) + "/../readdata/io/remote_server.py";

std::string expectedBytes(size_t n) {
    std::string out(n, 0);
    for (size_t i = 0; i < n; ++i) out[i] = (char)(((i * 31) ^ (i >> 9)) & 255);
    return out;
}

// The test web server, started on loopback for one test and stopped after it.
class WebServer : public httptest::LoggingScriptServer {
public:
    explicit WebServer(std::vector<std::string> extra = {}) : LoggingScriptServer(kServerScript, {}, extra) {}
    std::string url(const std::string& path, const char* scheme = "http") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port()) + path;
    }
    // log(): one line per request: method, target, range, host, signed or unsigned.
    std::vector<std::string> ranges() const {
        std::vector<std::string> out;
        for (const std::string& l : log()) {
            std::stringstream ss(l);
            std::string m, t, r;
            ss >> m >> t >> r;
            if (m == "GET") out.push_back(r);
        }
        return out;
    }
};

std::string readAll(IOHandle* h) {
    std::string out;
    char buf[100000];
    for (;;) {
        ssize_t k = h->read(buf, sizeof buf);
        if (k <= 0) {
            if (k < 0) out += "<error>";
            return out;
        }
        out.append(buf, (size_t)k);
    }
}

class RemoteFile : public testing::Test {
protected:
    void SetUp() override {
        // Direct connections, short time-outs, nothing from the environment of the machine.
        noProxyHosts().clear();
        env.emplace_back(std::make_unique<ScopedEnv>("http_proxy", nullptr));
        env.emplace_back(std::make_unique<ScopedEnv>("HTTP_PROXY", nullptr));
        initHttpProxy(remoteFileConfig());
        remoteFileConfig().connectTimeoutMs = 3000;
        remoteFileConfig().ioTimeoutMs = 3000;
    }
    void TearDown() override {
        env.clear();
        initHttpProxy(remoteFileConfig());
    }
    std::vector<std::unique_ptr<ScopedEnv>> env;
};

}  // namespace

TEST_F(RemoteFile, ReadsAWholeObjectInMegabyteRanges) {
    WebServer server;
    IOHandle* h = IOHandle::create(server.url("/obj/2500000").c_str(), "r");
    ASSERT_NE(h, nullptr) << strerror(errno);
    EXPECT_EQ(h->size(), 2500000);
    EXPECT_EQ(h->mtime(), 784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
    EXPECT_EQ(readAll(h), expectedBytes(2500000));
    EXPECT_EQ(server.ranges(), (std::vector<std::string>{"bytes=0-1048575", "bytes=1048576-2097151",
                                                         "bytes=2097152-2499999"}));
    EXPECT_EQ(server.log().at(0).rfind("HEAD /obj/2500000 - 127.0.0.1:", 0), 0u);
    EXPECT_EQ(h->close(), 0);
    delete h;
}

TEST_F(RemoteFile, SeeksInsideAndOutsideTheObject) {
    WebServer server;
    std::unique_ptr<IOHandle> h(IOHandle::create(server.url("/obj/2500000").c_str(), "r"));
    ASSERT_TRUE(h);
    char c;
    EXPECT_EQ(h->seek(2499999, SEEK_SET), 2499999);
    EXPECT_EQ(h->read(&c, 1), 1);
    EXPECT_EQ(c, expectedBytes(2500000)[2499999]);
    EXPECT_EQ(server.ranges().back(), "bytes=2499999-2499999");
    EXPECT_EQ(h->seek(2500001, SEEK_SET), -1);
    EXPECT_EQ(h->error(), EINVAL);
    EXPECT_EQ(h->seek(2500000, SEEK_SET), 2500000);
    EXPECT_EQ(h->read(&c, 1), 0);
    EXPECT_EQ(h->seek(-10, SEEK_END), 2499990);
    EXPECT_EQ(h->seek(0, SEEK_CUR), 2499990);
    // A seek inside the buffered bytes costs no request.
    size_t before = server.ranges().size();
    std::string got(5, 0);
    EXPECT_EQ(h->read(got.data(), 5), 5);
    EXPECT_EQ(h->seek(2499991, SEEK_SET), 2499991);
    EXPECT_EQ(h->read(got.data(), 5), 5);
    EXPECT_EQ(got, expectedBytes(2500000).substr(2499991, 5));
    EXPECT_EQ(server.ranges().size(), before + 1);
}

TEST_F(RemoteFile, DupReadsIndependentlyWithoutANewProbe) {
    WebServer server;
    std::unique_ptr<IOHandle> h(IOHandle::create(server.url("/obj/300000").c_str(), "r"));
    ASSERT_TRUE(h);
    std::unique_ptr<IOHandle> d(h->dup());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->size(), 300000);
    d->seek(100000, SEEK_SET);
    std::string a(10, 0), b(10, 0);
    EXPECT_EQ(h->read(a.data(), 10), 10);
    EXPECT_EQ(d->read(b.data(), 10), 10);
    EXPECT_EQ(a, expectedBytes(300000).substr(0, 10));
    EXPECT_EQ(b, expectedBytes(300000).substr(100000, 10));
    size_t heads = 0;
    for (const std::string& l : server.log()) heads += l.rfind("HEAD", 0) == 0;
    EXPECT_EQ(heads, 1u);
}

TEST_F(RemoteFile, ChunkedRedirectsAndRetriesReadTheSameBytes) {
    WebServer server;
    const char* paths[] = {"/chunked/1500000", "/redir-rel/1500000", "/flaky/1500000/2",
                           "/busy/1500000"};
    for (const char* p : paths) {
        std::unique_ptr<IOHandle> h(IOHandle::create(server.url(p).c_str(), "r"));
        ASSERT_TRUE(h) << p;
        EXPECT_EQ(h->size(), 1500000) << p;
        EXPECT_EQ(readAll(h.get()), expectedBytes(1500000)) << p;
    }
    // After a redirect every ranged read goes straight to the new location.
    size_t redirected = 0;
    for (const std::string& l : server.log()) redirected += l.rfind("GET /redir-rel", 0) == 0;
    EXPECT_EQ(redirected, 0u);
}

TEST_F(RemoteFile, LastModifiedForms) {
    WebServer server;
    for (int i = 0; i < 4; ++i) {
        std::unique_ptr<IOHandle> h(
            IOHandle::create(server.url("/date/" + std::to_string(i) + "/10").c_str(), "r"));
        ASSERT_TRUE(h);
        EXPECT_EQ(h->mtime(), i < 3 ? 784111777 : -1) << i;
    }
}

TEST_F(RemoteFile, OpenFailuresSetErrno) {
    WebServer server;
    struct Case {
        std::string url;
        const char* mode;
        int err;
        size_t requests;
    } cases[] = {
        {server.url("/status/404"), "r", ENOENT, 3},
        {server.url("/status/403"), "r", EACCES, 3},
        {server.url("/status/500"), "r", EIO, 3},
        {server.url("/nolen/10"), "r", EIO, 1},  // no length: an error, never an empty object
        {server.url("/obj/10"), "w", EROFS, 0},
        {server.url("/obj/10 x"), "r", ENOENT, 0},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        errno = 0;
        IOHandle* h = IOHandle::create(c.url.c_str(), c.mode);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(h, nullptr) << c.url;
        EXPECT_EQ(errno, c.err) << c.url;
        size_t now = server.log().size();
        EXPECT_EQ(now - seen, c.requests) << c.url;
        seen = now;
        if (c.requests) {
            // The object and the status line, without the exchange's headers.
            EXPECT_NE(err.find("Failed to read remote file http://127.0.0.1:"), std::string::npos) << err;
            EXPECT_NE(err.find(" request: "), std::string::npos) << err;
            EXPECT_EQ(err.find("HOST:"), std::string::npos) << err;
        }
    }
    // Two failures and then a success open normally.
    std::unique_ptr<IOHandle> h(IOHandle::create(server.url("/flaky/10/2").c_str(), "r"));
    EXPECT_TRUE(h);
}

TEST_F(RemoteFile, BadAnswersToRangedReadsAreErrorsNotData) {
    WebServer server;
    // Truncated bodies, a server that sends the whole object for a range, and one that never
    // answers: each read fails with EIO after its attempts, and no wrong byte is handed out.
    for (const char* p : {"/truncate/2000000", "/ignore-range/2000000", "/hang/100"}) {
        remoteFileConfig().ioTimeoutMs = 3000;
        std::unique_ptr<IOHandle> h(IOHandle::create(server.url(p).c_str(), "r"));
        ASSERT_TRUE(h) << p;
        remoteFileConfig().ioTimeoutMs = 500;  // the reads below wait this long at most
        if (std::string(p) == "/ignore-range/2000000") {
            // The first megabyte cannot come as a whole-object answer: it is larger than asked.
            h->seek(0, SEEK_SET);
        }
        char buf[4096];
        testing::internal::CaptureStderr();
        auto t0 = std::chrono::steady_clock::now();
        ssize_t k = h->read(buf, sizeof buf);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(k, -1) << p;
        EXPECT_EQ(h->error(), EIO) << p;
        EXPECT_NE(err.find("Failed to read remote file http://127.0.0.1:"), std::string::npos) << p;
        EXPECT_NE(err.find(": GET request: "), std::string::npos) << err;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << p;
        EXPECT_EQ(h->close(), -1);
    }
}

TEST_F(RemoteFile, UpperCaseSchemesAndSimilarNamesAreLocalPaths) {
    for (const char* name : {"HTTP://127.0.0.1/x", "s3:/bucket/key", "S3://bucket/key"}) {
        errno = 0;
        EXPECT_EQ(IOHandle::create(name, "r"), nullptr);
        EXPECT_EQ(errno, ENOENT) << name;  // looked up as a (missing) local file
    }
}

// ---------------------------------------------------------------------------------------------
// TLS

namespace {

struct TestCA {
    std::string dir;
    TestCA() : dir(httptest::makeTempDir()) {
        std::string cmd =
            "cd " + dir +
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
            " -keyout ca.key -out ca.pem -days 2 -subj /CN=MorvatelTestCA"
            " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
            " -keyout srv.key -out srv.csr -subj /CN=127.0.0.1"
            " && printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext"
            " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
            " -out srv.pem -days 2 -extfile ext) > " +
            dir + "/log 2>&1";  // openssl's chatter stays in the temporary directory
        cmd.insert(0, "(");
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
    }
    ~TestCA() { std::system(("rm -rf " + dir).c_str()); }
};

}  // namespace

TEST_F(RemoteFile, HttpsVerifiesTheServer) {
    TestCA ca;
    WebServer plain;
    WebServer server({"--tls", ca.dir + "/srv.pem", ca.dir + "/srv.key", "--redirect-base",
                      plain.url("")});
    {
        ScopedEnv trust("SSL_CERT_FILE", (ca.dir + "/ca.pem").c_str());
        initHttpProxy(remoteFileConfig());
        std::unique_ptr<IOHandle> h(IOHandle::create(server.url("/obj/70000", "https").c_str(), "r"));
        ASSERT_TRUE(h);
        EXPECT_EQ(readAll(h.get()), expectedBytes(70000));

        // The certificate names 127.0.0.1, not localhost.
        testing::internal::CaptureStderr();
        std::string wrongName = "https://localhost:" + std::to_string(server.port()) + "/obj/10";
        EXPECT_EQ(IOHandle::create(wrongName.c_str(), "r"), nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(errno, EIO);
        EXPECT_NE(err.find("certificate verification failed"), std::string::npos) << err;

        // Never from https down to http.
        testing::internal::CaptureStderr();
        EXPECT_EQ(IOHandle::create(server.url("/redir-abs/10", "https").c_str(), "r"), nullptr);
        err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Refused redirect from https to http"), std::string::npos) << err;
        EXPECT_TRUE(plain.log().empty());
    }
    // Without the test CA the server is not trusted.
    ScopedEnv noTrust("SSL_CERT_FILE", "/nonexistent");
    initHttpProxy(remoteFileConfig());
    testing::internal::CaptureStderr();
    EXPECT_EQ(IOHandle::create(server.url("/obj/10", "https").c_str(), "r"), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("certificate verification failed"), std::string::npos) << err;
}

TEST_F(RemoteFile, HttpsThroughProxiesWithCredentials) {
    TestCA ca;
    WebServer server({"--tls", ca.dir + "/srv.pem", ca.dir + "/srv.key"});
    ScopedEnv trust("SSL_CERT_FILE", (ca.dir + "/ca.pem").c_str());
    const std::string proxyScript = std::string(MORVATEL_TEST_DATA) + "/../base/http/proxy_server.py";
    struct Case {
        std::string kind, auth, url;
    } cases[] = {{"http", "alice:s3cret", "http://alice:s3cret@127.0.0.1:"},
                 {"socks", "bob:pw", "socks5://bob:pw@127.0.0.1:"}};
    for (const Case& c : cases) {
        std::string dir = httptest::makeTempDir();
        ChildProcess proxy({httptest::python(), proxyScript, c.kind, dir + "/log", "--auth", c.auth},
                           true);
        std::string url = c.url + proxy.firstLine();
        ScopedEnv viaProxy("http_proxy", url.c_str());
        initHttpProxy(remoteFileConfig());
        std::unique_ptr<IOHandle> h(
            IOHandle::create(server.url("/obj/1100000", "https").c_str(), "r"));
        ASSERT_TRUE(h) << c.kind;
        EXPECT_EQ(readAll(h.get()), expectedBytes(1100000)) << c.kind;
        // Three requests (a probe and two ranges), each through its own tunnel.
        EXPECT_EQ(server.log().size() % 3, 0u);
        EXPECT_FALSE(httptest::readFile(dir + "/log").empty());
        std::system(("rm -rf " + dir).c_str());
    }
}

// ---------------------------------------------------------------------------------------------
// S3

namespace {

class S3Test : public RemoteFile {
protected:
    void SetUp() override {
        RemoteFile::SetUp();
        home = httptest::makeTempDir();
        std::system(("mkdir -p " + home + "/.aws").c_str());
        httptest::writeFile(home + "/.aws/credentials",
                            "[default]\naws_access_key_id = AKTEST\n"
                            "aws_secret_access_key = SECRET/KEY+1\n");
        httptest::writeFile(home + "/.aws/config", "[default]\nregion = eu-central-1\n");
        env.emplace_back(std::make_unique<ScopedEnv>("HOME", home.c_str()));
        for (const char* v : {"AWS_PROFILE", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE",
                              "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                              "AWS_DEFAULT_REGION"})
            env.emplace_back(std::make_unique<ScopedEnv>(v, nullptr));
        std::string dead = "http://127.0.0.1:" + std::to_string(httptest::freePort());
        env.emplace_back(std::make_unique<ScopedEnv>("AWS_EC2_METADATA_SERVICE_ENDPOINT", dead.c_str()));
    }
    void TearDown() override {
        RemoteFile::TearDown();
        std::system(("rm -rf " + home).c_str());
    }
    std::string home;
};

}  // namespace

// The process-wide provider is made once, from the files of the first S3 test's home directory:
// every S3 test uses the same keys.
TEST_F(S3Test, SignedRangedReadsFromAFakeS3) {
    WebServer s3({"--s3", "AKTEST", "SECRET/KEY+1", "eu-central-1"});
    ScopedEnv endpoint("AWS_ENDPOINT_URL_S3", s3.url("").c_str());
    std::unique_ptr<IOHandle> h(IOHandle::create("s3://bucket/dir/obj-1200000", "r"));
    ASSERT_TRUE(h) << strerror(errno);
    EXPECT_EQ(h->size(), 1200000);
    std::unique_ptr<IOHandle> d(h->dup());
    EXPECT_EQ(readAll(h.get()), expectedBytes(1200000));
    d->seek(1100000, SEEK_SET);
    std::string tail(100000, 0);
    EXPECT_EQ(d->read(tail.data(), tail.size()), 100000);
    EXPECT_EQ(tail, expectedBytes(1200000).substr(1100000));
    for (const std::string& line : s3.log()) {
        EXPECT_NE(line.find(" /bucket/dir/obj-1200000 "), std::string::npos) << line;
        EXPECT_NE(line.find(" signed"), std::string::npos) << line;
    }
    EXPECT_EQ(s3.log().size(), 4u);  // HEAD, two ranges, one range of the copy
}

TEST_F(S3Test, AWrongSignatureIsRefused) {
    WebServer s3({"--s3", "AKTEST", "ANOTHER-SECRET", "eu-central-1"});
    ScopedEnv endpoint("AWS_ENDPOINT_URL_S3", s3.url("").c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(IOHandle::create("s3://bucket/obj-10", "r"), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errno, EACCES);
    EXPECT_NE(err.find("HEAD request: 403"), std::string::npos) << err;
    EXPECT_EQ(err.find("SECRET"), std::string::npos) << err;
    EXPECT_EQ(err.find("Signature="), std::string::npos) << err;
}

TEST_F(S3Test, MalformedNamesFailWithoutARequest) {
    WebServer s3({"--s3", "AKTEST", "SECRET/KEY+1", "eu-central-1"});
    ScopedEnv endpoint("AWS_ENDPOINT_URL_S3", s3.url("").c_str());
    for (const char* name : {"s3://bucket", "s3://bucket/", "s3://bucket:99/key", "s3://u@bucket/key",
                             "s3://u:p@bucket/key", "s3://bucket/key?x=1", "s3:///key"}) {
        errno = 0;
        EXPECT_EQ(IOHandle::create(name, "r"), nullptr) << name;
        EXPECT_EQ(errno, ENOENT) << name;
    }
    errno = 0;
    EXPECT_EQ(IOHandle::create("s3://bucket/key", "w"), nullptr);
    EXPECT_EQ(errno, EROFS);
    EXPECT_TRUE(s3.log().empty());
}

TEST_F(S3Test, KeysAreSentEncodedAndVirtualHostedByDefault) {
    WebServer s3({"--s3", "AKTEST", "SECRET/KEY+1", "eu-central-1"});
    {
        ScopedEnv endpoint("AWS_ENDPOINT_URL_S3", s3.url("/prefix/").c_str());
        std::unique_ptr<IOHandle> h(IOHandle::create("s3://bucket/a b/obj-10", "r"));
        ASSERT_TRUE(h);
        EXPECT_EQ(static_cast<S3File*>(h.get())->request().path, "/prefix/bucket/a%20b/obj-10");
    }
    // Without an endpoint setting the request goes to the bucket's virtual host over https. A
    // proxy that refuses every tunnel shows where it would have gone without leaving the machine.
    std::string refuse = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    httptest::CannedServer proxy({refuse, refuse, refuse});
    std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
    ScopedEnv viaProxy("http_proxy", proxyUrl.c_str());
    initHttpProxy(remoteFileConfig());
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(IOHandle::create("s3://bucket/dir/key.bam", "r"), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errno, EACCES);
    EXPECT_NE(err.find("https://bucket.s3.amazonaws.com/dir/key.bam: HEAD request: "), std::string::npos) << err;
    ASSERT_EQ(proxy.requests().size(), 3u);
    EXPECT_EQ(proxy.requests()[0].rfind("CONNECT bucket.s3.amazonaws.com:443 HTTP/1.1\r\n", 0), 0u);
}

// With no credentials anywhere, opening an S3 object ends with the provider's exception rather
// than a stream error: the caller learns why, not just EACCES. Run in a process of its own, as the
// provider is made once per process (the other S3 tests' keys would be found).
TEST_F(S3Test, NoCredentialsEndTheOpenWithTheProvidersException) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string empty = httptest::makeTempDir();
    EXPECT_EXIT(
        {
            setenv("HOME", empty.c_str(), 1);
            try {
                delete IOHandle::create("s3://bucket/key", "r");
            } catch (const std::runtime_error& e) {
                std::fprintf(stderr, "thrown: %s\n", e.what());
                std::_Exit(3);
            }
            std::_Exit(0);
        },
        testing::ExitedWithCode(3), "thrown: No aws credential configured");
    std::system(("rm -rf " + empty).c_str());
}
