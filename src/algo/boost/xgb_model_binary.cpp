/*
 * Re-encodes the JSON text of a model as UBJSON in one recursive pass from the scanner to the
 * output string. value() writes each element as it is scanned and calls itself for members and
 * elements, while typedArray() takes over for the known per-node arrays of a tree. Array counts
 * stand before the elements but are known only after them, so their bytes are reserved and patched
 * later.
 */
#include "algo/boost/xgb_model_binary.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "algo/boost/json_scan.h"

namespace {

// Bounds the recursion of value(), so deep nesting cannot exhaust the stack. The outermost value
// has depth 0, so depth 64 still passes and 65 fails.
constexpr int kMaxDepth = 64;

// The element type of a tree's per-node array, by its member name; '\0' for a plain array.
char treeArrayType(std::string_view key) {
    static const struct {
        const char* key;
        char type;
    } kTypes[] = {
        {"base_weights", 'd'},   {"loss_changes", 'd'},      {"split_conditions", 'd'},  {"sum_hessian", 'd'},
        {"left_children", 'l'},  {"right_children", 'l'},    {"parents", 'l'},           {"split_indices", 'l'},
        {"categories", 'l'},     {"categories_nodes", 'l'},  {"categories_segments", 'L'}, {"categories_sizes", 'L'},
        {"default_left", 'U'},   {"split_type", 'U'},
    };
    for (const auto& t : kTypes)
        if (key == t.key) return t.type;
    return '\0';
}

class Writer {
public:
    // This is only a first guess at the size: the one character 1 becomes nine bytes, a marker and
    // eight of value.
    explicit Writer(std::string_view text) : scan(text) { out.reserve(text.size()); }

    std::string run() {
        value(0, false);
        scan.expectEnd();
        // The buffer is moved out, so a Writer serves for one run.
        return std::move(out);
    }

private:
    // Writes the highest byte first: 258 in 4 bytes gives 00 00 01 02.
    void bigEndian(uint64_t v, int bytes) {
        char b[8];
        for (int i = 0; i < bytes; ++i) b[i] = (char)((v >> (8 * (bytes - 1 - i))) & 0xFF);
        out.append(b, (size_t)bytes);
    }
    void length(uint64_t n) {
        out += 'L';
        bigEndian(n, 8);
    }
    // A count that is known only after the elements: 8 bytes written later at `at`.
    size_t countSlot() {
        out += 'L';
        // An offset is kept, not a pointer, because later appends may move the buffer.
        const size_t at = out.size();
        out.append(8, '\0');
        return at;
    }
    void patchCount(size_t at, uint64_t n) {
        for (int i = 7; i >= 0; --i) out[at + 7 - (size_t)i] = (char)((n >> (8 * i)) & 0xFF);
    }
    // Writes no 'S' marker; value() puts that in front, and object keys go without one in UBJSON.
    void str(const std::string& s) {
        length(s.size());
        out += s;
    }

    float toFloat(std::string_view t) {
        // The sign is split off only to recognise signed NaN and Infinity; other numbers are
        // parsed from the whole text t.
        const bool negative = !t.empty() && t[0] == '-';
        const std::string_view body = t.substr(!t.empty() && (t[0] == '-' || t[0] == '+') ? 1 : 0);
        if (body == "NaN") return negative ? -std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::quiet_NaN();
        if (body == "Infinity") return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
        float f = 0;
        const auto r = std::from_chars(t.data(), t.data() + t.size(), f, std::chars_format::general);
        // Out of float's range: the text reader would not give this value either.
        if (r.ec != std::errc() || r.ptr != t.data() + t.size()) scan.fail("number out of range: " + std::string(t));
        return f;
    }
    template <typename I>
    I toInt(std::string_view t) {
        I v = 0;
        const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
        if (r.ec != std::errc() || r.ptr != t.data() + t.size()) scan.fail("integer out of range: " + std::string(t));
        return v;
    }
    static bool isInteger(std::string_view t) {
        return t.find_first_of(".eEIN") == std::string_view::npos;
    }
    void putFloat(float f) {
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        bigEndian(bits, 4);
    }

    // The element type is written once and the elements follow without markers or a closing
    // bracket. As 'l', [1,2] takes 21 bytes: five for [$l#L, eight for the count 2 and four for
    // each number.
    void typedArray(char type) {
        scan.expect('[');
        out += '[';
        out += '$';
        out += type;
        out += '#';
        const size_t slot = countSlot();
        uint64_t n = 0;
        if (!scan.consume(']')) {
            do {
                const std::string_view t = scan.number();
                switch (type) {
                    case 'd': putFloat(toFloat(t)); break;
                    // The cast keeps the two's complement bits, so -1 is written as FF FF FF FF.
                    case 'l': bigEndian((uint32_t)toInt<int32_t>(t), 4); break;
                    case 'L': bigEndian((uint64_t)toInt<int64_t>(t), 8); break;
                    // Type 'U' holds one unsigned byte, so 256 or -1 fails here instead of being
                    // cut short.
                    default: bigEndian(toInt<uint8_t>(t), 1); break;
                }
                ++n;
            } while (scan.consume(','));
            scan.expect(']');
        }
        patchCount(slot, n);
    }

    // `trees`: the value is the array of a model's trees, whose objects hold typed arrays.
    void value(int depth, bool trees, bool tree = false) {
        if (depth > kMaxDepth) scan.fail("nesting too deep");
        const char c = scan.peek();
        if (c == '{') {
            scan.expect('{');
            out += '{';
            if (!scan.consume('}')) {
                do {
                    const std::string key = scan.string();
                    length(key.size());
                    out += key;
                    scan.expect(':');
                    // Only direct members of a tree object are looked up; the same key elsewhere
                    // in the model gives a plain array with a marker on each element.
                    const char type = tree ? treeArrayType(key) : '\0';
                    if (type && scan.peek() == '[')
                        typedArray(type);
                    else
                        value(depth + 1, key == "trees");
                } while (scan.consume(','));
                scan.expect('}');
            }
            // Objects carry no count and need this end marker, whereas arrays are counted and get
            // none.
            out += '}';
        } else if (c == '[') {
            scan.expect('[');
            out += '[';
            out += '#';
            const size_t slot = countSlot();
            uint64_t n = 0;
            if (!scan.consume(']')) {
                do {
                    // The flag moves one level down here: "trees" marks the array, and its
                    // elements are then read as trees.
                    value(depth + 1, false, trees);
                    ++n;
                } while (scan.consume(','));
                scan.expect(']');
            }
            patchCount(slot, n);
        } else if (c == '"') {
            out += 'S';
            str(scan.string());
        } else if (c == 't' || c == 'f' || c == 'n') {
            const std::string_view w = scan.rawValue();
            if (w != "true" && w != "false" && w != "null") scan.fail("value expected");
            out += w == "true" ? 'T' : w == "false" ? 'F' : 'Z';
        } else {
            const std::string_view t = scan.number();
            if (isInteger(t)) {
                out += 'L';
                // Integers outside typed arrays take 64 bits whatever their size, and one beyond
                // that range fails in toInt.
                bigEndian((uint64_t)toInt<int64_t>(t), 8);
            } else {
                out += 'd';
                putFloat(toFloat(t));
            }
        }
    }

    JsonScan scan;
    std::string out;
};

}  // namespace

std::string xgbBinaryModel(std::string_view jsonText) { return Writer(jsonText).run(); }
