#include "base/http/aws_credentials.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include "base/http/http_client.h"
#include "base/http/http_test_support.h"

using httptest::ScopedEnv;

namespace {

const char* kAwsVars[] = {"AWS_PROFILE",           "AWS_CONFIG_FILE",
                          "AWS_SHARED_CREDENTIALS_FILE", "AWS_ACCESS_KEY_ID",
                          "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                          "AWS_DEFAULT_REGION",    "AWS_EC2_METADATA_SERVICE_ENDPOINT",
                          "http_proxy", "HTTP_PROXY"};

class AwsCredentials : public testing::Test {
protected:
    void SetUp() override {
        home = httptest::makeTempDir();
        mkdir((home + "/.aws").c_str(), 0700);
        saved.emplace_back(std::make_unique<ScopedEnv>("HOME", home.c_str()));
        for (const char* v : kAwsVars) saved.emplace_back(std::make_unique<ScopedEnv>(v, nullptr));
        // Nothing listens there: a metadata lookup fails at once instead of going off the machine.
        deadMetadata = "http://127.0.0.1:" + std::to_string(httptest::freePort());
        setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", deadMetadata.c_str(), 1);
    }
    void TearDown() override {
        saved.clear();
        std::system(("rm -rf " + home).c_str());
    }
    void writeAws(const std::string& name, const std::string& text) {
        httptest::writeFile(home + "/.aws/" + name, text);
    }
    std::string constructError(unsigned sources) {
        try {
            AWSCredentialProvider p(sources, nullptr);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    }

    std::string home, deadMetadata;
    std::vector<std::unique_ptr<ScopedEnv>> saved;
};

const unsigned kFilesEnv = AWSCredentialProvider::CRED_FILES | AWSCredentialProvider::CRED_ENV;

}  // namespace

TEST_F(AwsCredentials, EnvironmentOnly) {
    setenv("AWS_ACCESS_KEY_ID", "AKENV", 1);
    setenv("AWS_SECRET_ACCESS_KEY", "SKENV", 1);
    {
        AWSCredentialProvider p(AWSCredentialProvider::CRED_ALL, nullptr);
        AWSCredentials c = p.credentials();
        EXPECT_EQ(c.accessKeyId, "AKENV");
        EXPECT_EQ(c.secretAccessKey, "SKENV");
        EXPECT_EQ(c.sessionToken, "");
        EXPECT_EQ(p.region(), "us-east-1");
    }
    setenv("AWS_SESSION_TOKEN", "TOK", 1);
    setenv("AWS_DEFAULT_REGION", "ap-south-1", 1);
    AWSCredentialProvider p(kFilesEnv, nullptr);
    EXPECT_EQ(p.credentials().sessionToken, "TOK");
    EXPECT_EQ(p.region(), "ap-south-1");
}

TEST_F(AwsCredentials, ConstructionErrors) {
    EXPECT_EQ(constructError(AWSCredentialProvider::CRED_ALL), "No aws credential configured");
    setenv("AWS_ACCESS_KEY_ID", "AKENV", 1);
    EXPECT_EQ(constructError(kFilesEnv),
              "Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to be "
              "set");
    unsetenv("AWS_ACCESS_KEY_ID");
    setenv("AWS_CONFIG_FILE", (home + "/missing").c_str(), 1);
    EXPECT_EQ(constructError(kFilesEnv), "Failed to load from AWS_CONFIG_FILE " + home + "/missing");
    unsetenv("AWS_CONFIG_FILE");
    setenv("AWS_SHARED_CREDENTIALS_FILE", (home + "/nope").c_str(), 1);
    EXPECT_EQ(constructError(kFilesEnv),
              "Failed to load from AWS_SHARED_CREDENTIALS_FILE " + home + "/nope");
}

TEST_F(AwsCredentials, ProfilesFromTheFiles) {
    writeAws("config",
             "[default]\nregion = us-west-1\n"
             "[ profile dev ]   # the dev account\n"
             "region = eu-west-2\naws_access_key_id = CFGKEY\naws_secret_access_key = CFGSECRET\n");
    writeAws("credentials",
             "# comment = not a key\n[default]\naws_access_key_id=DEFKEY\n"
             "aws_secret_access_key=DEFSECRET\n"
             "[dev]\n  aws_access_key_id =  DEVKEY   # trailing = comment\n"
             "aws_secret_access_key=DEVSECRET\naws_session_token=DEVTOKEN\n");
    {
        AWSCredentialProvider p(kFilesEnv, nullptr);
        EXPECT_EQ(p.profile(), "default");
        EXPECT_EQ(p.credentials().accessKeyId, "DEFKEY");
        EXPECT_EQ(p.region(), "us-west-1");
        EXPECT_EQ(p.credentialsFile(), home + "/.aws/credentials");
    }
    setenv("AWS_PROFILE", "dev", 1);
    AWSCredentialProvider p(kFilesEnv, nullptr);
    AWSCredentials c = p.credentials();
    EXPECT_EQ(c.accessKeyId, "DEVKEY");  // the credentials file wins over the config file
    EXPECT_EQ(c.secretAccessKey, "DEVSECRET");
    EXPECT_EQ(c.sessionToken, "DEVTOKEN");
    EXPECT_EQ(p.region(), "eu-west-2");
    // A profile given by the caller wins over AWS_PROFILE.
    AWSCredentialProvider q(kFilesEnv, "default");
    EXPECT_EQ(q.credentials().accessKeyId, "DEFKEY");
}

TEST_F(AwsCredentials, ConfigFileAloneAndMalformedFiles) {
    writeAws("config", "[default]\naws_access_key_id=K\naws_secret_access_key=S\n");
    {
        AWSCredentialProvider p(kFilesEnv, nullptr);
        EXPECT_EQ(p.credentials().accessKeyId, "K");
        EXPECT_EQ(p.credentialsFile(), "");  // no credentials file: nothing to renew from
        EXPECT_TRUE(p.refresh());
    }
    // A line without "=" in the wanted section makes the file unreadable.
    writeAws("config", "[default]\naws_access_key_id K\n");
    EXPECT_EQ(constructError(kFilesEnv), "No aws credential configured");
}

TEST_F(AwsCredentials, ReadIniSectionHonoursItsStamp) {
    std::string path = home + "/ini";
    httptest::writeFile(path, "[s]\na=1\n");
    std::map<std::string, std::string> m;
    std::time_t stamp = 0;
    // An old modification time: read once, then unchanged.
    struct utimbuf old = {1000000, 1000000};
    utime(path.c_str(), &old);
    EXPECT_EQ(readIniSection(path, "s", m, &stamp), 0);
    EXPECT_EQ(m["a"], "1");
    EXPECT_EQ(stamp, 1000000);
    EXPECT_EQ(readIniSection(path, "s", m, &stamp), 1);
    // A file modified just now is not looked at again within 300 seconds of the stamp.
    std::time_t recent = time(nullptr) - 10;
    EXPECT_EQ(readIniSection(path, "s", m, &recent), 1);
    EXPECT_EQ(readIniSection(home + "/missing", "s", m, nullptr), -1);
}

TEST_F(AwsCredentials, EnvironmentCredentialsSurviveRenewal) {
    writeAws("credentials", "[default]\naws_access_key_id=FILEKEY\naws_secret_access_key=FILESECRET\n");
    struct utimbuf old = {1000000, 1000000};
    utime((home + "/.aws/credentials").c_str(), &old);
    setenv("AWS_ACCESS_KEY_ID", "AKENV", 1);
    setenv("AWS_SECRET_ACCESS_KEY", "SKENV", 1);
    AWSCredentialProvider p(kFilesEnv, nullptr);
    EXPECT_EQ(p.credentials().accessKeyId, "AKENV");
    writeAws("credentials", "[default]\naws_access_key_id=NEWKEY\naws_secret_access_key=NEWSECRET\n");
    EXPECT_TRUE(p.refresh());
    EXPECT_EQ(p.credentials().accessKeyId, "AKENV");
}

TEST_F(AwsCredentials, CredentialsFileIsReadAgainWhenItChanges) {
    std::string path = home + "/.aws/credentials";
    writeAws("credentials", "[default]\naws_access_key_id=OLD\naws_secret_access_key=S\n");
    struct utimbuf old = {1000000, 1000000};
    utime(path.c_str(), &old);
    AWSCredentialProvider p(kFilesEnv, nullptr);
    EXPECT_EQ(p.credentials().accessKeyId, "OLD");
    writeAws("credentials", "[default]\naws_access_key_id=NEW\naws_secret_access_key=S2\n");
    struct utimbuf newer = {2000000, 2000000};
    utime(path.c_str(), &newer);
    EXPECT_TRUE(p.refresh());
    EXPECT_EQ(p.credentials().accessKeyId, "NEW");
    EXPECT_EQ(p.credentials().secretAccessKey, "S2");
}

TEST_F(AwsCredentials, InstanceMetadataCredentialsAndRegion) {
    const std::string base = "/latest/meta-data/iam/security-credentials/";
    struct Case {
        std::string expiration;
        size_t fetchesAfterRefresh;  // credential requests after one refresh
    } cases[] = {
        {"2099-01-01T00:00:00Z", 2},  // the service's own form: valid, not fetched again
        {"not a time", 4},            // unparsable: fetched again at every renewal
    };
    for (const Case& c : cases) {
        std::string doc = "{\\\"Code\\\": \\\"Success\\\", \\\"AccessKeyId\\\": \\\"IMDKEY\\\", "
                          "\\\"SecretAccessKey\\\": \\\"IMDSECRET\\\", \\\"Token\\\": \\\"IMDTOKEN\\\", "
                          "\\\"Expiration\\\": \\\"" + c.expiration + "\\\", \\\"Count\\\": 3}";
        httptest::StaticServer server({{base, 200, "role-x"},
                                       {base + "role-x", 200, doc},
                                       {"/latest/meta-data/placement/availability-zone", 200,
                                        "us-west-2c"}});
        setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", server.url().c_str(), 1);
        AWSCredentialProvider p(AWSCredentialProvider::CRED_ALL, nullptr);
        AWSCredentials creds = p.credentials();
        EXPECT_EQ(creds.accessKeyId, "IMDKEY");
        EXPECT_EQ(creds.secretAccessKey, "IMDSECRET");
        EXPECT_EQ(creds.sessionToken, "IMDTOKEN");
        EXPECT_EQ(p.region(), "us-west-2");
        EXPECT_EQ(p.credentialsFile(), ".");
        EXPECT_TRUE(p.refresh());
        size_t credRequests = 0;
        for (const std::string& path : server.log())
            if (path.rfind(base, 0) == 0) ++credRequests;
        EXPECT_EQ(credRequests, c.fetchesAfterRefresh) << c.expiration;
    }
}

TEST_F(AwsCredentials, MetadataThatIsNotSuccessIsRefused) {
    const std::string base = "/latest/meta-data/iam/security-credentials/";
    httptest::StaticServer server(
        {{base, 200, "r"}, {base + "r", 200, "{\\\"Code\\\": \\\"Expired\\\"}"}});
    setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", server.url().c_str(), 1);
    std::map<std::string, std::string> m;
    EXPECT_EQ(fetchInstanceCredentials(m, nullptr), -1);
    EXPECT_EQ(m["Code"], "Expired");
    EXPECT_EQ(constructError(AWSCredentialProvider::CRED_ALL), "No aws credential configured");
}

TEST(AwsAuthRedirects, OnlyToAnotherEndpointOfTheSameBucket) {
    AWSAuth auth(nullptr, "s3");
    HTTPRequest r;
    r.host = "my.bucket.s3.amazonaws.com";
    EXPECT_TRUE(auth.mayRedirect(r, "my.bucket.s3.eu-west-1.amazonaws.com"));
    EXPECT_TRUE(auth.mayRedirect(r, "my.bucket.s3-eu-west-1.amazonaws.com"));
    EXPECT_FALSE(auth.mayRedirect(r, "other.s3.eu-west-1.amazonaws.com"));
    EXPECT_FALSE(auth.mayRedirect(r, "my.bucket.s3.example.com"));
    EXPECT_FALSE(auth.mayRedirect(r, "evil.example"));
    r.host = "127.0.0.1";
    EXPECT_FALSE(auth.mayRedirect(r, "localhost"));
}
