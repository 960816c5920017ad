// Sealed model files: a readable header of '#' lines, then the model text compressed with zlib,
// sealed in an envelope (a fresh AES-128-CBC key per file, encrypted with an RSA public key) and
// written as base64 lines of 64 characters. The block that the base64 text encodes:
//   K (4 bytes, little-endian: the RSA key size in bytes), the encrypted AES key (K bytes),
//   the IV (16 bytes), the ciphertext (PKCS#7 padded).
//
// The program holds no key. MORVATEL_MODEL_KEY names the RSA private key file (PEM or DER) that
// opens model files; MORVATEL_MODEL_CERT names the X.509 certificate (PEM or DER) whose public key
// seals them, and without it the public half of MORVATEL_MODEL_KEY seals.
//
// Both functions print their one failure message to stderr and return false; they keep no state,
// so concurrent calls on different files are safe.
#pragma once

#include <string>

// Seals body and writes the model file at path, header first (a line feed is added when header
// does not end in one; every header line must start with '#'). A failed write removes the file.
bool writeModelFile(const std::string& path, const std::string& header, const std::string& body);

// Reads the model file at path: appends its header lines to header and replaces body with the
// opened model text. A failure's message names the file and the reason (a cut, altered or empty
// file, another key...); with `error` it is also handed back, without a line break.
bool readModelFile(const std::string& path, std::string& header, std::string& body, std::string* error = nullptr);

// The largest model text readModelFile opens (a guard against a compression bomb).
constexpr size_t kMaxModelText = size_t(256) << 20;
