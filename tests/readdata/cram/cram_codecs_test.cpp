// Data-series decoders built from compression-header parameters: a parameter block that is not
// used up exactly, HUFFMAN lengths that cannot belong to the symbols, and codecs without a decoder
// are refused with the member's own message; well-formed parameters give the codes they describe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readdata/cram/cram_codecs.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a decoder from (codec id, parameter length, parameters); returns it and what it printed.
std::unique_ptr<cram_codec> init(const Bytes& encoding, cram_codec::Kind kind, std::string* printed,
                                 size_t* used = nullptr) {
    const uint8_t* cp = encoding.data();
    testing::internal::CaptureStderr();
    auto c = cram_decoder_init(&cp, encoding.data() + encoding.size(), kind, 3);
    *printed = testing::internal::GetCapturedStderr();
    if (used) *used = (size_t)(cp - encoding.data());
    return c;
}

// Each encoding is followed by a byte of the next one, which the codec must not take. A message
// means refused; none means built, with exactly its own parameters used.
TEST(CramCodecs, ParametersAreUsedUpExactlyOrRefusedWithTheMembersMessage) {
    struct Case {
        const char* what;
        Bytes encoding;
        cram_codec::Kind kind;
        const char* message;
    };
    const Case cases[] = {
        {"external", {1, 1, 11}, cram_codec::kInt, ""},
        {"external: a byte left over", {1, 2, 11, 0}, cram_codec::kInt, "Malformed external header stream\n"},
        {"external: no content id", {1, 0}, cram_codec::kInt, "Malformed external header stream\n"},
        {"huffman: one symbol of length 0", {3, 4, 1, 7, 1, 0}, cram_codec::kInt, ""},
        {"huffman: lengths 1, 2, 2", {3, 8, 3, 7, 3, 9, 3, 1, 2, 2}, cram_codec::kInt, ""},
        {"huffman: second count differs", {3, 5, 2, 7, 3, 1, 1}, cram_codec::kInt,
         "Malformed huffman header stream\n"},
        {"huffman: a length equal to the number of codes", {3, 6, 2, 7, 3, 2, 1, 2}, cram_codec::kInt,
         "Malformed huffman header stream\n"},
        {"huffman: a length above it", {3, 4, 1, 7, 1, 3}, cram_codec::kInt, "Malformed huffman header stream\n"},
        {"huffman: a byte left over", {3, 5, 1, 7, 1, 0, 9}, cram_codec::kInt, "Malformed huffman header stream\n"},
        {"huffman: lengths missing", {3, 4, 2, 7, 3, 2}, cram_codec::kInt, "Malformed huffman header stream\n"},
        {"beta", {6, 2, 5, 3}, cram_codec::kInt, ""},
        {"beta: a byte left over", {6, 3, 5, 3, 0}, cram_codec::kInt, "Malformed beta header stream\n"},
        {"beta: no width", {6, 1, 5}, cram_codec::kInt, "Malformed beta header stream\n"},
        {"subexp", {7, 2, 0, 2}, cram_codec::kInt, ""},
        {"subexp: a byte left over", {7, 3, 0, 2, 2}, cram_codec::kInt, "Malformed subexp header stream\n"},
        {"gamma", {9, 1, 1}, cram_codec::kInt, ""},
        {"gamma: a byte left over", {9, 2, 1, 1}, cram_codec::kInt, "Malformed gamma header stream\n"},
        {"byte_array_stop", {5, 2, '\t', 40}, cram_codec::kByteArray, ""},
        {"byte_array_stop: a byte left over", {5, 3, '\t', 40, 0}, cram_codec::kByteArray,
         "Malformed byte_array_stop header stream\n"},
        {"byte_array_stop: no content id", {5, 1, '\t'}, cram_codec::kByteArray,
         "Malformed byte_array_stop header stream\n"},
        {"byte_array_len", {4, 6, 1, 1, 41, 1, 1, 42}, cram_codec::kByteArray, ""},
        {"byte_array_len: a byte left over", {4, 7, 1, 1, 41, 1, 1, 42, 0}, cram_codec::kByteArray,
         "Malformed byte_array_len header stream\n"},
        {"byte_array_len: value codec cut short", {4, 5, 1, 1, 41, 1, 4}, cram_codec::kByteArray,
         "Malformed byte_array_len header stream\n"},
        // An inner decoder that refuses says so itself; the outer one adds nothing.
        {"byte_array_len: inner beta malformed", {4, 8, 6, 3, 0, 8, 0, 1, 1, 42}, cram_codec::kByteArray,
         "Malformed beta header stream\n"},
        {"byte_array_len: inner codec without decoder", {4, 6, 2, 1, 0, 1, 1, 42}, cram_codec::kByteArray,
         "Unimplemented codec of type GOLOMB\n"},
        {"golomb", {2, 1, 0}, cram_codec::kInt, "Unimplemented codec of type GOLOMB\n"},
        {"golomb_rice", {8, 2, 0, 1}, cram_codec::kInt, "Unimplemented codec of type GOLOMB_RICE\n"},
        {"an id past the table", {12, 0}, cram_codec::kInt, "Unimplemented codec of type (unknown)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes withNext = c.encoding;
        withNext.push_back(0x55);
        std::string printed;
        size_t used = 0;
        auto codec = init(withNext, c.kind, &printed, &used);
        EXPECT_EQ(c.message, printed);
        if (*c.message) {
            EXPECT_TRUE(codec == nullptr);
        } else {
            ASSERT_TRUE(codec != nullptr);
            EXPECT_EQ(c.encoding[0], codec->codec);
            EXPECT_EQ(c.encoding.size(), used);
        }
    }
}

}  // namespace
