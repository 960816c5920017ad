/*
 * Writes and reads model files whose text is compressed and encrypted to an RSA key. Writing
 * deflates the body, seals it with a fresh AES-128-CBC key that is itself encrypted with the RSA
 * key, and stores the block as base64 after the plain '#' header lines; reading undoes these steps
 * in reverse. The block holds a 4-byte little-endian key length, the encrypted key, the IV and the
 * ciphertext, and both directions must agree on that layout. Cryptographic calls go through the
 * TLSLibrary object, and a failure prints its reason to stderr and returns false.
 */
#include "algo/models/model_file.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/err_fmt.h"
#include "base/http/http_client.h"
#include "base/http/tls_library.h"
#include "readdata/io/iohandle.h"

namespace {

// The IV of AES in CBC mode is one cipher block, 16 bytes.
constexpr int kIvLength = 16;
// The step by which the output buffers of deflateAll and inflateAll grow.
constexpr size_t kPiece = 4096;

void message(const std::string& text) { std::fputs(text.c_str(), stderr); }

bool encodeFailed() {
    message(err_fmt("Failed to encode model data\n"));
    return false;
}

// Appends to out, so callers pass an empty string. The size limit also keeps the later casts of
// the length to int in range.
bool readWholeFile(const char* path, std::string& out) {
    std::unique_ptr<IOHandle> in(IOHandle::create(path, "r"));
    if (!in) return false;
    char buf[65536];
    for (;;) {
        ssize_t n = in->read(buf, sizeof buf);
        if (n < 0) return false;
        if (n == 0) break;
        out.append(buf, (size_t)n);
        if (out.size() > (1 << 20)) return false;  // no key or certificate is this large
    }
    return true;
}

// The key named by MORVATEL_MODEL_KEY, PEM or DER; null (message printed) when unavailable.
struct PKeyFree {
    // The release function is reached through the library object, so that object must outlive each
    // key.
    const TLSLibrary* tls;
    void operator()(EVP_PKEY* k) const { tls->EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The reason for a failure goes into why, and the function that reports it puts it into its own
// message.
PKey loadPrivateKey(const TLSLibrary& tls, std::string& why) {
    PKey none(nullptr, PKeyFree{&tls});
    const char* path = std::getenv("MORVATEL_MODEL_KEY");
    if (!path || !*path) {
        why = "MORVATEL_MODEL_KEY is not set (it names the RSA private key file of the model files)";
        return none;
    }
    std::string bytes;
    if (!readWholeFile(path, bytes)) {
        why = std::string("cannot read the model key file ") + path;
        return none;
    }
    EVP_PKEY* k = nullptr;
    // PEM text starts with a line of dashes; anything else, an empty file included, is tried as
    // DER.
    if (bytes.compare(0, 5, "-----") == 0) {
        BIO* bio = tls.BIO_new_mem_buf(bytes.data(), (int)bytes.size());
        if (bio) {
            k = tls.PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
            tls.BIO_free(bio);
        }
    } else {
        // d2i_AutoPrivateKey advances the pointer it is given, so it gets a copy.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
        k = tls.d2i_AutoPrivateKey(nullptr, &p, (long)bytes.size());
    }
    // A failed parse leaves entries in OpenSSL's per-thread error queue, where a later, unrelated
    // call could take them for its own.
    tls.ERR_clear_error();
    if (!k || tls.EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) {
        // No PKey owns k yet, so a key of another type must be freed by hand.
        if (k) tls.EVP_PKEY_free(k);
        why = std::string("the model key file ") + path + " holds no RSA private key";
        return none;
    }
    return PKey(k, PKeyFree{&tls});
}

// The sealing key: the public key of MORVATEL_MODEL_CERT when set, else MORVATEL_MODEL_KEY's.
PKey loadSealingKey(const TLSLibrary& tls, std::string& why) {
    const char* path = std::getenv("MORVATEL_MODEL_CERT");
    // A private key contains the public half, which is all that sealing needs. With a certificate
    // set, a machine can write models without holding the private key.
    if (!path || !*path) return loadPrivateKey(tls, why);
    PKey none(nullptr, PKeyFree{&tls});
    std::string bytes;
    if (!readWholeFile(path, bytes)) {
        why = std::string("cannot read the model certificate file ") + path;
        return none;
    }
    X509* cert = nullptr;
    if (bytes.compare(0, 5, "-----") == 0) {
        BIO* bio = tls.BIO_new_mem_buf(bytes.data(), (int)bytes.size());
        if (bio) {
            cert = tls.PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
            tls.BIO_free(bio);
        }
    } else {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
        cert = tls.d2i_X509(nullptr, &p, (long)bytes.size());
    }
    // X509_get_pubkey returns a reference of its own, so the certificate can be freed before the
    // key is used.
    EVP_PKEY* k = cert ? tls.X509_get_pubkey(cert) : nullptr;
    if (cert) tls.X509_free(cert);
    tls.ERR_clear_error();
    if (!k || tls.EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) {
        if (k) tls.EVP_PKEY_free(k);
        why = std::string("the model certificate file ") + path + " holds no RSA certificate";
        return none;
    }
    return PKey(k, PKeyFree{&tls});
}

struct CtxFree {
    const TLSLibrary* tls;
    void operator()(EVP_CIPHER_CTX* c) const { tls->EVP_CIPHER_CTX_free(c); }
};

bool deflateAll(const std::string& in, std::vector<unsigned char>& out) {
    z_stream zs{};
    if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) return false;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = (uInt)in.size();
    int r = Z_OK;
    do {
        // Each pass adds one piece and then cuts off what deflate left unused. For 5000 bytes of
        // output the first pass fills 4096 and returns Z_OK; the second writes 904, trims 8192 to
        // 5000 and ends with Z_STREAM_END. next_out is set anew each time because resize may move
        // the buffer.
        const size_t have = out.size();
        out.resize(have + kPiece);
        zs.next_out = out.data() + have;
        zs.avail_out = (uInt)kPiece;
        r = deflate(&zs, Z_FINISH);
        out.resize(have + kPiece - zs.avail_out);
    } while (r == Z_OK || r == Z_BUF_ERROR);
    deflateEnd(&zs);
    return r == Z_STREAM_END;
}

bool inflateAll(const unsigned char* in, size_t n, std::string& out) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = (uInt)n;
    out.clear();
    int r = Z_OK;
    do {
        // Leaving here keeps r at Z_OK, so text that reaches the limit before its stream ends
        // counts as a failure. The test precedes each piece, so out exceeds the limit by less than
        // one piece.
        if (out.size() >= kMaxModelText) break;
        const size_t have = out.size();
        out.resize(have + kPiece);
        zs.next_out = reinterpret_cast<Bytef*>(&out[have]);
        zs.avail_out = (uInt)kPiece;
        r = inflate(&zs, Z_NO_FLUSH);
        out.resize(have + kPiece - zs.avail_out);
        if (r == Z_STREAM_END) break;
        if (r != Z_OK) break;
    } while (true);
    inflateEnd(&zs);
    // Only a complete stream passes: zlib reports its end after the checksum has matched, so
    // truncated input gives false.
    return r == Z_STREAM_END;
}

// A partly written model file is removed; a device or pipe written into is left alone.
void removePartial(const std::string& path) {
    struct stat st;
    // Paths with a scheme are not local files. lstat looks at the path itself, so a symbolic link
    // is left in place as well.
    if (path.find("://") == std::string::npos && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        ::unlink(path.c_str());
}

}  // namespace

bool writeModelFile(const std::string& path, const std::string& header, const std::string& body) {
    // Every header line must read back as header: one not starting with '#' would become body.
    for (size_t p = 0; p < header.size();) {
        if (header[p] != '#') {
            message(err_fmt("Model file header line does not start with '#': %s\n",
                            header.substr(p, header.find('\n', p) - p).c_str()));
            return false;
        }
        // An empty line within the header is refused too, since its first character is the
        // newline.
        size_t nl = header.find('\n', p);
        p = nl == std::string::npos ? header.size() : nl + 1;
    }
    std::string why;
    const TLSLibrary* tls = TLSLibrary::tryGet(why);
    if (!tls) {
        message(err_fmt("Failed to encode model data: %s\n", why.c_str()));
        return false;
    }
    std::vector<unsigned char> packed;
    if (!deflateAll(body, packed)) return encodeFailed();
    PKey key = loadSealingKey(*tls, why);
    if (!key) {
        message(err_fmt("Failed to encode model data: %s\n", why.c_str()));
        return false;
    }
    const int k = tls->EVP_PKEY_get_size(key.get());
    if (k <= 0) return encodeFailed();
    // CBC padding adds 1 to 16 bytes, hence the 16 spare ones. With a 256-byte key and 1000 packed
    // bytes this reserves 1292; the ciphertext takes 1008, and the resize below leaves 1284.
    std::vector<unsigned char> block(4 + (size_t)k + kIvLength + packed.size() + 16);
    const uint32_t k32 = (uint32_t)k;
    // Low byte first on any machine: 256 is stored as 0, 1, 0, 0. readModelFile rebuilds it in the
    // same order.
    for (int i = 0; i < 4; ++i) block[i] = (unsigned char)(k32 >> (8 * i));
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(tls->EVP_CIPHER_CTX_new(), CtxFree{tls});
    // ek, iv and ct point into block, so block must not be resized until EVP_SealFinal is done.
    unsigned char* ek = block.data() + 4;
    int ekl = 0;
    EVP_PKEY* pk = key.get();
    unsigned char* iv = block.data() + 4 + k;
    // EVP_SealInit generates the AES key and the IV and writes the encrypted key to ek. It takes
    // arrays of recipients, here one, hence the addresses. The layout reserves exactly k bytes for
    // the encrypted key, so another length is an error.
    if (!ctx || tls->EVP_SealInit(ctx.get(), tls->EVP_aes_128_cbc(), &ek, &ekl, iv, &pk, 1) != 1 || ekl != k)
        return encodeFailed();
    unsigned char* ct = iv + kIvLength;
    int n1 = 0, n2 = 0;
    // The update writes whole cipher blocks and the final call the padded last one: 1000 bytes
    // give n1 = 992 and n2 = 16.
    if (tls->EVP_EncryptUpdate(ctx.get(), ct, &n1, packed.data(), (int)packed.size()) != 1 ||
        tls->EVP_SealFinal(ctx.get(), ct + n1, &n2) != 1)
        return encodeFailed();
    block.resize(4 + (size_t)k + kIvLength + (size_t)n1 + (size_t)n2);
    const std::string text = base64Encode(block.data(), block.size(), false);
    if (text.empty()) return encodeFailed();

    // The file is opened only after sealing has succeeded, so a missing key or failed encryption
    // leaves an existing file untouched.
    std::unique_ptr<IOHandle> out(IOHandle::create(path.c_str(), "w"));
    if (!out) {
        message(err_fmt("Failed to create model file %s: %s\n", path.c_str(), std::strerror(errno)));
        return false;
    }
    auto put = [&](const std::string& s) { return s.empty() || out->write(s.data(), s.size()) == (ssize_t)s.size(); };
    // Without this newline the base64 text would continue the last header line and be read back as
    // header.
    const bool needLf = !header.empty() && header.back() != '\n';
    bool ok = put(header) && (!needLf || put("\n")) && put(text);
    std::string err;
    if (!ok) err = out->strerror();
    // Closing can fail as well, for instance when buffered data is written out. An earlier write
    // error keeps its message, and the text must be fetched before the handle is destroyed.
    if (out->close() < 0 && ok) {
        ok = false;
        err = out->strerror();
    }
    out.reset();
    if (!ok) {
        message(err_fmt("Failed to write to model file %s: %s\n", path.c_str(), err.c_str()));
        removePartial(path);
        return false;
    }
    return true;
}

bool readModelFile(const std::string& path, std::string& header, std::string& body, std::string* error) {
    // Each failure prints one line naming the file and the reason, and hands the same text back.
    auto fail = [&](const char* text) {
        message(std::string(text) + "\n");
        // A leading "Error: " is 7 characters long; it stays in the printed line and is cut from
        // the text given to the caller.
        if (error) *error = std::string(text).substr(std::strncmp(text, "Error: ", 7) == 0 ? 7 : 0);
        return false;
    };
    auto decodeFailed = [&](const std::string& why) {
        return fail(err_fmt("Failed to decode model data: %s: %s", path.c_str(), why.c_str()));
    };
    std::unique_ptr<IOHandle> in(IOHandle::create(path.c_str(), "r"));
    if (!in) {
        return fail(err_fmt("Failed to open model file %s: %s", path.c_str(), IOHandle::openErrorText(errno)));
    }
    body.clear();
    std::vector<char> buf(4095);
    bool lineStart = true;
    bool inHeader = false;  // the current line goes to header
    for (;;) {
        ssize_t n = in->read_until(buf.data(), buf.size(), '\n');
        if (n < 0) {
            return fail(err_fmt("Failed to read model file %s: %s", path.c_str(), in->strerror()));
        }
        if (n == 0) break;
        // Decided only at the start of a line: a line longer than the buffer arrives in pieces,
        // and a later piece keeps the choice of the first. Once body has text, a line starting
        // with '#' belongs to body.
        if (lineStart) inHeader = buf[0] == '#' && body.empty();
        (inHeader ? header : body).append(buf.data(), (size_t)n);
        if (body.size() > 4 * kMaxModelText)
            return decodeFailed("the sealed text is larger than any model file (" + std::to_string(4 * kMaxModelText) +
                                " bytes)");
        lineStart = buf[(size_t)n - 1] == '\n';
    }
    in->close();
    in.reset();

    std::string why;
    const TLSLibrary* tls = TLSLibrary::tryGet(why);
    if (!tls) return decodeFailed(why);
    std::vector<unsigned char> block;
    base64Decode(body, block);
    // When base64 decoding yields nothing, the body is taken as the raw sealed block.
    if (block.empty()) block.assign(body.begin(), body.end());
    PKey key = loadPrivateKey(*tls, why);
    if (!key) return decodeFailed(why);
    const int keySize = tls->EVP_PKEY_get_size(key.get());
    if (block.size() < 4) return decodeFailed(body.empty() ? "no sealed model data after the header" : "the sealed data is cut short");
    // The casts come before the shifts because a byte would be promoted to signed int, and a high
    // byte of 128 or more shifted by 24 does not fit there.
    const uint32_t k = (uint32_t)block[0] | (uint32_t)block[1] << 8 | (uint32_t)block[2] << 16 | (uint32_t)block[3] << 24;
    // The length field is the file's word: it must be this key's size, and the key and IV must fit.
    if (keySize <= 0 || k != (uint32_t)keySize)
        return decodeFailed("its key length field says " + std::to_string(k) + " bytes, the private key has " +
                            std::to_string(keySize) + " (no sealed model, altered, or sealed for another key)");
    if (block.size() < 4 + (size_t)k + kIvLength) return decodeFailed("the sealed data is cut short");
    const unsigned char* ek = block.data() + 4;
    const unsigned char* iv = ek + k;
    const unsigned char* ct = iv + kIvLength;
    const size_t ctLength = block.size() - 4 - k - kIvLength;
    // The cipher calls take int lengths; the margin of 32 leaves room for the padding block added
    // to the buffer.
    if (ctLength > (size_t)INT32_MAX - 32) return decodeFailed("the sealed data is larger than any model file");
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(tls->EVP_CIPHER_CTX_new(), CtxFree{tls});
    std::vector<unsigned char> plain(ctLength + 16);
    int n1 = 0, n2 = 0;
    // The calls must run in this order, and the chain stops at the first failure. The final call
    // checks the padding and writes after the n1 bytes already decrypted.
    const bool opened = ctx && tls->EVP_OpenInit(ctx.get(), tls->EVP_aes_128_cbc(), ek, (int)k, iv, key.get()) == 1 &&
                        tls->EVP_DecryptUpdate(ctx.get(), plain.data(), &n1, ct, (int)ctLength) == 1 &&
                        tls->EVP_OpenFinal(ctx.get(), plain.data() + n1, &n2) == 1;
    tls->ERR_clear_error();
    if (!opened) return decodeFailed("the sealed data does not open with the private key (cut, altered or sealed for another key)");
    // Inflated into a separate string, so body is replaced only on success; until then it holds
    // the sealed text as read.
    std::string text;
    if (!inflateAll(plain.data(), (size_t)n1 + (size_t)n2, text))
        return decodeFailed("the model text does not inflate, or is larger than " + std::to_string(kMaxModelText) +
                            " bytes");
    body = std::move(text);
    return true;
}
