#include "base/http/http_proxy.h"

#include <gtest/gtest.h>

#include "base/http/http_auth.h"
#include "base/http/http_test_support.h"

using httptest::ChildProcess;
using httptest::ScopedEnv;

namespace {

const std::string kProxyScript = std::string(MORVATEL_TEST_DATA) + "/../base/http/proxy_server.py";

class ProxyServer : public httptest::LoggingScriptServer {
public:
    explicit ProxyServer(const std::string& kind, std::vector<std::string> extra = {})
        : LoggingScriptServer(kProxyScript, {kind}, extra) {}
};

// A configuration whose opener comes from the given proxy setting.
struct ProxyConfig : HTTPConfig {
    explicit ProxyConfig(const std::string& proxy) {
        ScopedEnv a("http_proxy", proxy.empty() ? nullptr : proxy.c_str());
        ScopedEnv b("HTTP_PROXY", nullptr);
        initHttpProxy(*this);
        connectTimeoutMs = 3000;
        ioTimeoutMs = 3000;
    }
};

struct ProxyTest : testing::Test {
    void SetUp() override { noProxyHosts().clear(); }
    void TearDown() override { noProxyHosts().clear(); }
};

bool fetch(HTTPConfig& config, const std::string& url, HTTPResponse& resp) {
    HTTPRequest req;
    EXPECT_TRUE(req.setUrl(url));
    HTTPAuth none;
    return httpFetch(config, req, resp, none);
}

}  // namespace

TEST_F(ProxyTest, ProxySettingsChooseTheOpener) {
    struct Case {
        const char* http_proxy;
        const char* HTTP_PROXY;
        std::string described;
    } cases[] = {
        {nullptr, nullptr, "DIRECT"},
        {"proxy.example:3128", nullptr, "http://proxy.example:3128"},
        {"http://u:pw@proxy.example:8080/ignored/path", nullptr, "http://u:****@proxy.example:8080"},
        {"http://proxy.example", nullptr, "http://proxy.example:http"},
        {"socks5://proxy.example", nullptr, "socks5://proxy.example:socks5"},
        {"socks://u@proxy.example:1080", nullptr, "socks5://u:@proxy.example:1080"},
        {"https://proxy.example:1", nullptr, "DIRECT"},
        {nullptr, "upper.example:1", "http://upper.example:1"},
        {"lower.example:2", "upper.example:1", "http://lower.example:2"},
    };
    for (const Case& c : cases) {
        ScopedEnv a("http_proxy", c.http_proxy);
        ScopedEnv b("HTTP_PROXY", c.HTTP_PROXY);
        HTTPConfig config;
        initHttpProxy(config);
        EXPECT_EQ(config.opener->describe(), c.described);
    }
}

TEST_F(ProxyTest, NoProxySuffixes) {
    struct Case {
        std::vector<std::string> entries;
        std::string host;
        bool direct;
    } cases[] = {
        {{"*"}, "anything.example", true},
        {{"example.org"}, "data.EXAMPLE.org", true},
        {{".example.org"}, "example.org", false},
        {{"ample.org"}, "example.org", true},  // a plain suffix, no dot boundary
        {{"a", ""}, "zzz", true},              // the empty entry of a trailing comma
        {{"other.org", " example.org"}, "example.org", false},
        {{}, "example.org", false},
    };
    for (const Case& c : cases) {
        noProxyHosts() = c.entries;
        HTTPRequest r;
        r.host = c.host;
        EXPECT_EQ(bypassProxy(r), c.direct) << c.host;
        r.direct = true;
        EXPECT_TRUE(bypassProxy(r));
    }
}

TEST_F(ProxyTest, ChallengeLists) {
    struct Case {
        std::string value;
        bool ok;
        std::vector<std::string> schemes;
    } cases[] = {
        {"Basic realm=\"proxy\"", true, {"basic"}},
        {"Negotiate, Basic realm=x", true, {"negotiate", "basic"}},
        {"Digest realm=\"a, b\", nonce=\"q\\\"x\", Basic realm=y", true, {"digest", "basic"}},
        {"NTLM", true, {"ntlm"}},
        {"", false, {}},
        {"Basic realm=", false, {}},
        {"Basic realm=\"unterminated", false, {}},
        {"Basic;realm=x", false, {}},
    };
    for (const Case& c : cases) {
        std::vector<HTTPAuthChallenge> out;
        EXPECT_EQ(parseAuthChallenges(c.value, out), c.ok) << c.value;
        if (!c.ok) continue;
        std::vector<std::string> schemes;
        for (const auto& ch : out) schemes.push_back(ch.scheme);
        EXPECT_EQ(schemes, c.schemes) << c.value;
    }
    std::vector<HTTPAuthChallenge> out;
    ASSERT_TRUE(parseAuthChallenges("Digest realm=\"a, b\", nonce=\"q\\\"x\"", out));
    EXPECT_EQ(out[0].params["realm"], "a, b");
    EXPECT_EQ(out[0].params["nonce"], "q\"x");
}

TEST_F(ProxyTest, ConnectProxyAnswersTheBasicChallengeOnce) {
    httptest::StaticServer target({{"/x", 200, "through the tunnel"}});
    ProxyServer proxy("http", {"--auth", "alice:s3cret"});
    ProxyConfig config("http://alice:s3cret@127.0.0.1:" + std::to_string(proxy.port()));
    HTTPResponse resp;
    ASSERT_TRUE(fetch(config, target.url() + "/x", resp)) << resp.content;
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.content, "through the tunnel");
    ASSERT_TRUE(fetch(config, target.url() + "/x", resp)) << resp.content;
    auto log = proxy.log();
    ASSERT_EQ(log.size(), 3u);
    std::string connectLine = "CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1|";
    EXPECT_EQ(log[0].rfind(connectLine, 0), 0u) << log[0];
    EXPECT_NE(log[0].find("Host: 127.0.0.1|"), std::string::npos) << log[0];
    EXPECT_EQ(log[0].find("Proxy-Authorization"), std::string::npos);
    // "alice:s3cret" in base64; the later connection sends it at once.
    EXPECT_NE(log[1].find("Proxy-Authorization: Basic YWxpY2U6czNjcmV0"), std::string::npos);
    EXPECT_NE(log[2].find("Proxy-Authorization: Basic YWxpY2U6czNjcmV0"), std::string::npos);
    // The target never sees the proxy's credentials.
    EXPECT_EQ(target.log().size(), 2u);
}

TEST_F(ProxyTest, ConnectProxyFailures) {
    httptest::StaticServer target({{"/x", 200, "x"}});
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string body;
    } cases[] = {
        {{"--auth", "alice:other"}, 407, "credentials needed"},
        {{"--auth", "alice:other", "--challenge", "Negotiate"}, 407,
         "Unsupported authentication scheme: negotiate"},
        {{"--auth", "alice:other", "--challenge", "Basic realm="}, 407,
         "Failed to parse authentiation challenge: Basic realm=\n"},
        {{"--auth", "alice:other", "--challenge", ""}, 407, "credentials needed"},
    };
    for (const Case& c : cases) {
        ProxyServer proxy("http", c.args);
        ProxyConfig config("alice:s3cret@127.0.0.1:" + std::to_string(proxy.port()));
        HTTPResponse resp;
        EXPECT_FALSE(fetch(config, target.url() + "/x", resp));
        EXPECT_EQ(resp.status, c.status);
        EXPECT_EQ(resp.content, c.body);
    }
    // Once Basic was installed, a later 407 is a failed authentication.
    ProxyServer proxy("http", {"--auth", "alice:other"});
    ProxyConfig config("alice:s3cret@127.0.0.1:" + std::to_string(proxy.port()));
    HTTPResponse resp;
    EXPECT_FALSE(fetch(config, target.url() + "/x", resp));
    EXPECT_FALSE(fetch(config, target.url() + "/x", resp));
    EXPECT_EQ(resp.content, "Proxy authentiation failed\n");
    EXPECT_TRUE(target.log().empty());
}

TEST_F(ProxyTest, Socks5WithUserAndPassword) {
    httptest::StaticServer target({{"/x", 200, "via socks"}});
    ProxyServer proxy("socks", {"--auth", "bob:pw"});
    ProxyConfig config("socks5://bob:pw@127.0.0.1:" + std::to_string(proxy.port()));
    HTTPResponse resp;
    ASSERT_TRUE(fetch(config, target.url() + "/x", resp)) << resp.content;
    EXPECT_EQ(resp.content, "via socks");
    ASSERT_TRUE(fetch(config, "http://localhost:" + std::to_string(target.port()) + "/x", resp))
        << resp.content;
    auto log = proxy.log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0], "auth bob ok");
    EXPECT_EQ(log[1], "connect 1 127.0.0.1 " + std::to_string(target.port()));
    EXPECT_EQ(log[3], "connect 3 localhost " + std::to_string(target.port()));

    ProxyConfig wrong("socks5://bob:nope@127.0.0.1:" + std::to_string(proxy.port()));
    EXPECT_FALSE(fetch(wrong, target.url() + "/x", resp));
    EXPECT_EQ(resp.content, "Basic auth failed\n");
    ProxyConfig anonymous("socks5://127.0.0.1:" + std::to_string(proxy.port()));
    EXPECT_FALSE(fetch(anonymous, target.url() + "/x", resp));
    EXPECT_EQ(resp.content, "Auth methods not supported\n");
}

TEST_F(ProxyTest, Socks5ReplyCodes) {
    struct Case {
        int rep;
        std::string text;
    } cases[] = {{1, "General SOCKS server failure\n"}, {5, "Connection refused\n"},
                 {8, "Address type not supported\n"}, {9, "SOCKS protocol error\n"}};
    for (const Case& c : cases) {
        ProxyServer proxy("socks", {"--rep", std::to_string(c.rep)});
        ProxyConfig config("socks5://127.0.0.1:" + std::to_string(proxy.port()));
        HTTPResponse resp;
        EXPECT_FALSE(fetch(config, "http://192.0.2.1:80/x", resp));
        EXPECT_EQ(resp.status, 400);
        EXPECT_EQ(resp.reason, "Failed to open connection");
        EXPECT_EQ(resp.content, c.text);
    }
    // An IPv6 literal is sent as 16 address bytes.
    ProxyServer proxy("socks", {"--rep", "1"});
    ProxyConfig config("socks5://127.0.0.1:" + std::to_string(proxy.port()));
    HTTPRequest req;
    req.method = "GET";
    req.scheme = "http";
    req.host = "::1";
    req.port = "8080";
    req.path = "/";
    HTTPResponse resp;
    HTTPAuth none;
    EXPECT_FALSE(httpFetch(config, req, resp, none));
    ASSERT_EQ(proxy.log().size(), 1u);
    EXPECT_EQ(proxy.log()[0], "connect 4 ::1 8080");
}

TEST_F(ProxyTest, BypassedHostsGoDirect) {
    httptest::StaticServer target({{"/x", 200, "direct"}});
    ProxyServer proxy("http");
    ProxyConfig config("127.0.0.1:" + std::to_string(proxy.port()));
    noProxyHosts() = {"0.0.1"};
    HTTPResponse resp;
    ASSERT_TRUE(fetch(config, target.url() + "/x", resp));
    EXPECT_EQ(resp.content, "direct");
    EXPECT_TRUE(proxy.log().empty());
}

// The same exchanges through independent proxy programs.
TEST_F(ProxyTest, InteropWithTinyproxyAndMicrosocks) {
    ASSERT_TRUE(httptest::haveProgram("tinyproxy")) << "the oracle tool `tinyproxy` is not on PATH (scripts/install-deps.sh installs it)";
    ASSERT_TRUE(httptest::haveProgram("microsocks")) << "the oracle tool `microsocks` is not on PATH (scripts/install-deps.sh installs it)";
    httptest::StaticServer target({{"/x", 200, "interop"}});
    std::string dir = httptest::makeTempDir();
    std::string why;
    {
        int tp = 0;
        auto tinyproxy = httptest::startListeningProgram(
            [&](int port) {
                httptest::writeFile(dir + "/tinyproxy.conf",
                                    "Port " + std::to_string(port) +
                                        "\nListen 127.0.0.1\nTimeout 10\nLogLevel Critical\nMaxClients 8\n"
                                        "BasicAuth alice s3cret\n" +
                                        (geteuid() == 0 ? "User nobody\nGroup nogroup\n" : ""));
                return std::vector<std::string>{"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"};
            },
            tp, why);
        ASSERT_TRUE(tinyproxy) << "tinyproxy: " << why;
        ProxyConfig config("http://alice:s3cret@127.0.0.1:" + std::to_string(tp));
        HTTPResponse resp;
        ASSERT_TRUE(fetch(config, target.url() + "/x", resp)) << resp.content;
        EXPECT_EQ(resp.content, "interop");
        ProxyConfig wrong("http://alice:nope@127.0.0.1:" + std::to_string(tp));
        EXPECT_FALSE(fetch(wrong, target.url() + "/x", resp));
        EXPECT_GE(resp.status, 400);  // tinyproxy refuses the second try with 401
    }
    {
        int ms = 0;
        auto microsocks = httptest::startListeningProgram(
            [](int port) {
                return std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "bob", "-P", "pw"};
            },
            ms, why);
        ASSERT_TRUE(microsocks) << "microsocks: " << why;
        ProxyConfig config("socks5://bob:pw@127.0.0.1:" + std::to_string(ms));
        HTTPResponse resp;
        ASSERT_TRUE(fetch(config, target.url() + "/x", resp)) << resp.content;
        EXPECT_EQ(resp.content, "interop");
        ProxyConfig wrong("socks5://bob:nope@127.0.0.1:" + std::to_string(ms));
        EXPECT_FALSE(fetch(wrong, target.url() + "/x", resp));
        EXPECT_EQ(resp.content, "Basic auth failed\n");
    }
    std::system(("rm -rf " + dir).c_str());
}
