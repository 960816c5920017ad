#include "base/http/aws_sign.h"

#include <gtest/gtest.h>

#include "base/http/http_client.h"
#include "base/http/http_test_support.h"

namespace {

const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The signature of canonicalRequest computed by Python's hashlib and hmac, as the published
// description of the scheme spells it out.
std::string pythonSignature(const std::string& canonicalRequest, const std::string& amzDate,
                            const std::string& region, const std::string& service,
                            const std::string& secret) {
    std::string dir = httptest::makeTempDir();
    httptest::writeFile(dir + "/cr", canonicalRequest);
    httptest::writeFile(dir + "/sign.py", R"(
import hashlib, hmac, sys
cr = open(sys.argv[1], 'rb').read()
amz, region, service, secret = sys.argv[2:6]
date = amz[:8]
sts = '\n'.join(['AWS4-HMAC-SHA256', amz, '/'.join([date, region, service, 'aws4_request']),
                 hashlib.sha256(cr).hexdigest()])
k = ('AWS4' + secret).encode()
for part in (date, region, service, 'aws4_request'):
    k = hmac.new(k, part.encode(), hashlib.sha256).digest()
print(hmac.new(k, sts.encode(), hashlib.sha256).hexdigest())
)");
    std::string cmd = httptest::python() + " " + dir + "/sign.py " + dir + "/cr " + amzDate + " " + region +
                      " " + service + " '" + secret + "'";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[256] = {0};
    if (p) {
        if (!fgets(buf, sizeof buf, p)) buf[0] = 0;
        pclose(p);
    }
    std::string out = buf;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    std::system(("rm -rf " + dir).c_str());
    return out;
}

}  // namespace

// The published "get-vanilla" case of the signature test suite.
TEST(AwsSignV4, PublishedGetVanillaVector) {
    AWSCredentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
    AWSSigningTrace trace;
    std::string auth = awsSignCanonical(
        "GET", "/", "", {{"host", "example.amazonaws.com"}, {"x-amz-date", "20150830T123600Z"}},
        kEmptyHash, "20150830T123600Z", "service", "us-east-1", creds, &trace);
    EXPECT_EQ(trace.canonicalRequest,
              "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
              "host;x-amz-date\n" +
                  std::string(kEmptyHash));
    EXPECT_EQ(trace.stringToSign,
              "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
              "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
    EXPECT_EQ(trace.signature, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
    EXPECT_EQ(auth,
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
              "SignedHeaders=host;x-amz-date, "
              "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

// The published S3 "GET Object" example with its Range header.
TEST(AwsSignV4, PublishedS3GetObjectVector) {
    AWSCredentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
    AWSSigningTrace trace;
    awsSignCanonical("GET", "/test.txt", "",
                     {{"host", "examplebucket.s3.amazonaws.com"},
                      {"range", "bytes=0-9"},
                      {"x-amz-content-sha256", kEmptyHash},
                      {"x-amz-date", "20130524T000000Z"}},
                     kEmptyHash, "20130524T000000Z", "s3", "us-east-1", creds, &trace);
    EXPECT_EQ(trace.stringToSign,
              "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
              "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
    EXPECT_EQ(trace.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(AwsSignV4, SigningKeyDerivationVector) {
    // Published example of the key derivation (secret, 20120215, us-east-1, iam).
    std::string k = hmacSha256("AWS4wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215");
    k = hmacSha256(k, "us-east-1");
    k = hmacSha256(k, "iam");
    k = hmacSha256(k, "aws4_request");
    std::string hexKey;
    for (unsigned char c : k) {
        char b[3];
        snprintf(b, sizeof b, "%02x", c);
        hexKey += b;
    }
    EXPECT_EQ(hexKey, "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(AwsSignV4, SignsAnS3RequestStepByStep) {
    HTTPRequest req;
    req.method = "get";
    req.scheme = "https";
    req.host = "examplebucket.s3.amazonaws.com";
    req.path = "/test.txt";
    req.headers["Range"] = "bytes=0-9";
    req.headers["Connection"] = "close";
    req.headers["Authorization"] = "stale";
    AWSCredentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
    const std::time_t t = 1369353600;  // 2013-05-24T00:00:00Z
    AWSSigningTrace trace;
    awsSignV4(req, "s3", "us-east-1", creds, t, &trace);

    const std::string expected =
        "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\n"
        "x-amz-content-sha256:" + std::string(kEmptyHash) + "\nx-amz-date:20130524T000000Z\n\n"
        "host;x-amz-content-sha256;x-amz-date\n" + kEmptyHash;
    EXPECT_EQ(trace.canonicalRequest, expected);
    std::string sig = pythonSignature(expected, "20130524T000000Z", "us-east-1", "s3",
                                      creds.secretAccessKey);
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_EQ(trace.signature, sig);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.headers["X-Amz-Date"], "20130524T000000Z");
    EXPECT_EQ(req.headers["X-Amz-Content-SHA256"], kEmptyHash);
    EXPECT_EQ(req.headers["Authorization"],
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
              "aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=" +
                  sig);

    // Signing again replaces the values instead of adding to them.
    awsSignV4(req, "s3", "us-east-1", creds, t + 86400, &trace);
    EXPECT_EQ(req.headers["X-Amz-Date"], "20130525T000000Z");
    EXPECT_NE(trace.signature, sig);
}

TEST(AwsSignV4, TokenPortContentTypeAndBlanks) {
    HTTPRequest req;
    req.method = "GET";
    req.scheme = "http";
    req.host = "127.0.0.1";
    req.port = "9000";
    req.path = "/bucket/key";
    req.body = "abc";
    req.headers["Content-Type"] = "  text/plain \t";
    req.headers["X-AMZ-Meta-Empty"] = "   ";
    AWSCredentials creds{"AK", "SECRET", "TOKEN"};
    AWSSigningTrace trace;
    awsSignV4(req, "s3", "eu-west-1", creds, 0, &trace);
    std::string bodyHash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const std::string expected =
        "GET\n/bucket/key\n\ncontent-type:text/plain\nhost:127.0.0.1:9000\n"
        "x-amz-content-sha256:" + bodyHash + "\nx-amz-date:19700101T000000Z\nx-amz-meta-empty:\n"
        "x-amz-security-token:TOKEN\n\n"
        "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-meta-empty;x-amz-security-token\n" +
        bodyHash;
    EXPECT_EQ(trace.canonicalRequest, expected);
    EXPECT_EQ(trace.signature,
              pythonSignature(expected, "19700101T000000Z", "eu-west-1", "s3", "SECRET"));
    EXPECT_EQ(req.headers["X-Amz-Security-Token"], "TOKEN");
    EXPECT_EQ(req.headers["Host"], "127.0.0.1:9000");
}

TEST(AwsSignV4, UriEncodingKeepsOnlyUnreservedCharacters) {
    EXPECT_EQ(awsUriEncode("/dir/a b+c~d_e.f-g", true), "/dir/a%20b%2Bc~d_e.f-g");
    EXPECT_EQ(awsUriEncode("a/b=c%", false), "a%2Fb%3Dc%25");
    EXPECT_EQ(awsUriEncode("\xc3\xa9", true), "%C3%A9");
}
