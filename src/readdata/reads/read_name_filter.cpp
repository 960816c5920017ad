/*
 * Collects read names into include and exclude sets and decides by name whether a read passes, is
 * dropped or is replaced by a copy flagged as duplicate. parse() handles option groups separated
 * by ';', each feeding one of the two lists, and filter() then only looks names up in them.
 * Exclude sets are consulted first, so a name in both lists counts as excluded.
 */
#include "readdata/reads/read_name_filter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <strings.h>

#include "base/err_fmt.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/reads/read.h"
#include "readdata/reads/string_mdb_set.h"

namespace {

std::vector<std::string> splitAt(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t p = 0;
    for (;;) {
        size_t c = s.find(sep, p);
        std::string part = s.substr(p, c == std::string::npos ? std::string::npos : c - p);
        if (!part.empty()) out.push_back(part);
        if (c == std::string::npos) break;
        p = c + 1;
    }
    return out;
}

// Names from options and text files of one list share a single hash set, which saves filter() a
// lookup per source. The list owns the set; the returned pointer stays valid when the owning
// pointers are moved later, because the set itself does not move.
StringHashSet* memorySet(std::vector<std::unique_ptr<StringSetBase>>& list) {
    for (const auto& s : list)
        if (auto* h = dynamic_cast<StringHashSet*>(s.get())) return h;
    auto h = std::make_unique<StringHashSet>();
    StringHashSet* view = h.get();
    list.push_back(std::move(h));
    return view;
}

}  // namespace

bool ReadNameFilter::parse(const char* options) {
    if (!options) return true;
    bool ok = true;
    std::vector<std::unique_ptr<StringSetBase>> include, exclude;
    const char* n = name.c_str();
    for (const std::string& group : splitAt(options, ';')) {
        // Within a group a repeated key keeps its last value, so several names go into one value,
        // as in read_name=a|b. Repeating the key in another group adds to the sets instead.
        auto items = splitFilterOptions(group.c_str());
        bool isInclude = true;
        auto mode = [&](const char* key, bool whenTrue) {
            auto it = items.find(key);
            if (it == items.end()) return;
            if (strcasecmp(it->second.c_str(), "true") == 0) isInclude = whenTrue;
            else if (strcasecmp(it->second.c_str(), "false") == 0) isInclude = !whenTrue;
            else {
                std::fprintf(stderr, "%s", err_fmt("%s: Invalid %s value %s\n", n, key, it->second.c_str()));
                ok = false;
            }
        };
        // include is evaluated after exclude and wins when both are valid:
        // exclude=true,include=true makes an include group. With neither key the group is an
        // include group. This must be settled before target is chosen below.
        mode("exclude", false);
        mode("include", true);
        // The flag belongs to the whole filter, not to this group: once set, a match in any
        // exclude set yields a marked read instead of a drop.
        if (items.count("mark_dup")) markFlags = BAM_FDUP;
        std::vector<std::unique_ptr<StringSetBase>>& target = isInclude ? include : exclude;
        for (auto& [key, value] : items) {
            if (key == "include" || key == "exclude" || key == "mark_dup") continue;
            if (key == "read_name") {
                auto list = splitAt(value, '|');
                if (list.empty()) {
                    std::fprintf(stderr, "%s", err_fmt("%s: Empty %s param\n", n, key.c_str()));
                    ok = false;
                    continue;
                }
                StringHashSet* set = memorySet(target);
                for (const std::string& r : list) set->insert(r.c_str());
            } else if (key == "read_name_file") {
                auto files = splitAt(value, '|');
                if (files.empty()) {
                    std::fprintf(stderr, "%s", err_fmt("%s: Empty %s param\n", n, key.c_str()));
                    ok = false;
                    continue;
                }
                for (const std::string& f : files) {
                    // A .db file gets a set of its own and is opened for lookups, while other
                    // files are loaded into the shared in-memory set. The size test keeps a file
                    // named just ".db" out of this branch.
                    if (f.size() > 3 && f.compare(f.size() - 3, 3, ".db") == 0) {
                        auto db = std::make_unique<StringMdbSet>();
                        db->open(f, "r");
                        target.push_back(std::move(db));
                        continue;
                    }
                    bool loaded = false;
                    try {
                        loaded = memorySet(target)->load(f);
                    } catch (const std::runtime_error& e) {
                        std::fprintf(stderr, "%s: %s\n", n, e.what());
                        ok = false;
                        break;
                    }
                    if (!loaded) {
                        std::fprintf(stderr, "%s",
                                     err_fmt("%s: Failed to open file %s, %s\n", n, f.c_str(), std::strerror(errno)));
                        ok = false;
                        break;
                    }
                }
            } else {
                std::fprintf(stderr, "%s", err_fmt("%s: Unknown option %s\n", n, key.c_str()));
                ok = false;
            }
        }
    }
    // The sets are appended to the members, so calling parse() again adds names and does not
    // replace the earlier ones.
    for (auto& s : include) includeSets.push_back(std::move(s));
    for (auto& s : exclude) excludeSets.push_back(std::move(s));
    return ok;
}

Read* ReadNameFilter::filter(Read* read) {
    for (const auto& s : excludeSets) {
        if (!s->contains(read->name)) continue;
        if (!markFlags) return nullptr;
        // The change is made on a temporary BAM record, and the read passed in is left as it was.
        // Since tmp has no owning object, it is freed by hand on both the normal and the throwing
        // path. The marked read is returned at once, without consulting the include sets.
        bam1_t* tmp = bam_init1();
        read->toBam(tmp);
        tmp->core.flag |= (uint16_t)markFlags;
        Read* marked = nullptr;
        try {
            marked = new BAMRead(tmp, read->readGroup, false, 0);
        } catch (...) {
            bam_destroy1(tmp);
            throw;
        }
        bam_destroy1(tmp);
        return marked;
    }
    // Without include sets, whatever was not excluded passes. With them, a match in one set is
    // enough and a read found in none is dropped.
    if (includeSets.empty()) return read;
    for (const auto& s : includeSets)
        if (s->contains(read->name)) return read;
    return nullptr;
}
