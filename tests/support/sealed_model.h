#pragma once
// Damaged copies of a sealed model file whose refusal does not depend on the key and IV the file
// drew. After its '#' header lines a model file holds, in base64: the 4-byte key length, the sealed
// key, a 16-byte IV, then AES-128-CBC blocks with PKCS#7 padding and no authentication. A byte
// changed at random in the last block still leaves a valid padding about once in 256 files, and the
// file then opens (and fails one step later, in the inflate): the damage here never opens.

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/http/http_client.h"

namespace testsupport {

// The model text with its decoded sealed bytes changed by `edit`, written back in the same layout.
inline std::string editSealedModel(const std::string& model,
                                   const std::function<void(std::vector<unsigned char>&)>& edit) {
    size_t body = 0;
    while (body < model.size() && model[body] == '#') {
        const size_t eol = model.find('\n', body);
        body = eol == std::string::npos ? model.size() : eol + 1;
    }
    std::vector<unsigned char> bytes;
    if (base64Decode(model.substr(body), bytes) < 4 + 16 + 16) throw std::runtime_error("no sealed model to damage");
    edit(bytes);
    return model.substr(0, body) + base64Encode(bytes.data(), bytes.size(), false);
}

// The top bit of the last byte before the last block flipped: CBC flips the same bit of the last
// plain byte, the padding length, which then reads 129 to 144 and never passes.
inline std::string sealedPaddingBroken(const std::string& model) {
    return editSealedModel(model, [](std::vector<unsigned char>& b) { b[b.size() - 17] ^= 0x80; });
}

// Cut about half way through, 8 bytes into a block (the whole file ends on a block boundary):
// the cipher text is never a whole number of blocks, so it never opens.
inline std::string sealedCutInsideABlock(const std::string& model) {
    return editSealedModel(model, [](std::vector<unsigned char>& b) { b.resize(b.size() - b.size() / 32 * 16 - 8); });
}

}  // namespace testsupport
