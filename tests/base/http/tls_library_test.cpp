#include "base/http/tls_library.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/http/aws_sign.h"
#include "base/http/http_test_support.h"
#include "support/test_files.h"

namespace {

// A library that exists everywhere and defines none of OpenSSL's functions.
const char* kNotOpenSSL = "libz.so.1";

struct CommandRun {
    int status = -1;  // exit status, or -1 when the process did not exit normally
    std::string output;
};

// Runs a shell command with its standard error joined to its output.
CommandRun runCommand(const std::string& cmd) {
    CommandRun r;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, k);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Accepts connections on loopback and closes them at once: enough for the client to get as far as
// starting a TLS handshake.
class ClosingServer {
public:
    ClosingServer() {
        fd_ = httptest::listenLoopback(port_);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p = {fd_, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                int c = accept(fd_, nullptr, nullptr);
                if (c >= 0) close(c);
            }
        });
    }
    ~ClosingServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    int fd_;
    int port_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string driverCommand(const std::string& env, const std::string& input) {
    const std::string data = MORVATEL_TEST_DATA;
    // Made again when gone: other tests of this binary clear temporary folders of ours.
    static testsupport::TempDir outDir("tls_library");
    std::filesystem::create_directories(outDir.path());
    // The output goes to a file of our own: the driver puts a finished output in place by
    // renaming, which must never be pointed at /dev/null.
    return "env " + env + " MORVATEL_HTTP_TIMEOUT=5 " MORVATEL_DRIVER " -t 1 -r " + data +
           "/bam/ref.fa -i " + input + " --algo _ReadStat " + outDir.path() + "/read_stat.tsv";
}

bool mentionsOpenSSL(const std::string& loaderLog) {
    return loaderLog.find("libssl.so") != std::string::npos ||
           loaderLog.find("libcrypto.so") != std::string::npos;
}

// A directory whose libssl.so.3 and libcrypto.so.3 are not OpenSSL, put first on the library path
// of a child process to make loading fail the same way on every machine.
class FakeOpenSSLDir {
public:
    explicit FakeOpenSSLDir(const char* fakeName) : dir_(httptest::makeTempDir()) {
        std::string target = "/lib/x86_64-linux-gnu/" + std::string(kNotOpenSSL);
        EXPECT_EQ(symlink(target.c_str(), (dir_ + "/" + fakeName).c_str()), 0);
    }
    ~FakeOpenSSLDir() { std::system(("rm -rf " + dir_).c_str()); }
    std::string env() const { return "LD_LIBRARY_PATH=" + dir_; }

private:
    std::string dir_;
};

}  // namespace

TEST(TLSLibrary, LoadingFailsWithTheLibraryAndTheLoadersReason) {
    struct Case {
        const char *crypto, *ssl;
        std::string expected;
    } cases[] = {
        {"libmorvatel-absent-crypto.so.3", TLSLibrary::kSslName,
         "cannot load the OpenSSL library libmorvatel-absent-crypto.so.3: "
         "libmorvatel-absent-crypto.so.3: cannot open shared object file"},
        {TLSLibrary::kCryptoName, "libmorvatel-absent-ssl.so.3",
         "cannot load the OpenSSL library libmorvatel-absent-ssl.so.3: "
         "libmorvatel-absent-ssl.so.3: cannot open shared object file"},
        {kNotOpenSSL, TLSLibrary::kSslName,
         "the OpenSSL library libz.so.1 lacks BIO_ctrl: "},
        {TLSLibrary::kCryptoName, kNotOpenSSL,
         "the OpenSSL library libz.so.1 lacks SSL_CTX_add_client_CA: "},
    };
    for (const Case& c : cases) {
        std::string error = "stale";
        EXPECT_EQ(TLSLibrary::load(c.crypto, c.ssl, error), nullptr) << c.crypto << " " << c.ssl;
        EXPECT_EQ(error.compare(0, c.expected.size(), c.expected), 0) << error;
        // The loader's text follows and names the symbol or the file.
        EXPECT_GT(error.size(), c.expected.size()) << error;
    }
}

TEST(TLSLibrary, TheRealLibrariesGiveWorkingFunctions) {
    std::string error;
    auto lib = TLSLibrary::load(TLSLibrary::kCryptoName, TLSLibrary::kSslName, error);
    ASSERT_NE(lib, nullptr) << error;
    EXPECT_TRUE(error.empty());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ASSERT_EQ(lib->EVP_Digest("abc", 3, md, &len, lib->EVP_sha256(), nullptr), 1);
    ASSERT_EQ(len, 32u);
    EXPECT_EQ(md[0], 0xba);
    EXPECT_EQ(md[31], 0xad);
    SSL_CTX* ctx = lib->SSL_CTX_new(lib->TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    lib->SSL_CTX_free(ctx);

    // The process's own copy is one object, shared by every caller.
    const TLSLibrary& a = TLSLibrary::get();
    EXPECT_EQ(&a, TLSLibrary::ifLoaded());
    EXPECT_EQ(&a, TLSLibrary::tryGet(error));
}

// First use may come from several shard threads at once. The death-test child is a fresh process
// (the threadsafe style starts the test binary anew), so the race on the first load is real there.
TEST(TLSLibrary, ThreadsRacingOnFirstUseShareOneCopy) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (TLSLibrary::ifLoaded()) _exit(2);
            constexpr int kThreads = 8;
            std::vector<const TLSLibrary*> seen(kThreads);
            std::vector<std::string> digests(kThreads);
            std::atomic<bool> go{false};
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i)
                threads.emplace_back([&, i] {
                    while (!go) std::this_thread::yield();
                    seen[i] = &TLSLibrary::get();
                    digests[i] = sha256Hex("abc");
                });
            go = true;
            for (auto& t : threads) t.join();
            for (int i = 0; i < kThreads; ++i)
                if (seen[i] != seen[0] || digests[i] != digests[0]) _exit(3);
            if (seen[0] != TLSLibrary::ifLoaded()) _exit(4);
            if (digests[0] != "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
                _exit(5);
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// The start-up cost is the point: a run that reads only local files never maps OpenSSL. The
// loader's own trace says which libraries the process opened; the https run shows that the
// trace would catch them.
TEST(TLSLibrary, OnlyARemoteInputLoadsOpenSSL) {
    CommandRun local = runCommand(driverCommand("LD_DEBUG=files", std::string(MORVATEL_TEST_DATA) +
                                                               "/bam/sample.bam"));
    EXPECT_EQ(local.status, 0) << local.output;
    EXPECT_NE(local.output.find("file=libz.so"), std::string::npos) << "no loader trace";
    EXPECT_FALSE(mentionsOpenSSL(local.output)) << local.output;

    ClosingServer server;
    CommandRun remote = runCommand(driverCommand("LD_DEBUG=files", server.url("/x.bam")));
    EXPECT_EQ(remote.status, 1) << remote.output;
    EXPECT_NE(remote.output.find("file=libssl.so.3"), std::string::npos) << remote.output;
    EXPECT_NE(remote.output.find("file=libcrypto.so.3"), std::string::npos) << remote.output;
    EXPECT_NE(remote.output.find("TLS handshake with 127.0.0.1 failed"), std::string::npos)
        << remote.output;
}

// Without a usable OpenSSL a remote input fails like any other TLS set-up failure, with a message
// that names the library; nothing crashes.
TEST(TLSLibrary, AMissingLibraryFailsTheHttpsInputWithAClearMessage) {
    ClosingServer server;
    FakeOpenSSLDir fake("libssl.so.3");
    CommandRun r = runCommand(driverCommand(fake.env(), server.url("/x.bam")));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("TLS handshake with 127.0.0.1 failed: the OpenSSL library "
                            "libssl.so.3 lacks SSL_CTX_add_client_CA: "),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("Error: Failed to open " + server.url("/x.bam")), std::string::npos)
        << r.output;
}

// S3 requests are signed before any connection is made: a missing libcrypto fails the request
// through the same path.
TEST(TLSLibrary, AMissingLibraryFailsS3SigningWithAClearMessage) {
    std::string home = httptest::makeTempDir();
    std::system(("mkdir -p " + home + "/.aws").c_str());
    httptest::writeFile(home + "/.aws/credentials",
                        "[default]\naws_access_key_id = AKTEST\naws_secret_access_key = S\n");
    httptest::writeFile(home + "/.aws/config", "[default]\nregion = eu-central-1\n");
    std::string endpoint = "http://127.0.0.1:" + std::to_string(httptest::freePort());
    FakeOpenSSLDir fake("libcrypto.so.3");
    std::string env =
        "-u AWS_PROFILE -u AWS_CONFIG_FILE -u AWS_SHARED_CREDENTIALS_FILE -u AWS_ACCESS_KEY_ID"
        " -u AWS_SECRET_ACCESS_KEY -u AWS_SESSION_TOKEN -u AWS_DEFAULT_REGION " +
        fake.env() + " HOME=" + home + " AWS_ENDPOINT_URL_S3=" + endpoint +
        " AWS_EC2_METADATA_SERVICE_ENDPOINT=" + endpoint;
    CommandRun r = runCommand(driverCommand(env, "s3://bucket/x.bam"));
    std::system(("rm -rf " + home).c_str());
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("the OpenSSL library libcrypto.so.3 lacks BIO_ctrl: "),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("Failed to connect"), std::string::npos) << r.output;
}
