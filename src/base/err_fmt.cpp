#include "base/err_fmt.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <strings.h>
#include <vector>

// Bounds of the section set_err_fmt, provided by the linker. Weak, so that a program without a
// single registered format still links (both are then null).
extern "C" {
extern const char* const __start_set_err_fmt[] __attribute__((weak));
extern const char* const __stop_set_err_fmt[] __attribute__((weak));
}

namespace {

constexpr size_t kMessageBufferSize = 4096;
constexpr size_t kBucketCount = 1021;

// The catalogue of coded messages: "(code) text" entries, null-terminated. None are defined, so
// every message prints as "Error: " and its text.
const char* const kCatalogEntries[] = {nullptr};

thread_local char tMessage[kMessageBufferSize];

unsigned long hashText(const char* text) {
    unsigned long h = 0;
    for (const char* p = text; *p; ++p) h = h * 131 + static_cast<unsigned long>(static_cast<long>(static_cast<signed char>(*p)));
    return h;
}

// The text a catalogue entry is found by: what follows the first ')' and the one character after it.
const char* entryKey(const char* entry) {
    const char* close = strchr(entry, ')');
    if (!close) return entry;
    return close[1] ? close + 2 : close + 1;
}

int entryCode(const char* entry) {
    const char* p = entry;
    while (*p && !(*p >= '0' && *p <= '9')) ++p;
    return *p ? atoi(p) : -1;
}

struct CaseLess {
    bool operator()(const char* a, const char* b) const { return strcasecmp(a, b) < 0; }
};

// Make sure the program's catalogue exists before main, as every caller expects it read-only.
[[maybe_unused]] const ErrorCatalog& gCatalogAtStartup = ErrorCatalog::instance();

}  // namespace

ErrorCatalog::ErrorCatalog(const char* const* entries, const char* const* formatsBegin,
                           const char* const* formatsEnd) {
    build(entries, formatsBegin, formatsEnd);
}

ErrorCatalog::~ErrorCatalog() {
    clear(messages_);
    clear(formats_);
}

void ErrorCatalog::clear(Table& table) {
    if (!table.buckets) return;
    for (size_t i = 0; i < table.bucketCount; ++i) {
        Node* n = table.buckets[i];
        while (n) {
            Node* next = n->next;
            delete n;
            n = next;
        }
    }
    delete[] table.buckets;
    table.buckets = nullptr;
    table.bucketCount = 0;
}

ErrorCatalog::Node* ErrorCatalog::insert(Table& table, const char* key, const char* value) {
    if (!table.buckets) {
        table.bucketCount = kBucketCount;
        table.buckets = new Node*[kBucketCount]();
    }
    unsigned long h = hashText(key);
    Node*& head = table.buckets[h % table.bucketCount];
    head = new Node{head, h, key, value, 0};
    return head;
}

const ErrorCatalog::Node* ErrorCatalog::lookup(const Table& table, const char* text) {
    if (!table.buckets || !text) return nullptr;
    unsigned long h = hashText(text);
    for (const Node* n = table.buckets[h % table.bucketCount]; n; n = n->next) {
        if (n->hash == h && strcmp(n->key, text) == 0) return n;
    }
    return nullptr;
}

void ErrorCatalog::build(const char* const* entries, const char* const* formatsBegin,
                         const char* const* formatsEnd) {
    clear(messages_);
    clear(formats_);
    formatCount_ = 0;
    for (const char* const* e = entries; e && *e; ++e) insert(messages_, entryKey(*e), *e);
    for (const char* const* f = formatsBegin; f && f < formatsEnd; ++f) {
        if (!*f) continue;
        Node* n = const_cast<Node*>(lookup(formats_, *f));
        if (!n) {
            n = insert(formats_, *f, nullptr);
            ++formatCount_;
        }
        ++n->uses;
    }
}

const ErrorCatalog::Node* ErrorCatalog::find(const char* text) const { return lookup(messages_, text); }

const ErrorCatalog::Node* ErrorCatalog::findFormat(const char* format) const { return lookup(formats_, format); }

void ErrorCatalog::dump(FILE* out) const {
    std::vector<const Node*> all;
    for (size_t i = 0; i < formats_.bucketCount; ++i) {
        for (const Node* n = formats_.buckets[i]; n; n = n->next) all.push_back(n);
    }
    // Most used first, so that of formats differing only in letter case the most used one is kept.
    std::sort(all.begin(), all.end(), [](const Node* a, const Node* b) {
        if (a->uses != b->uses) return a->uses > b->uses;
        return strcmp(a->key, b->key) < 0;
    });
    std::map<int, std::set<const char*, CaseLess>> groups;
    for (const Node* n : all) {
        const Node* entry = find(n->key);
        groups[entry ? entryCode(entry->value) : -1].insert(n->key);
    }
    for (const auto& [code, formats] : groups) {
        if (code < 0) continue;
        for (const char* f : formats) fprintf(out, "%d\t%s", code, f);
    }
    auto unknown = groups.find(-1);
    if (unknown != groups.end()) {
        for (const char* f : unknown->second) fprintf(out, "%d\t%s", -1, f);
    }
}

ErrorCatalog& ErrorCatalog::instance() {
    // Never destroyed: destructors of other static objects may still build messages at exit.
    static ErrorCatalog* catalog = new ErrorCatalog(kCatalogEntries, __start_set_err_fmt, __stop_set_err_fmt);
    return *catalog;
}

void dumpErrorFormats(FILE* out) { ErrorCatalog::instance().dump(out); }

const char* errFormatMessage(const char* format, ...) {
    char* buf = tMessage;
    va_list ap;
    va_start(ap, format);
    if (const ErrorCatalog::Node* entry = ErrorCatalog::instance().find(format)) {
        vsnprintf(buf, kMessageBufferSize, entry->value, ap);
        va_end(ap);
        return buf;
    }
    // "Error: " and the raw format become the format of the message, written right behind it.
    int n = snprintf(buf, kMessageBufferSize, "Error: %s", format);
    if (n < 0 || static_cast<size_t>(n) + 1 >= kMessageBufferSize) {
        va_end(ap);
        return buf;
    }
    char* message = buf + n + 1;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vsnprintf(message, kMessageBufferSize - n - 1, buf, ap);
#pragma GCC diagnostic pop
    va_end(ap);
    return message;
}

const char* errStringMessage(const char* format) {
    if (const ErrorCatalog::Node* entry = ErrorCatalog::instance().find(format)) return entry->value;
    snprintf(tMessage, kMessageBufferSize, "Error: %s", format);
    return tMessage;
}
