/*
 * Converts a JSON model text to UBJSON, the library's binary form, in one pass and without
 * building a document in memory. Writer pulls tokens from a JsonScan and appends to one output
 * string: value recurses through objects and arrays, and typedArray packs the per-node arrays of
 * trees. Counts precede the elements, so each array's count is reserved first and patched
 * afterwards. Each tree is checked when its object closes, the split features against the model's
 * feature count at the end. Malformed text throws std::invalid_argument, a corrupt tree
 * std::runtime_error, and fromJsonModel relies on that difference.
 */
#include "algo/models/boosted/xgb_model_binary.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "algo/models/boosted/json_scan.h"

namespace {

// value recurses once per level of nesting, so this also bounds the call stack it uses.
constexpr int kMaxDepth = 64;

// The element type of a tree's per-node array, by its member name; '\0' for a plain array.
char treeArrayType(std::string_view key) {
    // The letters fix the width of an element in typedArray: 'd' is a 32-bit float, 'l' a signed
    // 32-bit integer, 'L' a signed 64-bit one and 'U' an unsigned byte.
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
    // The reserve is a first guess that spares reallocations. A one-digit integer outside the
    // typed arrays takes 9 bytes, so the output may still grow beyond it.
    explicit Writer(std::string_view text) : scan(text) { out.reserve(text.size()); }

    std::string run() {
        value(0, false);
        scan.expectEnd();
        // Done last because the parameters may follow the trees in the text. With 9 features the
        // valid indices are 0 to 8, so a split on 9 is refused. Without a readable count the test
        // is skipped.
        if (numFeature >= 0 && maxFeature >= numFeature)
            throw std::runtime_error("a tree of the model splits on feature " + std::to_string(maxFeature) +
                                     " of rows of " + std::to_string(numFeature));
        return std::move(out);
    }

private:
    // Writes the most significant byte first: 258 in 4 bytes is 00 00 01 02. `bytes` may be at
    // most 8, the size of the buffer.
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
        // The slot is returned as an offset, not a pointer, because later appends may move the
        // string's memory.
        out += 'L';
        const size_t at = out.size();
        out.append(8, '\0');
        return at;
    }
    void patchCount(size_t at, uint64_t n) {
        for (int i = 7; i >= 0; --i) out[at + 7 - (size_t)i] = (char)((n >> (8 * i)) & 0xFF);
    }
    // Writes no 'S' marker: the callers put it before a string value.
    void str(const std::string& s) {
        length(s.size());
        out += s;
    }

    float toFloat(std::string_view t) {
        const bool negative = !t.empty() && t[0] == '-';
        const std::string_view body = t.substr(!t.empty() && (t[0] == '-' || t[0] == '+') ? 1 : 0);
        if (body == "NaN") return negative ? -std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::quiet_NaN();
        if (body == "Infinity") return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
        float f = 0;
        // from_chars ignores the locale but takes no leading plus; JsonScan lets a plus through
        // only before NaN and Infinity, which are handled above.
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
        // 'I' and 'N' catch Infinity and NaN. "12" is an integer, "1e3" and "1.0" are floats.
        return t.find_first_of(".eEIN") == std::string_view::npos;
    }
    void putFloat(float f) {
        uint32_t bits;
        // Copies the bit pattern, not the value: 1.0f is written as 3F 80 00 00.
        std::memcpy(&bits, &f, 4);
        bigEndian(bits, 4);
    }

    // The node indices of the tree being written: its children and split features.
    struct TreeNodes {
        std::vector<int32_t> lefts, rights, features;
        bool hasLefts = false, hasRights = false;
    };

    // The library follows a tree's child indices and reads each split's feature without a check,
    // so a corrupt tree would send prediction outside its arrays or round a loop. Refused here:
    // an inner node (left child not -1) whose children are not nodes of the tree, a node reached
    // twice from the root, and a split on a feature the model's rows do not have.
    void checkTree(const TreeNodes& t) {
        if (!t.hasLefts || !t.hasRights) return;  // the library refuses a tree without them
        const size_t n = t.lefts.size();
        if (t.rights.size() != n) return;  // likewise
        std::vector<char> seen(n, 0);
        std::vector<int32_t> todo;
        if (n) todo.push_back(0);
        // Walks from node 0 with its own stack, so a long chain of nodes costs no recursion. Lefts
        // {1,-1,-1} with rights {2,-1,-1} visit 0, 2, 1. As a second visit throws, the loop ends
        // even when the links form a ring.
        while (!todo.empty()) {
            const int32_t i = todo.back();
            todo.pop_back();
            if (seen[(size_t)i]) throw std::runtime_error(treeFault("node " + std::to_string(i) + " is reached twice"));
            seen[(size_t)i] = 1;
            const int32_t l = t.lefts[(size_t)i], r = t.rights[(size_t)i];
            // A leaf's right child and split feature are not looked at.
            if (l == -1) continue;  // a leaf
            for (const int32_t c : {l, r})
                if (c < 0 || (size_t)c >= n)
                    throw std::runtime_error(treeFault("node " + std::to_string(i) + " has the child " +
                                                       std::to_string(c) + " of " + std::to_string(n) + " nodes"));
            // The maximum runs over all trees, for the comparison in run.
            if ((size_t)i < t.features.size()) maxFeature = std::max(maxFeature, (int64_t)t.features[(size_t)i]);
            if ((size_t)i < t.features.size() && t.features[(size_t)i] < 0)
                throw std::runtime_error(treeFault("node " + std::to_string(i) + " splits on a negative feature"));
            todo.push_back(l);
            todo.push_back(r);
        }
    }
    std::string treeFault(const std::string& what) const {
        return "tree " + std::to_string(treeIndex) + " of the model is corrupt: " + what;
    }

    // Writes the type and count once and then bare elements, with no closing bracket because the
    // count marks the end. Three floats take 4 + 9 + 12 = 25 bytes. `keep` receives a copy of the
    // values for checkTree and is filled only for type 'l'.
    void typedArray(char type, std::vector<int32_t>* keep = nullptr) {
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
                    case 'l': {
                        const int32_t v = toInt<int32_t>(t);
                        if (keep) keep->push_back(v);
                        bigEndian((uint32_t)v, 4);
                        break;
                    }
                    case 'L': bigEndian((uint64_t)toInt<int64_t>(t), 8); break;
                    // Type 'U' ends up here. from_chars reads uint8_t as a number, so 256 or -1
                    // fails and does not wrap.
                    default: bigEndian(toInt<uint8_t>(t), 1); break;
                }
                ++n;
            } while (scan.consume(','));
            scan.expect(']');
        }
        patchCount(slot, n);
    }

    // `trees`: the value is the array of a model's trees, whose objects hold typed arrays.
    // `param`: the value is the learner's model parameters, which name the rows' feature count.
    void value(int depth, bool trees, bool tree = false, bool param = false) {
        // The flags move down one level at a time: the key "trees" sets `trees` for its array, the
        // array passes it on as `tree` to each element, and only such an object looks up typed
        // arrays.
        if (depth > kMaxDepth) scan.fail("nesting too deep");
        const char c = scan.peek();
        if (c == '{') {
            scan.expect('{');
            out += '{';
            TreeNodes nodes;
            if (!scan.consume('}')) {
                do {
                    const std::string key = scan.string();
                    length(key.size());
                    out += key;
                    scan.expect(':');
                    const char type = tree ? treeArrayType(key) : '\0';
                    // A member with a listed name whose value is no array takes the general path
                    // below.
                    if (type && scan.peek() == '[') {
                        std::vector<int32_t>* keep = nullptr;
                        if (key == "left_children") {
                            keep = &nodes.lefts;
                            nodes.hasLefts = true;
                        } else if (key == "right_children") {
                            keep = &nodes.rights;
                            nodes.hasRights = true;
                        } else if (key == "split_indices") {
                            keep = &nodes.features;
                        }
                        typedArray(type, keep);
                    } else if (param && key == "num_feature" && scan.peek() == '"') {
                        // The count is a string in the model and is written back unchanged; the
                        // number is only noted for run. Text that is not wholly an integer leaves
                        // numFeature as it was.
                        const std::string v = scan.string();
                        out += 'S';
                        str(v);
                        int64_t f = 0;
                        const auto r = std::from_chars(v.data(), v.data() + v.size(), f);
                        if (r.ec == std::errc() && r.ptr == v.data() + v.size()) numFeature = f;
                    } else {
                        value(depth + 1, key == "trees", false, key == "learner_model_param");
                    }
                } while (scan.consume(','));
                scan.expect('}');
            }
            if (tree) {
                // The members of a tree may come in any order, so the check waits until all are
                // read. treeIndex moves on afterwards, so that a fault names this tree.
                checkTree(nodes);
                ++treeIndex;
            }
            out += '}';
        } else if (c == '[') {
            scan.expect('[');
            out += '[';
            // No type is given here, so each element carries its own marker and kinds may be
            // mixed. As in a typed array, no closing bracket follows.
            out += '#';
            const size_t slot = countSlot();
            uint64_t n = 0;
            if (!scan.consume(']')) {
                do {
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
            // NaN and Infinity arrive here too, as the words tested above begin in lower case.
            const std::string_view t = scan.number();
            if (isInteger(t)) {
                out += 'L';
                // The cast keeps the two's complement bits: -1 becomes eight bytes of 0xFF.
                bigEndian((uint64_t)toInt<int64_t>(t), 8);
            } else {
                out += 'd';
                putFloat(toFloat(t));
            }
        }
    }

    JsonScan scan;
    std::string out;
    // Counts the finished trees, which makes it the zero-based index of the one being read.
    size_t treeIndex = 0;
    int64_t maxFeature = -1;  // the largest split feature of any tree
    int64_t numFeature = -1;  // as the learner's parameters give it, -1 until read
};

}  // namespace

// A finished conversion holds at least one marker byte, so fromJsonModel can take an empty string
// to mean that there is none. The result owns its bytes, so jsonText is needed only during the
// call.
std::string xgbBinaryModel(std::string_view jsonText) { return Writer(jsonText).run(); }
