#include "base/http/http_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/http/basic_auth.h"
#include "base/http/http_test_support.h"

using httptest::CannedServer;

namespace {

struct DirectConfig : HTTPConfig {
    DirectConfig() {
        opener = std::make_unique<HTTPOpener>(*this);
        connectTimeoutMs = 3000;
        ioTimeoutMs = 3000;
    }
};

HTTPRequest requestTo(int port, const std::string& path) {
    HTTPRequest r;
    EXPECT_TRUE(r.setUrl("http://127.0.0.1:" + std::to_string(port) + path));
    return r;
}

// GET /x from a server on loopback, with direct connections and no credentials.
bool fetchX(int port, HTTPResponse& resp) {
    DirectConfig config;
    HTTPRequest req = requestTo(port, "/x");
    HTTPAuth none;
    return httpFetch(config, req, resp, none);
}

std::string ok(const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
           "\r\n" + body;
}

}  // namespace

TEST(ParseUrl, SplitsEveryPart) {
    struct Case {
        const char* url;
        const char *scheme, *host, *port, *user, *password, *path, *query;
    } cases[] = {
        {"https://u:p:w@example.org:8443/a/b.bam?x=1&y=2", "https", "example.org", "8443", "u",
         "p:w", "/a/b.bam", "x=1&y=2"},
        {"http://example.org/file", "http", "example.org", "", "", "", "/file", ""},
        {"example.org:81/x?q", "", "example.org", "81", "", "", "/x", "q"},
        {"s3://bucket/dir/key.bam", "s3", "bucket", "", "", "", "/dir/key.bam", ""},
        {"http://host", "http", "host", "", "", "", "", ""},
        {"http://user@host/p", "http", "host", "", "user", "", "/p", ""},
    };
    for (const Case& c : cases) {
        std::string s, h, po, u, pw, pa, q;
        EXPECT_TRUE(parseUrl(c.url, s, h, po, u, pw, pa, q));
        EXPECT_EQ(s, c.scheme) << c.url;
        EXPECT_EQ(h, c.host) << c.url;
        EXPECT_EQ(po, c.port) << c.url;
        EXPECT_EQ(u, c.user) << c.url;
        EXPECT_EQ(pw, c.password) << c.url;
        EXPECT_EQ(pa, c.path) << c.url;
        EXPECT_EQ(q, c.query) << c.url;
    }
}

TEST(ParseUrl, SetUrlRefusesBlanksAndLineBreaksInThePath) {
    HTTPRequest r;
    EXPECT_FALSE(r.setUrl("http://h/a b"));
    EXPECT_FALSE(r.setUrl("http://h/a\r\nX-Evil: 1"));
    EXPECT_TRUE(r.setUrl("http://h/a%20b"));
    EXPECT_EQ(r.method, "GET");
}

TEST(HttpText, SplitKeepsEveryFieldAndJoinSkipsLeadingEmpties) {
    using V = std::vector<std::string>;
    EXPECT_EQ(httpSplit("", ','), V{""});
    EXPECT_EQ(httpSplit("a,b,", ','), (V{"a", "b", ""}));
    EXPECT_EQ(httpSplit(",a", ','), (V{"", "a"}));
    EXPECT_EQ(httpJoin(V{"", "a"}, ','), "a");
    EXPECT_EQ(httpJoin(V{"a", "", "b"}, ','), "a,,b");
    EXPECT_EQ(httpJoin(V{}, ','), "");
}

TEST(HttpText, Base64MatchesTheStandardVectorsBothWays) {
    // The test vectors of the base64 standard.
    const char* vectors[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                {"foobar", "Zm9vYmFy"}};
    for (auto& v : vectors) {
        std::string plain = v[0];
        EXPECT_EQ(base64Encode(plain.data(), plain.size(), true), v[1]);
        std::vector<unsigned char> out;
        int n = base64Decode(v[1], out);
        ASSERT_EQ(n, (int)plain.size());
        EXPECT_EQ(std::string(out.begin(), out.end()), plain) << "the vector ends at the decoded length";
    }
    // Long input: line breaks every 64 characters unless asked for one line.
    std::string data(100, 'x');
    std::string multi = base64Encode(data.data(), data.size(), false);
    EXPECT_EQ(multi.find('\n'), 64u);
    EXPECT_EQ(multi.back(), '\n');
    std::string single = base64Encode(data.data(), data.size(), true);
    EXPECT_EQ(single.find('\n'), std::string::npos);
    std::vector<unsigned char> out;
    int n = base64Decode(multi, out);
    EXPECT_EQ(n, (int)data.size());
    EXPECT_EQ(std::string(out.begin(), out.end()), data);
    // A vector that held more before is cut to the new text.
    out.assign(500, 'y');
    EXPECT_EQ(base64Decode("Zm9v", out), 3);
    EXPECT_EQ(std::string(out.begin(), out.end()), "foo");
}

TEST(BasicAuthTest, AddsTheEncodedCredentialsOnce) {
    HTTPRequest r;
    r.user = "Aladdin";
    r.password = "open sesame";
    BasicAuth proxy(true);
    proxy.authorize(r);
    EXPECT_EQ(r.headers["Proxy-Authorization"], "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    r.password = "changed";
    proxy.authorize(r);  // an existing value stays
    EXPECT_EQ(r.headers["Proxy-Authorization"], "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");

    HTTPRequest empty;
    BasicAuth server(false);
    server.authorize(empty);
    EXPECT_EQ(empty.headers["Authorization"], "Basic Og==");
    EXPECT_EQ(empty.headers.count("Proxy-Authorization"), 0u);

    HTTPRequest plain;
    plain.headers["A"] = "b";
    HTTPAuth none;
    none.authorize(plain);
    EXPECT_EQ(plain.headers.size(), 1u);
}

TEST(HttpResponseParsing, StatusLinesAreCheckedStrictly) {
    struct Case {
        std::string statusLine;
        bool ok;
        int status;
        int version;
        std::string reason;
    } cases[] = {
        {"HTTP/1.1 200 OK", true, 200, 11, "OK"},
        {"HTTP/1.0 404 Not Found", true, 404, 10, "Not Found"},
        {"HTTP/0.9 200 ", true, 200, 9, ""},
        {"HTTP/1.1 200", false, 0, 0, ""},
        {"HTTP/2.0 200 OK", false, 0, 0, ""},
        {"HTTP/1.10 200 OK", false, 0, 0, ""},
        {"ICY 200 OK", false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        CannedServer server({c.statusLine + "\r\nContent-Length: 0\r\n\r\n"});
        HTTPResponse resp;
        bool ok = fetchX(server.port(), resp);
        EXPECT_EQ(ok, c.ok) << c.statusLine;
        if (c.ok) {
            EXPECT_EQ(resp.status, c.status);
            EXPECT_EQ(resp.version, c.version);
            EXPECT_EQ(resp.reason, c.reason);
        }
    }
}

TEST(HttpResponseParsing, HeadersAreLowerCasedJoinedAndFolded) {
    CannedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Dup: 1\r\nx-dup: 2\r\n"
                         "X-Long: first\r\n \tsecond\r\n\r\nhelloEXTRA"});
    HTTPResponse resp;
    ASSERT_TRUE(fetchX(server.port(), resp));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.headers["x-dup"], "1,2");
    EXPECT_EQ(resp.headers["x-long"], "first \tsecond");
    EXPECT_EQ(resp.content, "hello");
}

TEST(HttpResponseParsing, ChunkedBodiesAndTheirEnds) {
    struct Case {
        std::string body;
        bool ok;
        std::string content;
    } cases[] = {
        {"4\r\nWiki\r\n0\r\n\r\n", true, "Wiki"},
        {"4;ext=1\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", true, "Wikipedia"},
        {"4\r\nWiki\r\n", true, "Wiki"},    // closed where the next size line would be
        {"9\r\nWiki", false, ""},           // closed inside a chunk
        {"-4\r\nWiki\r\n0\r\n\r\n", false, ""},
    };
    for (const Case& c : cases) {
        CannedServer server({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body});
        HTTPResponse resp;
        bool ok = fetchX(server.port(), resp);
        EXPECT_EQ(ok, c.ok) << c.body;
        if (c.ok) {
            EXPECT_EQ(resp.content, c.content);
        }
    }
}

TEST(HttpResponseParsing, BodiesLargerThanAskedForOrTruncatedFail) {
    {
        // A huge announced length is refused before anything is allocated.
        CannedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\nabc"});
        DirectConfig config;
        HTTPRequest req = requestTo(server.port(), "/x");
        req.maxContent = 1000;
        HTTPResponse resp;
        HTTPAuth none;
        EXPECT_FALSE(httpFetch(config, req, resp, none));
        EXPECT_NE(resp.content.find("exceeds"), std::string::npos);
    }
    {
        CannedServer server({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "200\r\n" + std::string(512, 'a') + "\r\n200\r\n" +
                             std::string(512, 'b') + "\r\n0\r\n\r\n"});
        DirectConfig config;
        HTTPRequest req = requestTo(server.port(), "/x");
        req.maxContent = 1000;
        HTTPResponse resp;
        HTTPAuth none;
        EXPECT_FALSE(httpFetch(config, req, resp, none));
    }
    {
        CannedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" +
                             std::string(500, 'x')});
        HTTPResponse resp;
        EXPECT_FALSE(fetchX(server.port(), resp));
    }
    {
        std::string huge = "HTTP/1.1 200 OK\r\n";
        for (int i = 0; i < 2000; ++i) huge += "X-Fill-" + std::to_string(i) + ": " + std::string(60, 'f') + "\r\n";
        CannedServer server({huge + "\r\n"});
        HTTPResponse resp;
        EXPECT_FALSE(fetchX(server.port(), resp));
    }
}

TEST(HttpResponseParsing, HeadReadsNoBody) {
    CannedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 12345\r\n\r\n"});
    DirectConfig config;
    HTTPRequest req = requestTo(server.port(), "/x");
    req.method = "HEAD";
    HTTPResponse resp;
    HTTPAuth none;
    ASSERT_TRUE(httpFetch(config, req, resp, none));
    EXPECT_EQ(resp.headers["content-length"], "12345");
    EXPECT_TRUE(resp.content.empty());
}

TEST(HttpFetch, RequestLineAndHeadersOnTheWire) {
    CannedServer server({ok("x")});
    DirectConfig config;
    HTTPRequest req = requestTo(server.port(), "/dir/f.bam?a=1");
    HTTPResponse resp;
    HTTPAuth none;
    ASSERT_TRUE(httpFetch(config, req, resp, none));
    std::string sent = server.requests().at(0);
    EXPECT_EQ(sent.rfind("GET /dir/f.bam?a=1 HTTP/1.1\r\n", 0), 0u) << sent;
    EXPECT_NE(sent.find("Connection: close\r\n"), std::string::npos);
    // The port is not the scheme's default, so it is part of Host.
    EXPECT_NE(sent.find("Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"),
              std::string::npos);
}

TEST(HttpFetch, HostHeaderLeavesOutDefaultPorts) {
    HTTPRequest r;
    r.scheme = "https";
    r.host = "h";
    for (const char* p : {"", "443", "https"}) {
        r.port = p;
        EXPECT_EQ(httpHostHeader(r), "h");
    }
    r.port = "8443";
    EXPECT_EQ(httpHostHeader(r), "h:8443");
    r.scheme = "http";
    r.port = "80";
    EXPECT_EQ(httpHostHeader(r), "h");
}

TEST(HttpFetch, FollowsRelativeAndAbsoluteRedirects) {
    CannedServer target({ok("moved")});
    std::string abs = "http://127.0.0.1:" + std::to_string(target.port()) + "/new/place?v=2";
    CannedServer server({"HTTP/1.1 302 Found\r\nLocation: /rel/path\r\nContent-Length: 0\r\n\r\n",
                         "HTTP/1.1 307 Temporary\r\nLocation: " + abs +
                             "\r\nContent-Length: 3\r\n\r\nabc"});
    DirectConfig config;
    HTTPRequest req = requestTo(server.port(), "/start?old=1");
    HTTPResponse resp;
    HTTPAuth none;
    ASSERT_TRUE(httpFetch(config, req, resp, none));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.content, "moved");
    auto first = server.requests();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1].rfind("GET /rel/path HTTP/1.1\r\n", 0), 0u) << first[1];
    std::string last = target.requests().at(0);
    EXPECT_EQ(last.rfind("GET /new/place?v=2 HTTP/1.1\r\n", 0), 0u) << last;
    EXPECT_NE(last.find("Host: 127.0.0.1:" + std::to_string(target.port())), std::string::npos);
    EXPECT_EQ(req.path, "/new/place");
    EXPECT_EQ(req.query, "v=2");
}

TEST(HttpFetch, StopsAfterFiveRedirects) {
    std::vector<std::string> replies(6, "HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n");
    CannedServer server(replies);
    HTTPResponse resp;
    EXPECT_TRUE(fetchX(server.port(), resp));
    EXPECT_EQ(resp.status, 302);
    EXPECT_TRUE(resp.headers.empty());
    EXPECT_TRUE(resp.content.empty());
    EXPECT_EQ(server.requests().size(), 5u);
}

TEST(HttpFetch, RetriesAfter429) {
    CannedServer server({"HTTP/1.1 429 Too Many\r\nContent-Length: 0\r\n\r\n", ok("fine")});
    HTTPResponse resp;
    ASSERT_TRUE(fetchX(server.port(), resp));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.content, "fine");
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpFetch, RefusesUnsafeRedirects) {
    struct Case {
        std::string location;
        std::string auth;  // "none" or "basic"
    } cases[] = {
        {"/a b", "none"},
        {"ftp://127.0.0.1/x", "none"},
        {"http://user:pw@127.0.0.1/x", "none"},
        {"http://other.example/x", "basic"},
    };
    for (const Case& c : cases) {
        CannedServer server({"HTTP/1.1 302 Found\r\nLocation: " + c.location +
                             "\r\nContent-Length: 0\r\n\r\n"});
        DirectConfig config;
        HTTPRequest req = requestTo(server.port(), "/x");
        HTTPResponse resp;
        HTTPAuth none;
        BasicAuth basic(false);
        HTTPAuth& auth = c.auth == "basic" ? basic : none;
        EXPECT_FALSE(httpFetch(config, req, resp, auth)) << c.location;
        EXPECT_NE(resp.content.find("Refused"), std::string::npos) << resp.content;
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST(HttpFetch, LocalFailuresComeBackInTheResponse) {
    DirectConfig config;
    HTTPRequest req;
    HTTPResponse resp;
    HTTPAuth none;
    req.setUrl("gopher://127.0.0.1/x");
    EXPECT_FALSE(httpFetch(config, req, resp, none));
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.reason, "Unknown scheme gopher");

    int port = httptest::freePort();  // nothing listens there now
    req = requestTo(port, "/x");
    EXPECT_FALSE(httpFetch(config, req, resp, none));
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.reason, "Failed to open connection");
    EXPECT_EQ(resp.content, "Failed to connect: Connection refused\n");

    req.setUrl("http://no-such-host.invalid/x");
    EXPECT_FALSE(httpFetch(config, req, resp, none));
    EXPECT_EQ(resp.content.rfind("Failed to resolve hostname no-such-host.invalid: ", 0), 0u);
}

TEST(HttpFetch, ASilentServerTimesOut) {
    int port;
    int fd = httptest::listenLoopback(port);  // accepts (in the kernel) but never answers
    DirectConfig config;
    config.ioTimeoutMs = 300;
    HTTPRequest req = requestTo(port, "/x");
    HTTPResponse resp;
    HTTPAuth none;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(httpFetch(config, req, resp, none));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_NE(resp.content.find("Timed out"), std::string::npos) << resp.content;
    close(fd);
}

TEST(DumpExchange, NeverShowsCredentials) {
    HTTPRequest req;
    req.method = "GET";
    req.host = "h";
    req.path = "/p";
    req.password = "hunter2";
    req.headers["Authorization"] = "AWS4-HMAC-SHA256 Credential=AKID/x, Signature=deadbeef";
    req.headers["Proxy-Authorization"] = "Basic c2VjcmV0OnB3";
    req.headers["X-Amz-Security-Token"] = "TOKENVALUE";
    req.headers["Range"] = "bytes=0-9";
    HTTPResponse resp;
    resp.status = 403;
    resp.reason = "Forbidden";
    resp.content = "denied";
    testing::internal::CaptureStderr();
    dumpExchange(req, resp);
    std::string err = testing::internal::GetCapturedStderr();
    for (const char* secret : {"deadbeef", "AKID", "c2VjcmV0OnB3", "TOKENVALUE", "hunter2"})
        EXPECT_EQ(err.find(secret), std::string::npos) << secret << "\n" << err;
    EXPECT_NE(err.find("Request GET\nHOST: h\nPATH: /p\n"), std::string::npos);
    EXPECT_NE(err.find("Range: bytes=0-9\n"), std::string::npos);
    EXPECT_NE(err.find("Response 403 Forbidden\n"), std::string::npos);
    EXPECT_NE(err.find("\ndenied"), std::string::npos);
}
