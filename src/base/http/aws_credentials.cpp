/*
 * Finds AWS credentials and a region, keeps them current and signs HTTP requests with them. The
 * provider's constructor goes through the config file, the credentials file, the instance metadata
 * service and the environment, a later source replacing an earlier one, and throws when no key
 * pair results. AWSAuth::authorize then calls refresh before signing, which rereads only the
 * source remembered in credentialsFile_: a path, "." for the metadata service, or empty for
 * credentials that stay fixed. Beside it, stamp_ holds the file's modification time or the
 * service's expiry time.
 */
#include "base/http/aws_credentials.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/http/http_client.h"
#include "base/http/http_proxy.h"

namespace {

constexpr const char* kMetadataAddress = "http://169.254.169.254";
constexpr size_t kMaxMetadataBody = 64 * 1024;

std::string trimSpace(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && isspace((unsigned char)s[b])) ++b;
    while (e > b && isspace((unsigned char)s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::string valueOf(const std::map<std::string, std::string>& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

// A configuration for the metadata service: direct, with short time-outs so that a machine off
// the cloud does not stall on the link-local address.
struct MetadataConfig : HTTPConfig {
    MetadataConfig() {
        initHttpProxy(*this);
        connectTimeoutMs = std::min(connectTimeoutMs, 1000);
        ioTimeoutMs = std::min(ioTimeoutMs, 2000);
    }
};

// GET of one metadata resource; true with the body on status 200.
bool fetchMetadata(const std::string& path, std::string& body) {
    MetadataConfig config;
    HTTPRequest request;
    if (!request.setUrl(awsMetadataEndpoint())) return false;
    if (request.scheme != "http" && request.scheme != "https") return false;
    while (!request.path.empty() && request.path.back() == '/') request.path.pop_back();
    request.path += path;
    request.query.clear();
    request.direct = true;
    request.maxContent = kMaxMetadataBody;
    HTTPResponse response;
    HTTPAuth none;
    if (!httpFetch(config, request, response, none) || response.status != 200) return false;
    body = std::move(response.content);
    return true;
}

// The whole text must match: anything after the parsed part fails the call and leaves `out`
// untouched. timegm reads the fields as UTC, where mktime would apply the local time zone.
bool parseUtc(const std::string& text, const char* format, std::time_t& out) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    const char* end = strptime(text.c_str(), format, &tm);
    if (!end || *end) return false;
    out = timegm(&tm);
    return true;
}

std::mutex instanceMutex;
std::atomic<AWSCredentialProvider*> instancePtr{nullptr};

}  // namespace

std::string awsMetadataEndpoint() {
    const char* v = getenv("AWS_EC2_METADATA_SERVICE_ENDPOINT");
    return v && *v ? std::string(v) : std::string(kMetadataAddress);
}

// Returns 0 when the file was read, 1 when `stamp` shows nothing new, and -1 when the file can't
// be read or the section has a line without '='. An absent section also gives 0, with `values`
// unchanged; a bad line leaves the pairs stored before it.
int readIniSection(const std::string& path, const std::string& section,
                   std::map<std::string, std::string>& values, std::time_t* stamp) {
    if (stamp) {
        // No stat within 300 seconds of the recorded modification time: with *stamp at 1000, calls
        // up to 1300 return here and the one at 1301 goes on.
        if (time(nullptr) <= *stamp + 300) return 1;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) return -1;
        if (st.st_mtime <= *stamp) return 1;
        *stamp = st.st_mtime;
    }
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return -1;
    bool open = false;
    char buf[1024];
    int rc = 0;
    while (fgets(buf, sizeof buf, f)) {
        std::string line = buf;
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        line = trimSpace(line);
        if (line.empty()) continue;
        if (line.front() == '[' && line.back() == ']') {
            open = trimSpace(line.substr(1, line.size() - 2)) == section;
            continue;
        }
        if (!open) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            rc = -1;
            break;
        }
        values[trimSpace(line.substr(0, eq))] = trimSpace(line.substr(eq + 1));
    }
    fclose(f);
    return rc;
}

// Returns 0 with fresh values, 1 while the held ones last, -1 on failure; a null `expiry` forces a
// fetch. Two requests are needed, as the first answers with the role's name, which completes the
// path of the second.
int fetchInstanceCredentials(std::map<std::string, std::string>& values, std::time_t* expiry) {
    // Renewal starts once fewer than 300 seconds remain: for an expiry of 1000, the call at 700
    // still returns 1 and the one at 701 fetches.
    if (expiry && time(nullptr) + 299 < *expiry) return 1;
    const std::string base = "/latest/meta-data/iam/security-credentials/";
    std::string role, body;
    if (!fetchMetadata(base, role)) return -1;
    if (!fetchMetadata(base + role, body)) return -1;
    nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return -1;
    for (auto it = doc.begin(); it != doc.end(); ++it)
        if (it.value().is_string()) values[it.key()] = it.value().get<std::string>();
    if (valueOf(values, "Code") != "Success") return -1;
    // If the time is missing or unreadable, *expiry keeps its old value, so a later call asks the
    // service again.
    std::string expiration = valueOf(values, "Expiration");
    std::time_t t;
    // The service writes ISO 8601 with separators; the compact form is accepted as well.
    if (expiry && !expiration.empty() &&
        (parseUtc(expiration, "%Y-%m-%dT%H:%M:%SZ", t) || parseUtc(expiration, "%Y%m%dT%H%M%SZ", t)))
        *expiry = t;
    return 0;
}

// The three parts change under one lock, so credentials() can't return the key of one set with the
// secret of another. A name missing from `m` empties its field, which also drops a session token
// left by earlier credentials.
void AWSCredentialProvider::setCredentials(const std::map<std::string, std::string>& m,
                                           const char* id, const char* secret, const char* token) {
    std::lock_guard<std::mutex> lock(mutex_);
    accessKeyId_ = valueOf(m, id);
    secretAccessKey_ = valueOf(m, secret);
    sessionToken_ = valueOf(m, token);
}

AWSCredentialProvider::AWSCredentialProvider(unsigned sources, const char* profile)
    : sources_(sources) {
    const bool env = sources & CRED_ENV;
    const char* envProfile = env ? getenv("AWS_PROFILE") : nullptr;
    if (profile || envProfile) {
        profile_ = profile ? profile : envProfile;
        // The config file puts this word in front of the name and the credentials file doesn't:
        // for a profile `dev` the sections are [profile dev] and [dev].
        configSection_ = "profile " + profile_;
    } else {
        profile_ = "default";
        configSection_ = "default";
    }

    std::string home;
    const char* h = env ? getenv("HOME") : nullptr;
    if (h) {
        home = h;
    } else if (struct passwd* pw = getpwuid(geteuid())) {
        if (pw->pw_dir) home = pw->pw_dir;
    }

    std::map<std::string, std::string> config, creds;
    if (sources & CRED_FILES) {
        const char* cf = env ? getenv("AWS_CONFIG_FILE") : nullptr;
        if (cf) {
            configFile_ = cf;
            if (readIniSection(configFile_, configSection_, config, nullptr) != 0)
                throw std::runtime_error("Failed to load from AWS_CONFIG_FILE " + configFile_);
        } else if (!home.empty()) {
            configFile_ = home + "/.aws/config";
            if (readIniSection(configFile_, configSection_, config, nullptr) != 0) {
                configFile_.clear();
                config.clear();
            }
        }
        if (!config.empty()) {
            setCredentials(config, "aws_access_key_id", "aws_secret_access_key",
                           "aws_session_token");
            region_ = valueOf(config, "region");
        }
        const char* sf = env ? getenv("AWS_SHARED_CREDENTIALS_FILE") : nullptr;
        if (sf) {
            credentialsFile_ = sf;
            if (readIniSection(credentialsFile_, profile_, creds, &stamp_) != 0)
                throw std::runtime_error("Failed to load from AWS_SHARED_CREDENTIALS_FILE " +
                                         credentialsFile_);
        } else if (!home.empty()) {
            credentialsFile_ = home + "/.aws/credentials";
            if (readIniSection(credentialsFile_, profile_, creds, &stamp_) != 0) {
                // An empty name lets the metadata service be tried below and keeps refresh from
                // coming back to this file.
                credentialsFile_.clear();
                creds.clear();
            }
        }
        if (!creds.empty()) {
            setCredentials(creds, "aws_access_key_id", "aws_secret_access_key",
                           "aws_session_token");
            creds.clear();
        }
    }

    const char* envId = env ? getenv("AWS_ACCESS_KEY_ID") : nullptr;
    const char* envSecret = env ? getenv("AWS_SECRET_ACCESS_KEY") : nullptr;
    // Complete environment credentials override whatever the service would give, so the lookup
    // (which can take a while off the cloud) is skipped.
    if ((sources & CRED_INSTANCE) && credentialsFile_.empty() && !(envId && envSecret)) {
        credentialsFile_ = ".";
        // A failed file read may have left a modification time here, which must not pass for an
        // expiry time. Zero is long past, so the fetch takes place.
        stamp_ = 0;
        if (fetchInstanceCredentials(creds, &stamp_) != 0) credentialsFile_.clear();
        if (!creds.empty()) setCredentials(creds, "AccessKeyId", "SecretAccessKey", "Token");
    }

    if (envId || envSecret) {
        if (!envId || !envSecret)
            throw std::runtime_error(
                "Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to "
                "be set");
        // A missing token has to clear the field: one that came from a file belongs to another key
        // pair.
        const char* token = getenv("AWS_SESSION_TOKEN");
        std::lock_guard<std::mutex> lock(mutex_);
        accessKeyId_ = envId;
        secretAccessKey_ = envSecret;
        sessionToken_ = token ? token : "";
        // Credentials given in the environment stay for the whole run: a renewal from a file or
        // the metadata service must not replace them.
        credentialsFile_.clear();
    }

    if (accessKeyId_.empty() || secretAccessKey_.empty())
        throw std::runtime_error("No aws credential configured");

    const char* envRegion = env ? getenv("AWS_DEFAULT_REGION") : nullptr;
    if (envRegion) region_ = envRegion;
    if (region_.empty() && (sources & CRED_INSTANCE)) {
        std::string zone;
        if (fetchMetadata("/latest/meta-data/placement/availability-zone", zone)) {
            // Cuts the zone's letter: in us-east-1a the last digit is at index 8, so the first 9
            // characters, us-east-1, remain. A zone without digits leaves the region to the
            // default below.
            size_t last = zone.find_last_of("0123456789");
            region_ = last == std::string::npos ? std::string() : zone.substr(0, last + 1);
        }
    }
    if (region_.empty()) region_ = "us-east-1";
}

AWSCredentialProvider* AWSCredentialProvider::instance() {
    AWSCredentialProvider* p = instancePtr.load(std::memory_order_acquire);
    if (p) return p;
    // Built before the lock is taken, as this can read files and wait for HTTP. Threads that race
    // here may each build one; the first to store wins and the others delete theirs. If the
    // constructor throws, nothing is stored and the next call tries again.
    std::unique_ptr<AWSCredentialProvider> made(new AWSCredentialProvider(CRED_ALL, nullptr));
    std::lock_guard<std::mutex> lock(instanceMutex);
    p = instancePtr.load(std::memory_order_acquire);
    if (p) return p;
    instancePtr.store(made.get(), std::memory_order_release);
    return made.release();  // lives for the rest of the run
}

bool AWSCredentialProvider::refresh() {
    // Held through the whole renewal, so threads arriving together don't all fetch: the next one
    // checks against the updated stamp_. mutex_ is taken only to put the new values in, so
    // credentials() doesn't wait for a file or the network.
    std::lock_guard<std::mutex> renewal(refreshMutex_);
    if (credentialsFile_.empty()) return true;
    std::map<std::string, std::string> values;
    if (credentialsFile_ == ".") {
        int r = fetchInstanceCredentials(values, &stamp_);
        if (r < 0) return false;
        if (r == 0) setCredentials(values, "AccessKeyId", "SecretAccessKey", "Token");
        return true;
    }
    int r = readIniSection(credentialsFile_, profile_, values, &stamp_);
    if (r < 0) return false;
    if (r == 0)
        setCredentials(values, "aws_access_key_id", "aws_secret_access_key", "aws_session_token");
    return true;
}

AWSCredentials AWSCredentialProvider::credentials() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return AWSCredentials{accessKeyId_, secretAccessKey_, sessionToken_};
}

void AWSAuth::authorize(HTTPRequest& request) {
    // Comes first so that a renewed key signs this very request. After a failed renewal the
    // credentials already held are used.
    provider->refresh();
    awsSignV4(request, service, provider->region(), provider->credentials());
}

bool AWSAuth::mayRedirect(const HTTPRequest& request, const std::string& newHost) const {
    // S3 sends a client to the bucket's regional endpoint: the same bucket name in front of
    // another endpoint of the service's domain. Anywhere else the signature must not go.
    static const std::string domain = ".amazonaws.com";
    if (!request.host.ends_with(domain) || !newHost.ends_with(domain)) return false;
    size_t dot = request.host.rfind(".s3."), dash = request.host.rfind(".s3-");
    // The later marker ends the bucket name, which may itself contain dots. npos is the largest
    // size_t, so std::max would pick it for a marker that wasn't found; hence the separate cases.
    size_t a = dot == std::string::npos ? dash : dash == std::string::npos ? dot : std::max(dot, dash);
    if (a == std::string::npos || a == 0) return false;
    std::string prefix = request.host.substr(0, a) + ".s3";
    if (newHost.compare(0, prefix.size(), prefix) != 0 || newHost.size() <= prefix.size())
        return false;
    // For a bucket `data` the prefix is data.s3, which data.s3x begins with too. The character
    // after it must therefore end the label, as in data.s3.eu-west-1, or join a region to it, as
    // in data.s3-eu-west-1.
    char next = newHost[prefix.size()];
    return next == '.' || next == '-';
}
