/*
 * Walks JSON text once, front to back, with a single cursor that the methods move past what they
 * accept. A caller looks ahead with peek, steps over punctuation with expect and consume, and
 * takes tokens as decoded strings, number texts or whole raw values. Numbers and raw values are
 * views, so the scanned text must outlive them. A malformed token ends in fail, which throws with
 * the cursor's offset.
 */
#include "algo/models/boosted/json_scan.h"

#include <stdexcept>

namespace {

// Nesting deeper than this is no model: refused before the stack would run out.
constexpr int kMaxDepth = 512;

// The characters that end a plain run in a string: the quote, the backslash and control characters.
struct Stops {
    // One flag per byte value makes the test a single lookup. Bytes from 0x80 up stay false, so
    // UTF-8 sequences are copied as they are.
    bool table[256] = {};
    constexpr Stops() {
        for (int c = 0; c < 0x20; ++c) table[c] = true;
        table[(unsigned char)'"'] = table[(unsigned char)'\\'] = true;
    }
    // The index is unsigned because a plain char may be signed: byte 0xC3 would otherwise index at
    // -61.
    bool operator[](unsigned char c) const { return table[c]; }
};
constexpr Stops kStops;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The offset is the cursor's, which for a bad escape is already one past the offending character.
void JsonScan::fail(const std::string& what) const {
    throw std::invalid_argument("JSON text at byte " + std::to_string(at) + ": " + what);
}

void JsonScan::skipSpace() {
    while (at < text.size() && isSpace(text[at])) ++at;
}

char JsonScan::peek() {
    skipSpace();
    return at < text.size() ? text[at] : '\0';
}

void JsonScan::expect(char c) {
    if (peek() != c) fail(std::string("'") + c + "' expected");
    ++at;
}

// White space is skipped even when the answer is false, which does no harm between tokens.
bool JsonScan::consume(char c) {
    if (peek() != c) return false;
    ++at;
    return true;
}

void JsonScan::expectEnd() {
    // A NUL byte in the text also makes peek return '\0'; the position tells it from the real end.
    if (peek() != '\0' || at != text.size()) fail("text after the value");
}

unsigned JsonScan::hex4() {
    // Checked once for all four digits, so the loop can read without a bounds test.
    if (at + 4 > text.size()) fail("cut \\u escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = text[at++];
        v <<= 4;
        if (isDigit(c))
            v |= (unsigned)(c - '0');
        else if (c >= 'a' && c <= 'f')
            v |= (unsigned)(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            v |= (unsigned)(c - 'A' + 10);
        else
            fail("bad \\u escape");
    }
    return v;
}

// Picks the shortest UTF-8 form: the lead byte holds the top bits, each following byte six more.
// 0xE9 becomes 0xC3 0xA9.
void JsonScan::appendCodePoint(unsigned cp, std::string& out) {
    if (cp < 0x80) {
        out += (char)cp;
    } else if (cp < 0x800) {
        out += (char)(0xC0 | (cp >> 6));
        out += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += (char)(0xE0 | (cp >> 12));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    } else {
        out += (char)(0xF0 | (cp >> 18));
        out += (char)(0x80 | ((cp >> 12) & 0x3F));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    }
}

std::string JsonScan::string() {
    expect('"');
    std::string out;
    for (;;) {
        const size_t start = at;
        // Model texts are mostly plain characters between escaped quotes: one test per character.
        while (at < text.size() && !kStops[(unsigned char)text[at]]) ++at;
        // Must come before the quote test: after it the stop is a quote or a backslash, so
        // whatever is not a quote starts an escape.
        if (at < text.size() && (unsigned char)text[at] < 0x20) fail("control character in a string");
        out.append(text.data() + start, at - start);
        if (at >= text.size()) fail("string without its end");
        if (text[at++] == '"') return out;
        // The text may end right after a backslash.
        if (at >= text.size()) fail("string without its end");
        const char e = text[at++];
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned cp = hex4();
                if (cp >= 0xD800 && cp < 0xDC00) {
                    if (at + 2 > text.size() || text[at] != '\\' || text[at + 1] != 'u') fail("lone surrogate");
                    at += 2;
                    const unsigned low = hex4();
                    if (low < 0xDC00 || low >= 0xE000) fail("lone surrogate");
                    // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                    // 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp < 0xE000) {
                    fail("lone surrogate");
                }
                appendCodePoint(cp, out);
                break;
            }
            default: fail(std::string("bad escape \\") + e);
        }
    }
}

void JsonScan::skipString() {
    expect('"');
    while (at < text.size()) {
        const char c = text[at++];
        if (c == '"') return;
        // Stepping over the escaped character keeps \" from ending the string. After a final
        // backslash the cursor passes the end, the loop stops and the call fails.
        if (c == '\\') ++at;
    }
    fail("string without its end");
}

std::string_view JsonScan::number() {
    skipSpace();
    const size_t start = at;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    if (at < text.size() && (text[at] == 'N' || text[at] == 'I'))
        for (const std::string_view word : {std::string_view("NaN"), std::string_view("Infinity")})
            if (text.substr(at, word.size()) == word) {
                at += word.size();
                return text.substr(start, at - start);
            }
    // A plus sign is taken only before NaN or Infinity, so "+1" fails here.
    if (at > start && text[start] == '+') fail("number expected");
    const size_t digits = at;
    while (at < text.size() && isDigit(text[at])) ++at;
    if (at == digits) fail("number expected");
    if (at < text.size() && text[at] == '.') {
        ++at;
        const size_t frac = at;
        while (at < text.size() && isDigit(text[at])) ++at;
        if (at == frac) fail("digits expected after '.'");
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        const size_t exp = at;
        while (at < text.size() && isDigit(text[at])) ++at;
        if (at == exp) fail("digits expected in the exponent");
    }
    return text.substr(start, at - start);
}

std::string_view JsonScan::rawValue() {
    const char first = peek();
    // Taken after peek, so the returned text starts at the value itself and not at white space.
    const size_t start = at;
    if (first == '"') {
        skipString();
        return text.substr(start, at - start);
    }
    if (first != '{' && first != '[') {
        for (const std::string_view word : {std::string_view("true"), std::string_view("false"), std::string_view("null")})
            if (text.substr(at, word.size()) == word) {
                at += word.size();
                return word;
            }
        return number();
    }
    // Containers: brackets counted outside strings.
    int depth = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '"') {
            // Brackets inside a string must not change the depth. For [[1],"]"] it runs 1, 2, 1, 0
            // and the last bracket ends the value.
            skipString();
            continue;
        }
        ++at;
        if (c == '{' || c == '[') {
            if (++depth > kMaxDepth) fail("nesting too deep");
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return text.substr(start, at - start);
        }
    }
    fail("container without its end");
}
