// AWS credentials and region for signing S3 requests: from the config and credentials files under
// the home directory, the cloud instance-metadata service and the environment, each later source
// overriding the earlier ones; one provider serves the whole process.
#pragma once

#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "base/http/aws_sign.h"
#include "base/http/http_auth.h"

class AWSCredentialProvider {
public:
    enum : unsigned { CRED_INSTANCE = 1, CRED_FILES = 2, CRED_ENV = 4, CRED_ALL = 7 };

    // Finds the credentials and the region; throws std::runtime_error when none are configured or
    // a file named in the environment cannot be read.
    AWSCredentialProvider(unsigned sources, const char* profile);
    AWSCredentialProvider(const AWSCredentialProvider&) = delete;
    AWSCredentialProvider& operator=(const AWSCredentialProvider&) = delete;

    // The process-wide provider, built on first use with every source.
    static AWSCredentialProvider* instance();

    // Renews the credentials from their source when it has changed or they are about to expire:
    // true when they are current or were renewed, false when a renewal failed.
    bool refresh();
    // A consistent copy of the three credential strings.
    AWSCredentials credentials() const;
    const std::string& region() const { return region_; }
    const std::string& profile() const { return profile_; }
    const std::string& configFile() const { return configFile_; }
    const std::string& credentialsFile() const { return credentialsFile_; }

private:
    void setCredentials(const std::map<std::string, std::string>& m, const char* id,
                        const char* secret, const char* token);

    std::string accessKeyId_, secretAccessKey_, sessionToken_;
    std::string region_;
    std::string configFile_;
    std::string configSection_;
    // Where renewals come from: a path, "." for the instance-metadata service, empty for none.
    std::string credentialsFile_;
    std::string profile_;
    std::time_t stamp_ = 0;
    unsigned sources_;
    mutable std::mutex mutex_;    // the three credential strings
    std::mutex refreshMutex_;     // one renewal at a time, and stamp_
};

// Reads the key = value pairs of one section of an INI-style file into values. With a stamp the
// file is read only when it changed since (and not within 300 seconds of the last look). Returns
// 0 read, 1 unchanged, -1 failure.
int readIniSection(const std::string& path, const std::string& section,
                   std::map<std::string, std::string>& values, std::time_t* stamp);

// Fetches the instance role's credentials from the instance-metadata service into values. With an
// expiry, nothing is fetched while the credentials stay valid for 5 more minutes. Returns 0
// fetched, 1 still valid, -1 failure.
int fetchInstanceCredentials(std::map<std::string, std::string>& values, std::time_t* expiry);

// Base URL of the instance-metadata service: AWS_EC2_METADATA_SERVICE_ENDPOINT, or the service's
// link-local address.
std::string awsMetadataEndpoint();

// Signs every request with AWS Signature Version 4 for one service, with the credentials of a
// provider.
class AWSAuth : public HTTPAuth {
public:
    AWSAuth(AWSCredentialProvider* provider, std::string service)
        : provider(provider), service(std::move(service)) {}
    void authorize(HTTPRequest& request) override;
    // Only to another endpoint of the same bucket.
    bool mayRedirect(const HTTPRequest& request, const std::string& newHost) const override;

    AWSCredentialProvider* provider;
    std::string service;
};
