// Formatting of error messages, and the catalogue of every message format the program uses.
//
// err_fmt(format, args...) and err_str(format) return "Error: " followed by the message, in a
// thread-local buffer that stays valid until the same thread's next call (copy it, e.g. into an
// exception, before building another). The format must be a string literal: each use also stores a
// pointer to it in the link-time section set_err_fmt, which ErrorCatalog indexes at start-up so
// that `--query_error_format` can list every format of the program.
#pragma once

#include <cstdio>

// Registers one use of a format (a string literal) in the section set_err_fmt: the assembler places
// a pointer to the literal there, one entry per place of use. Done in assembly rather than with a
// variable carrying __attribute__((used, retain, section(...))) because such variables inside inline
// and template functions are COMDAT, and GCC refuses to mix them with plain ones in one section. The
// section is allocated, writable (the pointers are relocated at load time) and retained ("R", the
// equivalent of the retain attribute), and a volatile asm is never removed by the compiler.
#define MORVATEL_ERR_REGISTER(format)                                                             \
    ([] {                                                                                         \
        __asm__ volatile(".pushsection set_err_fmt,\"awR\",@progbits\n\t.balign 8\n\t.quad %c0\n\t" \
                         ".popsection" ::"i"("" format));                                        \
    }())

#define err_fmt(format, ...) \
    (MORVATEL_ERR_REGISTER(format), ::errFormatMessage(format __VA_OPT__(, ) __VA_ARGS__))
#define err_str(format) (MORVATEL_ERR_REGISTER(format), ::errStringMessage(format))

// The functions behind err_fmt and err_str. They do not register the format; call them through
// the macros.
const char* errFormatMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
const char* errStringMessage(const char* format);

// Prints every distinct registered format once as "%d\t%s" (the code, -1 for formats outside the
// catalogue, then the format as written, with no line break of its own), grouped by code with the
// group -1 last, each group in case-insensitive alphabetical order.
void dumpErrorFormats(FILE* out);

class ErrorCatalog {
public:
    struct Node {
        Node* next;
        unsigned long hash;
        const char* key;    // the text the node is found by
        const char* value;  // catalogue entry "(code) text", or null in the format table
        long uses;          // format table: number of places that use the format
    };

    // entries: null-terminated list of "(code) text" strings (may be null); [formatsBegin,
    // formatsEnd): the registered format pointers.
    ErrorCatalog(const char* const* entries, const char* const* formatsBegin, const char* const* formatsEnd);
    ~ErrorCatalog();
    ErrorCatalog(const ErrorCatalog&) = delete;
    ErrorCatalog& operator=(const ErrorCatalog&) = delete;

    // The catalogue entry of a message text, or null.
    const Node* find(const char* text) const;
    // The format-table node of a format text, or null.
    const Node* findFormat(const char* format) const;
    void dump(FILE* out) const;
    size_t formatCount() const { return formatCount_; }

    // The program's catalogue over the section set_err_fmt, built on first use.
    static ErrorCatalog& instance();

private:
    struct Table {
        Node** buckets = nullptr;
        size_t bucketCount = 0;
    };
    void build(const char* const* entries, const char* const* formatsBegin, const char* const* formatsEnd);
    static const Node* lookup(const Table& table, const char* text);
    static Node* insert(Table& table, const char* key, const char* value);
    static void clear(Table& table);

    Table messages_;
    Table formats_;
    size_t formatCount_ = 0;
};
