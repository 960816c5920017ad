/*
 * Builds read filters from option text, implements the mapping quality, flag and clipping filters,
 * and holds the modifier that replaces a read group. A "Name,options" argument is cut at its first
 * comma; the name finds a builder in the registry, whose create() makes the filter and passes the
 * rest to parse(). That call must come before filter(), since it sets the fields filter() reads.
 * One flag parser serves both FlagFilter and parseReadFlagMask, which replays the parsed items
 * into a single drop mask. The read group modifier works on header tags and BAM records and passes
 * reads through untouched.
 */
#include "readdata/reads/read_filter.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <stdexcept>

#include "readdata/bam/merged_bam_header.h"
#include "base/err_fmt.h"
#include "base/numbers.h"
#include "readdata/bam/bam_record.h"
#include "readdata/reads/read.h"

std::map<std::string, ReadFilterBuilder*>& readFilterRegistry() {
    static std::map<std::string, ReadFilterBuilder*> registry;
    return registry;
}

ReadFilter* createReadFilter(const char* arg) {
    // The cut is at the first comma, so later commas stay in the options. "X" gives parse() a null
    // pointer, while "X," gives it an empty string; the parsers here accept both and keep their
    // defaults.
    const char* comma = std::strchr(arg, ',');
    const std::string name = comma ? std::string(arg, comma) : std::string(arg);
    auto& reg = readFilterRegistry();
    auto it = reg.find(name);
    if (it == reg.end()) throw std::invalid_argument("Unknown ReadFilter name " + name);
    return it->second->create(comma ? comma + 1 : nullptr);
}

std::map<std::string, std::string> splitFilterOptions(const char* options) {
    std::map<std::string, std::string> out;
    if (!options) return out;
    std::string s(options);
    size_t p = 0;
    // The bound is <= because a trailing comma leaves p equal to the size, where substr still
    // returns an empty item. Empty items are skipped, so "a=1,,b" gives a -> "1" and b -> "".
    // Splitting at the first '=' lets a value contain further ones.
    while (p <= s.size()) {
        size_t c = s.find(',', p);
        std::string item = s.substr(p, c == std::string::npos ? std::string::npos : c - p);
        if (!item.empty()) {
            size_t eq = item.find('=');
            if (eq == std::string::npos) out[item] = "";
            else out[item.substr(0, eq)] = item.substr(eq + 1);
        }
        if (c == std::string::npos) break;
        p = c + 1;
    }
    return out;
}

// The header merge's view of the modifiers among the run's header modifiers.
std::vector<ReadGroupModifier*> readGroupModifiersOf(const std::vector<ReadHeaderModifier*>& list) {
    // Keeps the list's order, which matters because applyHeaderModifiers runs the modifiers one
    // after another. The pointers are borrowed from the list, so its modifiers must outlive the
    // result.
    std::vector<ReadGroupModifier*> out;
    for (ReadHeaderModifier* m : list)
        if (auto* g = dynamic_cast<ReadGroupModifier*>(m)) out.push_back(g);
    return out;
}

bool applyHeaderModifiers(const std::vector<ReadGroupModifier*>& modifiers, std::map<std::string, std::string>& rgTags,
                          int input) {
    // There is no early exit: a later modifier sees the tags an earlier one left, so A to B
    // followed by B to C ends at C. Null entries are skipped.
    bool changed = false;
    for (ReadGroupModifier* m : modifiers)
        if (m && m->modifyHeader(rgTags, input)) changed = true;
    return changed;
}

// The threshold itself passes: with the default of 10, a read of quality 10 is kept and one of 9
// is dropped.
Read* MapQualFilter::filter(Read* read) { return read->mapq < minMapQual ? nullptr : read; }

bool MapQualFilter::parse(const char* options) {
    if (!options) return true;
    // A bad item clears ok but the loop goes on, so one run reports the problems of the whole
    // option string. The builder then discards the filter, whatever fields were already set.
    bool ok = true;
    for (auto& [k, v] : splitFilterOptions(options)) {
        if (k == "min_map_qual") {
            long long q = 0;
            if (readWholeInt(v.c_str(), INT_MIN, INT_MAX, &q)) {
                minMapQual = (int)q;
            } else {
                std::fprintf(stderr, "%s: Invalid min_map_qual val %s\n", name.c_str(), v.c_str());
                ok = false;
            }
        } else {
            std::fprintf(stderr, "%s: Unknown option %s\n", name.c_str(), k.c_str());
            ok = false;
        }
    }
    return ok;
}

void MapQualFilter::printHelp() {
    std::fprintf(stderr, "%s option:\n", name.c_str());
    std::fprintf(stderr, "\n  --read_filter %s,min_map_qual=INT\n", name.c_str());
    std::fprintf(stderr, "\n");
}

// Constructing this object is what registers the filter: the base builder stores the name and the
// constructor puts its own address in the registry. It therefore needs static lifetime, and the
// string must match the name typed in the argument exactly, including case.
static TemplateReadFilterBuilder<MapQualFilter> mapQualFilterBuilder("MapQualFilter");

// ---- FlagFilter and read_flag_mask ----

namespace {

struct SamFlag {
    const char* name;
    int bit;
    const char* descr;
};
// Twelve distinct bits that together make 0xFFF, the value the parser uses for "all". The help
// table prints the rows in this order. A new row with a higher bit would also need the 0xFFF
// constants below changed.
const SamFlag kSamFlags[] = {
    {"PAIRED", 0x1, "paired-end (or multiple-segment) sequencing technology"},
    {"PROPER_PAIR", 0x2, "each segment properly aligned according to the aligner"},
    {"UNMAP", 0x4, "segment unmapped"},
    {"MUNMAP", 0x8, "next segment in the template unmapped"},
    {"REVERSE", 0x10, "SEQ is reverse complemented"},
    {"MREVERSE", 0x20, "SEQ of the next segment in the template is reversed"},
    {"READ1", 0x40, "the first segment in the template"},
    {"READ2", 0x80, "the last segment in the template"},
    {"SECONDARY", 0x100, "secondary alignment"},
    {"QCFAIL", 0x200, "not passing quality controls"},
    {"DUP", 0x400, "PCR or optical duplicate"},
    {"SUPPLEMENTARY", 0x800, "supplementary alignment"},
};

// Items in the order given; repeated keys kept.
std::vector<std::pair<std::string, std::string>> orderedItems(const char* options) {
    // A map would lose what the flag options depend on, since they are applied in sequence:
    // "drop=all,pass=DUP" keeps duplicates, while "pass=DUP,drop=all" drops everything. options
    // must not be null here; FlagFilter::parse returns before calling in that case.
    std::vector<std::pair<std::string, std::string>> out;
    std::string s(options);
    size_t p = 0;
    for (;;) {
        size_t c = s.find(',', p);
        std::string item = s.substr(p, c == std::string::npos ? std::string::npos : c - p);
        if (!item.empty()) {
            size_t eq = item.find('=');
            if (eq == std::string::npos) out.emplace_back(item, "");
            else out.emplace_back(item.substr(0, eq), item.substr(eq + 1));
        }
        if (c == std::string::npos) break;
        p = c + 1;
    }
    return out;
}

// Digits as parseUInt reads them: decimal, 0x hexadecimal or leading-0 octal, trailing text
// ignored. False when the text does not start with a number or the number exceeds 32 bits.
bool leadingNumber(const std::string& t, unsigned long long* v) {
    // The digit test comes first because strtoull also accepts leading blanks and a sign, and
    // would turn "-1" into a huge value. errno is cleared next since strtoull sets it on overflow
    // but does not reset it on success. Base 0 picks the notation: "0x10" is 16, "010" is 8, and
    // "08" is 0 because the 8 is no octal digit.
    if (t.empty() || !(t[0] >= '0' && t[0] <= '9')) return false;
    errno = 0;
    char* end = nullptr;
    *v = std::strtoull(t.c_str(), &end, 0);
    return errno == 0 && end != t.c_str() && *v <= 0xFFFFFFFFull;
}

}  // namespace

bool FlagFilter::parse(const char* options) {
    if (!options) return true;
    // Starting from an empty list makes a second parse replace the first one. A null options
    // string returns earlier and leaves the previous state alone.
    items.clear();
    bool ok = true;
    for (auto& [key, value] : orderedItems(options)) {
        if (key != "drop" && key != "pass") {
            std::fprintf(stderr, "%s: Unknown option %s\n", name.c_str(), key.c_str());
            ok = false;
            continue;
        }
        // Splits the value at '+', ignoring empty parts: "DUP++QCFAIL" is two flags, while "" or
        // "+" leaves none and is reported as empty.
        std::vector<std::string> flags;
        size_t p = 0;
        for (;;) {
            size_t c = value.find('+', p);
            std::string f = value.substr(p, c == std::string::npos ? std::string::npos : c - p);
            if (!f.empty()) flags.push_back(f);
            if (c == std::string::npos) break;
            p = c + 1;
        }
        if (flags.empty()) {
            std::fprintf(stderr, "%s: Empty %s\n", name.c_str(), key.c_str());
            ok = false;
            continue;
        }
        uint32_t bits = 0;
        bool all = false, bad = false;
        for (const std::string& f : flags) {
            if (f == "all") {
                all = true;
                continue;
            }
            unsigned long long v;
            // Numbers are tried before names, which is unambiguous because the table's names start
            // with a letter. Values from 0x80000000 up are rejected; smaller ones are accepted and
            // later cut to the twelve known bits, so 0x1400 counts as 0x400.
            if (leadingNumber(f, &v)) {
                if (v >= 0x80000000ull) {
                    std::fprintf(stderr, "%s: Unknown bam flag value %s\n", name.c_str(), f.c_str());
                    bad = true;
                }
                bits |= (uint32_t)v;
                continue;
            }
            bool found = false;
            for (const SamFlag& s : kSamFlags)
                if (strcasecmp(s.name, f.c_str()) == 0) {
                    bits |= (uint32_t)s.bit;
                    found = true;
                }
            if (!found) {
                std::fprintf(stderr, "%s: Unknown bam flag value %s\n", name.c_str(), f.c_str());
                bad = true;
            }
        }
        if (all && flags.size() > 1) {
            std::fprintf(stderr, "%s: \"all\" cannot be combined with other flags with \"+\"\n", name.c_str());
            bad = true;
        }
        if (bad) {
            ok = false;
            continue;
        }
        // The value 0xFFF doubles as the marker for "all", so drop=4095 or a sum of all twelve
        // names behaves exactly like drop=all.
        items.push_back({key == "pass", all ? 0xFFF : (int32_t)(bits & 0xFFF)});
    }
    // Replays the items in order. In drop mode mask holds the bits that drop a read; in keep mode,
    // the bits that save it. An "all" item switches mode and clears mask. For example,
    // drop=DUP+SECONDARY,pass=DUP gives 0x500 and then 0x100 in drop mode, and drop=all,pass=READ1
    // ends in keep mode with 0x40.
    dropMode = true;
    mask = 0;
    for (const Item& it : items) {
        if (it.bits == 0xFFF) {
            mask = 0;
            dropMode = it.pass;
        } else if (dropMode) {
            mask = it.pass ? mask & ~it.bits : mask | it.bits;
        } else {
            mask = it.pass ? mask | it.bits : mask & ~it.bits;
        }
    }
    return ok;
}

Read* FlagFilter::filter(Read* read) {
    // One shared bit is enough for a hit. With an empty mask nothing hits, so drop mode passes
    // every read and keep mode drops every read, which is how pass=all and drop=all take effect.
    const bool hit = (mask & (int32_t)read->readFlags()) != 0;
    if (dropMode) return hit ? nullptr : read;
    return hit ? read : nullptr;
}

void FlagFilter::printFlagTable(FILE* out) const {
    std::fprintf(out,
                 "  %s option supports any combinations of drop and pass,\n  separated by ',', while drop/pass value "
                 "could be 'all' or \n  combination of bam flags separated by '+'.\n  bam flag can be abbreviation "
                 "(case-insensitive) or bits as: \n\n",
                 name.c_str());
    std::fprintf(out, "  %*s\tflag\tdescr\n", 12, "abbr");
    std::fprintf(out, "  --------------------------------------------------------------------\n");
    for (const SamFlag& s : kSamFlags) std::fprintf(out, "  %*s\t0x%x\t%s\n", 12, s.name, s.bit, s.descr);
    std::fprintf(out, "\n");
}

void FlagFilter::printHelp() {
    std::fprintf(stderr, "%s option:\n", name.c_str());
    std::fprintf(stderr, "\n  --read_filter %s,drop=xxx,pass=yyy\n\n", name.c_str());
    
    printFlagTable(stderr);
}

int parseReadFlagMask(int defaultMask, const char* spec, int lockedBits) {
    FlagFilter f("read_flag_mask");
    if (!f.parse(spec)) throw std::invalid_argument(err_fmt("read_flag_mask: Invalid value \"%s\"\n", spec ? spec : ""));
    int result = defaultMask;
    // Replays the items as FlagFilter::parse does, but starts from defaultMask and must end in a
    // drop mask, as the result has no mode to go with it. Keep mode is converted by dropping on
    // each bit outside keep: drop=all,pass=READ1 gives 0xFFF & ~0x40 = 0xFBF, so a read with READ1
    // and PAIRED set is still dropped. Without items the default stands.
    if (!f.items.empty()) {
        bool drop = true;
        int mask = defaultMask, keep = 0;
        int last = 0;  // 1: ended on drop=all, 2: on pass=all
        for (const FlagFilter::Item& it : f.items) {
            last = 0;
            if (it.bits == 0xFFF) {
                if (it.pass) {
                    drop = true;
                    mask = 0;
                    last = 2;
                } else {
                    drop = false;
                    keep = 0;
                    last = 1;
                }
            } else if (drop) {
                mask = it.pass ? mask & ~it.bits : mask | it.bits;
            } else {
                keep = it.pass ? keep | it.bits : keep & ~it.bits;
            }
        }
        if (last == 1) mask = 0xFFF;
        else if (last == 2) mask = 0;
        else if (!drop) mask = 0xFFF & ~keep;
        result = mask;
    }
    // Takes the locked bits from defaultMask and the others from result. With default 0x4, locked
    // 0x4 and result 0x400, the differing bits are 0x404, the locked one among them is 0x4, and
    // the result becomes 0x404.
    result = result ^ (lockedBits & (defaultMask ^ result));
    if (std::getenv("PRINT_READ_FLAG_MASK")) {
        char text[22];
        formatReadFlags((unsigned)result, text);
        std::fprintf(stderr, "read_flag_mask: %s\n", text);
    }
    return result;
}

// ---- OverclippingFilter ----

Read* OverclippingFilter::filter(Read* read) {
    int head, tail;
    read->countClippedBases(head, tail, 0);
    // Length alone does not drop a read; clipping must have a part in it. At the default of 30, a
    // 100-base read clipped by 40 and 35 has 25 left and is dropped. One clipped by 80 at the head
    // only has 20 left, yet stays unless countBothEnds is false. A short read without clips passes
    // in both modes.
    if (read->length - head - tail >= minAlignLen) return read;
    if (countBothEnds) return head > 0 && tail > 0 ? nullptr : read;
    return head > 0 || tail > 0 ? nullptr : read;
}

bool OverclippingFilter::parse(const char* options) {
    if (!options) return true;
    bool ok = true;
    for (auto& [k, v] : splitFilterOptions(options)) {
        if (k == "min_align_len") {
            long long len = 0;
            if (!readWholeInt(v.c_str(), INT_MIN, INT_MAX, &len)) {
                std::fprintf(stderr, "%s: Invalid min_align_len val %s\n", name.c_str(), v.c_str());
                ok = false;
                continue;
            }
            minAlignLen = (int)len;
            if (minAlignLen < 0) {
                std::fprintf(stderr, "%s: min_align_len need be non-negative\n", name.c_str());
                ok = false;
            }
        } else if (k == "count_both_ends") {
            if (strcasecmp(v.c_str(), "true") == 0) countBothEnds = true;
            else if (strcasecmp(v.c_str(), "false") == 0) countBothEnds = false;
            else {
                std::fprintf(stderr, "%s: Unknown count_both_ends val %s\n", name.c_str(), v.c_str());
                ok = false;
            }
        } else {
            std::fprintf(stderr, "%s: Unknown option %s\n", name.c_str(), k.c_str());
            ok = false;
        }
    }
    return ok;
}

void OverclippingFilter::printHelp() {
    std::fprintf(stderr, "%s option:\n", name.c_str());
    std::fprintf(stderr, "\n  --read_filter %s,min_align_len=INT,count_both_ends=true/false\n", name.c_str());
    std::fprintf(stderr, "\n");
}

static TemplateReadFilterBuilder<OverclippingFilter> overclippingFilterBuilder("OverclippingFilter");

// ---- ReadGroupModifier ----

ReadGroupModifier::ReadGroupModifier(const std::string& opt, int input_) : ReadHeaderModifier("replace_rg"), input(input_) {
    // A virtual call in a constructor runs this class's own parse(), even when a derived class
    // overrides it. An invalid option throws from here, so no half-parsed modifier comes into
    // being.
    parse(opt.c_str());
}

bool ReadGroupModifier::parse(const char* text) {
    if (!text) throw std::invalid_argument(err_fmt("%s: Empty option\n", name.c_str()));
    std::string u;
    for (const char* p = text; *p; ++p) {
        // Turns escapes typed on the command line into real characters. Both characters are
        // consumed together, so an escaped backslash followed by t stays a backslash and a t
        // instead of becoming a tab. Unknown escapes and a lone backslash at the end are kept as
        // typed.
        if (*p == '\\' && p[1]) {
            const char n = p[1];
            if (n == 't') u += '\t';
            else if (n == 'n') u += '\n';
            else if (n == 'r') u += '\r';
            else if (n == '\\') u += '\\';
            else {
                u += '\\';
                u += n;
            }
            ++p;
        } else {
            u += *p;
        }
    }
    option = u;
    // The first '=' ends the old id, so tag values may contain more of them. With A=ID:B\tSM:x,
    // oldId is A, newId is B and tags holds ID and SM. An empty old id is allowed and has its own
    // meaning in modifyRecord.
    const size_t eq = u.find('=');
    if (eq == std::string::npos) throw std::invalid_argument(err_fmt("%s: Invalid option \"%s\"\n", name.c_str(), text));
    oldId = u.substr(0, eq);
    tags.clear();
    std::string rest = u.substr(eq + 1);
    size_t p = 0;
    for (;;) {
        size_t t = rest.find('\t', p);
        std::string field = rest.substr(p, t == std::string::npos ? std::string::npos : t - p);
        // The first colon separates key and value, so "DS:a:b" keeps "a:b". A field without a
        // colon is left out of tags.
        size_t colon = field.find(':');
        if (colon != std::string::npos) tags[field.substr(0, colon)] = field.substr(colon + 1);
        if (t == std::string::npos) break;
        p = t + 1;
    }
    auto id = tags.find("ID");
    if (id == tags.end())
        throw std::invalid_argument(
            err_fmt("%s: Invalid option \"%s\", no ID for readgroup %s\n", name.c_str(), text, oldId.c_str()));
    newId = id->second;
    // With equal ids the records already carry the right RG value, so modifyRecord can skip them;
    // modifyHeader ignores this flag and may still replace the other tags.
    active = oldId != newId;
    return true;
}

bool ReadGroupModifier::modifyHeader(std::map<std::string, std::string>& rgTags, int i) {
    if (!appliesTo(i)) return false;
    auto id = rgTags.find("ID");
    if (id == rgTags.end() || id->second != oldId) return false;
    // Equal tags report no change. Otherwise the whole line is replaced, not merged, so old tags
    // missing from the option are lost.
    if (rgTags == tags) return false;
    rgTags = tags;
    return true;
}

bam1_t* ReadGroupModifier::modifyRecord(bam1_t* rec, int i) {
    if (!appliesTo(i) || !active) return rec;
    uint8_t* v = bam_find_tag(rec, "RG");
    // A record with an RG tag is rewritten when the tag equals oldId. One without a tag gets newId
    // only if oldId is empty, so "=ID:B" labels untagged records.
    if (v) {
        const char* id = bam_tag_string(v);
        if (!id || oldId != id) return rec;
        // The old tag goes before the new one is appended; otherwise the record would carry two RG
        // tags. The appended length counts the terminating NUL that a Z value needs.
        bam_remove_tag(rec, v);
    } else if (!oldId.empty()) {
        return rec;
    }
    bam_append_tag(rec, "RG", 'Z', (int)newId.size() + 1, (const uint8_t*)newId.c_str());
    return rec;
}

bool ReadGroupModifier::checkInputs(int inputCount) {
    // input is a zero-based index, so with two inputs an option holding index 2 has none to act
    // on.
    if (input < inputCount) return true;
    std::string shown;
    bool quoted = false;
    // Rebuilds the option for the warning in a form that can be typed again: tabs return to \t and
    // the part after the first '=' is quoted, as in A="ID:B\tSM:x".
    for (char c : option) {
        if (c == '\t') shown += "\\t";
        else shown += c;
        if (c == '=' && !quoted) {
            shown += '"';
            quoted = true;
        }
    }
    if (quoted) shown += '"';
    std::fprintf(stderr, "Warning: No input BAM is after option --replace_rg %s\n", shown.c_str());
    return false;
}
