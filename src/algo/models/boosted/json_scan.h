// A forward scanner over JSON text, for the large documents of the boosted-tree models: a model
// document holds each model as one string of megabytes, and a model text holds tens of thousands
// of number arrays. A DOM parser builds a value per number and grows strings a character at a
// time; this scanner copies string spans and hands numbers out as their text, so that the caller
// converts them once into what it needs.
//
// Besides strict JSON it takes the non-finite numbers that xgboost writes (NaN, Infinity, with a
// sign). Every failure throws std::invalid_argument "JSON text at byte <n>: <what>".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class JsonScan {
public:
    explicit JsonScan(std::string_view text) : text(text) {}

    // The next character after white space, '\0' at the end of the text.
    char peek();
    // Skips white space and c, which must come next.
    void expect(char c);
    // Skips white space, then c when it comes next; true when it did.
    bool consume(char c);
    // Fails unless only white space is left.
    void expectEnd();
    // A string token, its escapes decoded (\u escapes to UTF-8, surrogate pairs joined).
    std::string string();
    // The text of a number token, NaN and Infinity with an optional sign included.
    std::string_view number();
    // Skips one value of any kind and returns its text.
    std::string_view rawValue();
    size_t position() const { return at; }
    [[noreturn]] void fail(const std::string& what) const;

private:
    void skipSpace();
    void skipString();
    void appendCodePoint(unsigned cp, std::string& out);
    unsigned hex4();

    std::string_view text;
    size_t at = 0;
};
