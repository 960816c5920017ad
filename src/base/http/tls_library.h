// OpenSSL (libcrypto and libssl), opened with dlopen the first time a remote input needs TLS, a
// digest or base64. Mapping and relocating the two libraries costs milliseconds at every start of
// the program, and a run over local files never needs them.
//
// The headers give the types; every OpenSSL function the code base calls is a pointer here, typed
// from its declaration. Macros such as BIO_flush or SSL_CTX_set_mode expand to calls of BIO_ctrl,
// SSL_CTX_ctrl and SSL_ctrl, which is why those three are in the table: call them through it with
// the control code the macro would have used. Nothing links against OpenSSL, so a call that misses
// the table fails the build instead of loading the library behind our back.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

// Functions found in libcrypto.
#define MORVATEL_TLS_CRYPTO_FUNCTIONS(X) \
    X(BIO_ctrl)                          \
    X(BIO_f_base64)                      \
    X(BIO_free)                          \
    X(BIO_free_all)                      \
    X(BIO_new)                           \
    X(BIO_new_mem_buf)                   \
    X(BIO_push)                          \
    X(BIO_read)                          \
    X(BIO_s_mem)                         \
    X(BIO_set_flags)                     \
    X(BIO_write)                         \
    X(ERR_clear_error)                   \
    X(ERR_error_string_n)                \
    X(ERR_get_error)                     \
    X(EVP_CIPHER_CTX_free)               \
    X(EVP_CIPHER_CTX_new)                \
    X(EVP_DecryptUpdate)                 \
    X(EVP_Digest)                        \
    X(EVP_EncryptUpdate)                 \
    X(EVP_OpenFinal)                     \
    X(EVP_OpenInit)                      \
    X(EVP_PKEY_free)                     \
    X(EVP_PKEY_get_base_id)              \
    X(EVP_PKEY_get_size)                 \
    X(EVP_SealFinal)                     \
    X(EVP_SealInit)                      \
    X(EVP_aes_128_cbc)                   \
    X(EVP_md5)                           \
    X(PEM_read_bio_PrivateKey)           \
    X(PEM_read_bio_X509)                 \
    X(X509_get_pubkey)                   \
    X(EVP_sha256)                        \
    X(HMAC)                              \
    X(X509_STORE_add_cert)               \
    X(X509_VERIFY_PARAM_set1_ip_asc)     \
    X(X509_free)                         \
    X(X509_verify_cert_error_string)     \
    X(d2i_AutoPrivateKey)                \
    X(d2i_X509)

// Functions found in libssl.
#define MORVATEL_TLS_SSL_FUNCTIONS(X)    \
    X(SSL_CTX_add_client_CA)             \
    X(SSL_CTX_ctrl)                      \
    X(SSL_CTX_free)                      \
    X(SSL_CTX_get_cert_store)            \
    X(SSL_CTX_new)                       \
    X(SSL_CTX_set_default_verify_paths)  \
    X(SSL_CTX_set_options)               \
    X(SSL_CTX_set_verify)                \
    X(SSL_CTX_use_PrivateKey)            \
    X(SSL_CTX_use_certificate)           \
    X(SSL_connect)                       \
    X(SSL_ctrl)                          \
    X(SSL_free)                          \
    X(SSL_get0_param)                    \
    X(SSL_get_error)                     \
    X(SSL_get_verify_result)             \
    X(SSL_new)                           \
    X(SSL_read)                          \
    X(SSL_set1_host)                     \
    X(SSL_set_fd)                        \
    X(SSL_set_verify)                    \
    X(SSL_write)                         \
    X(TLS_client_method)

// The libraries could not be opened or lack a function we call. Thrown only by operations that
// have no failure result of their own (digests, base64); the HTTP client turns it into a failed
// request.
class TLSLibraryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TLSLibrary {
public:
    // Debian's run-time names of the two libraries.
    static constexpr const char* kCryptoName = "libcrypto.so.3";
    static constexpr const char* kSslName = "libssl.so.3";

    // The process's copy, opened on the first call from any thread; later calls return the same
    // copy, or fail again with the same reason. Never unloaded.
    static const TLSLibrary& get();  // throws TLSLibraryError
    static const TLSLibrary* tryGet(std::string& error);
    // The process's copy if an earlier call has opened it, else null; never opens anything.
    static const TLSLibrary* ifLoaded();

    // Opens the two libraries under the given names and resolves every function; null with the
    // reason (naming the library and the loader's own text) in error when that fails.
    static std::unique_ptr<TLSLibrary> load(const char* cryptoName, const char* sslName,
                                            std::string& error);

    ~TLSLibrary();
    TLSLibrary(const TLSLibrary&) = delete;
    TLSLibrary& operator=(const TLSLibrary&) = delete;

#define MORVATEL_TLS_MEMBER(name) decltype(&::name) name = nullptr;
    MORVATEL_TLS_CRYPTO_FUNCTIONS(MORVATEL_TLS_MEMBER)
    MORVATEL_TLS_SSL_FUNCTIONS(MORVATEL_TLS_MEMBER)
#undef MORVATEL_TLS_MEMBER

private:
    TLSLibrary() = default;

    void* crypto_ = nullptr;
    void* ssl_ = nullptr;
};
