/*
 * Turns the text header of a VCF file into plain meta lines, definitions grouped by section and
 * sample names, and writes them back as text. Reading takes one line at a time until a line does
 * not start with '#', then puts the handle back so that the caller begins at the data. The items
 * of a definition stay as key=value text. Lookups compare prefixes and return pointers into those
 * strings, so a pointer can dangle once the header is changed. Merging may bring in repeated
 * sample names, which a separate renaming step resolves.
 */
#include "readdata/vcf/vcf_header.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string_view>
#include <unordered_set>

#include "morvatel_version.h"
#include "readdata/io/iohandle.h"

namespace {

constexpr const char* kColumns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";

// Reads one line (with its newline, when there is one) of any length. 0 at end of input, -1 on a
// read error.
int readLine(IOHandle* in, std::string& line) {
    line.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = in->read_until(buf, sizeof buf - 1, '\n');
        if (n < 0) return -1;
        // Input that ends without a newline still gives its last line here; the next call then
        // reads nothing and returns 0.
        if (n == 0) return line.empty() ? 0 : 1;
        line.append(buf, n);
        if (buf[n - 1] == '\n') return 1;
    }
}

// The descriptions carry their own double quotes because addDef joins key and value exactly as
// given.
struct StandardFormat {
    const char *id, *number, *type, *description;
};
const StandardFormat kStandardFormats[] = {
    {"AD", ".", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {"DP", "1", "Integer", "\"Read depth\""},
    {"GQ", "1", "Integer", "\"Genotype quality\""},
    {"GT", "1", "String", "\"Genotype\""},
    {"PL", "G", "Integer", "\"The phred-scaled genotype likelihoods rounded to the closest integer\""},
};

}  // namespace

bool VCFHeader::read(IOHandle* in) {
    meta.clear();
    samples.clear();
    defs.clear();
    // The mark is the offset of the line about to be read. It moves on only after a line proves to
    // be a header line, so at the first data line it still points at that line's start.
    off_t mark = in->seek(0, SEEK_CUR);
    bool sawFormat = false, sawColumns = false;
    std::string line;
    int r;
    while ((r = readLine(in, line)) > 0) {
        if (line[0] != '#') {
            in->seek(mark, SEEK_SET);
            break;
        }
        mark = in->seek(0, SEEK_CUR);
        size_t ncol = std::strlen(kColumns);
        if (line.compare(0, ncol, kColumns) == 0) {
            size_t stop = line.size();
            if (stop && line[stop - 1] == '\n') --stop;
            std::string_view rest(line.data() + ncol, stop - ncol);
            if (rest.substr(0, 8) == "\tFORMAT\t") {
                size_t p = ncol + 8;
                // The bound includes stop, so a tab at the very end of the line yields one more
                // sample, with an empty name. Setting t to stop for the last name keeps the
                // newline out of it.
                while (p <= stop) {
                    size_t t = line.find('\t', p);
                    if (t == std::string::npos || t > stop) t = stop;
                    samples.emplace_back(line, p, t - p);
                    p = t + 1;
                }
                sawColumns = true;
                continue;
            }
            // A sites-only file (dbSNP, known sites) ends the column line after INFO, or after a
            // FORMAT column that no sample follows: the column line with no samples.
            if (rest.empty() || rest == "\tFORMAT") {
                sawColumns = true;
                continue;
            }
        }
        while (!line.empty() && (line.back() == '\t' || line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // A column line that fitted neither form above also ends here, as its second character is
        // 'C'; sawColumns then stays false and read fails.
        if (line.size() < 2 || line[1] != '#') continue;
        size_t eq = line.find('=');
        // The strip above removed the line ending, without which '>' would not be the last
        // character and the definition would be taken for plain meta.
        if (eq != std::string::npos && eq + 1 < line.size() && line[eq + 1] == '<' && line.back() == '>') {
            std::vector<Definition>& sec = defs[line.substr(2, eq - 2)];
            sec.emplace_back();
            Definition& d = sec.back();
            // For "##contig=<ID=1,length=5>", eq is 8, so the section is the six characters from
            // 2, "contig". Then p starts at 10 and stop is 23, the '>'. The first piece sets ID to
            // "1", the second goes to attrs as "length=5", and p = 24 ends the loop.
            size_t p = eq + 2, stop = line.size() - 1;
            while (p <= stop) {
                size_t c = line.find(',', p);
                if (c == std::string::npos || c > stop) c = stop;
                if (line.compare(p, 3, "ID=") == 0)
                    d.ID.assign(line, p + 3, c - p - 3);
                else
                    d.attrs.emplace_back(line, p, c - p);
                p = c + 1;
            }
        } else if (eq != std::string::npos && line.compare(2, eq - 2, "fileformat") == 0 && eq == 12) {
            // The line is noted but not stored, since write prints a fileformat line of its own
            // and a stored one would appear twice.
            sawFormat = true;
        } else {
            meta.emplace_back(line, 2);
        }
    }
    // Here r is 0 at the end of input and 1 when a data line stopped the loop; only -1 means that
    // reading failed. A header with no data lines is therefore accepted.
    return r >= 0 && in->error() == 0 && sawFormat && sawColumns;
}

bool VCFHeader::write(IOHandle* out) {
    out->printf("##fileformat=VCFv4.2\n");
    for (auto& [section, list] : defs) {
        // Only these two sections are sorted. Others, contig among them, keep the order in which
        // their definitions were added, and the stable sort does the same for definitions with
        // equal IDs.
        if (section == "INFO" || section == "FORMAT")
            std::stable_sort(list.begin(), list.end(),
                             [](const Definition& a, const Definition& b) { return a.ID < b.ID; });
        for (const Definition& d : list) {
            const std::string line = definitionLine(section, d);
            out->write(line.data(), line.size());
        }
    }
    for (const std::string& m : meta) out->printf("##%s\n", m.c_str());
    out->printf("%s", kColumns);
    // FORMAT is written only when a sample follows it, so a header read with a bare FORMAT column
    // comes out ending at INFO.
    if (!samples.empty()) {
        out->printf("\tFORMAT");
        for (const std::string& s : samples) out->printf("\t%s", s.c_str());
    }
    out->printf("\n");
    return out->error() == 0;
}

void VCFHeader::addMeta(const char* key, const char* value) {
    // Kept whole: a cut meta line (a long command line, a long source) would be silently corrupt.
    std::string m = key;
    m += '=';
    m += value;
    meta.push_back(std::move(m));
}

void VCFHeader::removeMeta(const char* key) {
    size_t n = std::strlen(key);
    meta.erase(std::remove_if(meta.begin(), meta.end(),
                              [&](const std::string& m) {
                                  // The '=' must stand right after the key, so "source" removes
                                  // "source=x" but not "sourceDate=x". The size test comes first
                                  // and keeps m[n] inside the string.
                                  return m.size() > n && m[n] == '=' && m.compare(0, n, key) == 0;
                              }),
               meta.end());
}

const char* VCFHeader::findMeta(const char* key, size_t& cursor) const {
    if (!key) {
        if (cursor >= meta.size()) return nullptr;
        return meta[cursor++].c_str();
    }
    size_t n = std::strlen(key);
    for (; cursor < meta.size(); ++cursor) {
        const std::string& m = meta[cursor];
        if (m.size() > n && m[n] == '=' && m.compare(0, n, key) == 0) {
            // Moving past the match before returning lets a caller loop with the same cursor,
            // started at 0, to visit repeated keys. The result points into the stored string, just
            // after the '='.
            ++cursor;
            return m.c_str() + n + 1;
        }
    }
    return nullptr;
}

// The argument list is read up to the first null pointer, so a call must end with one, and a null
// value in the middle would cut the list short. A definition with the same ID is overwritten in
// place and keeps its position; otherwise a new one goes at the end.
void VCFHeader::addDef(const char* section, const char* id, ...) {
    std::vector<const char*> args;
    va_list ap;
    va_start(ap, id);
    for (const char* a; (a = va_arg(ap, const char*)) != nullptr;) args.push_back(a);
    va_end(ap);
    std::vector<Definition>& sec = defs[section];
    Definition* d = nullptr;
    for (Definition& x : sec)
        if (x.ID == id) {
            d = &x;
            break;
        }
    if (!d) {
        sec.emplace_back();
        d = &sec.back();
    }
    d->ID = id;
    d->attrs.clear();
    // Arguments are taken in pairs; a last key without a value is dropped.
    for (size_t i = 0; i + 1 < args.size(); i += 2) d->attrs.push_back(std::string(args[i]) + "=" + args[i + 1]);
}

void VCFHeader::addInfoDef(const char* id, const char* number, const char* type, const char* description) {
    addDef("INFO", id, "Number", number, "Type", type, "Description", description, (const char*)nullptr);
}

void VCFHeader::addFormatDef(const char* id, const char* number, const char* type, const char* description) {
    addDef("FORMAT", id, "Number", number, "Type", type, "Description", description, (const char*)nullptr);
}

void VCFHeader::addStandardFormatDef(const char* id) {
    for (const StandardFormat& f : kStandardFormats)
        if (std::strcmp(f.id, id) == 0) addFormatDef(f.id, f.number, f.type, f.description);
}

// A null id removes the whole section. Erasing shifts or destroys elements, so pointers obtained
// from findDef for this section must not be used afterwards.
void VCFHeader::removeDef(const char* section, const char* id) {
    auto it = defs.find(section);
    if (it == defs.end()) return;
    auto& list = it->second;
    if (id)
        list.erase(std::remove_if(list.begin(), list.end(), [&](const Definition& d) { return d.ID == id; }),
                   list.end());
    else
        list.clear();
    if (list.empty()) defs.erase(it);
}

// A null id matches each definition in turn. The cursor is an index into this section's list, so
// it must start at 0 and not be carried over to another section. The returned pointer can dangle
// when addDef grows the same list.
VCFHeader::Definition* VCFHeader::findDef(const char* section, const char* id, size_t& cursor) {
    auto it = defs.find(section);
    if (it == defs.end()) return nullptr;
    for (; cursor < it->second.size(); ++cursor) {
        Definition& d = it->second[cursor];
        if (!id || d.ID == id) {
            ++cursor;
            return &d;
        }
    }
    return nullptr;
}

// Uses the first definition with this ID. True means only that the ID was found: an attribute it
// lacks leaves its pointer null, so callers must test each one. The description comes back with
// its quotes as stored.
bool VCFHeader::getDef(const char* section, const char* id, const char*& number, const char*& type,
                       const char*& description) const {
    number = type = description = nullptr;
    auto it = defs.find(section);
    if (it == defs.end()) return false;
    for (const Definition& d : it->second) {
        if (d.ID != id) continue;
        for (const std::string& a : d.attrs) {
            if (a.compare(0, 7, "Number=") == 0) number = a.c_str() + 7;
            else if (a.compare(0, 5, "Type=") == 0) type = a.c_str() + 5;
            else if (a.compare(0, 12, "Description=") == 0) description = a.c_str() + 12;
        }
        return true;
    }
    return false;
}

bool VCFHeader::getInfoDef(const char* id, const char*& number, const char*& type, const char*& description) const {
    return getDef("INFO", id, number, type, description);
}

bool VCFHeader::getFormatDef(const char* id, const char*& number, const char*& type, const char*& description) const {
    return getDef("FORMAT", id, number, type, description);
}

bool VCFHeader::merge(const VCFHeader& other, std::vector<int>& sampleIndex) {
    sampleIndex.assign(other.samples.size(), -1);
    for (size_t i = 0; i < other.samples.size(); ++i) {
        // Samples are appended without looking for equal names, which keeps one column per input
        // sample. With two samples here and two in other, sampleIndex becomes 2, 3.
        samples.push_back(other.samples[i]);
        sampleIndex[i] = (int)samples.size() - 1;
    }
    for (const std::string& m : other.meta)
        if (std::find(meta.begin(), meta.end(), m) == meta.end()) meta.push_back(m);
    for (const auto& [section, list] : other.defs) {
        std::vector<Definition>& mine = defs[section];
        for (const Definition& d : list) {
            bool have = false;
            // Only IDs are compared. When both headers define one, this header's version stays,
            // even if the attributes differ.
            for (const Definition& x : mine)
                if (x.ID == d.ID) {
                    have = true;
                    break;
                }
            if (have) continue;
            // On this return the samples, the meta lines and the definitions handled so far are
            // already merged, so the header is not as it was before the call.
            if (section == "contig") return false;
            mine.push_back(d);
        }
    }
    return true;
}

bool VCFHeader::uniquifySamples() {
    // A new name must differ from every name as read and from every name given so far, so that no
    // two columns ever share a name (A, A, A:1 becomes A, A:2, A:1).
    std::set<std::string> asRead(samples.begin(), samples.end());
    std::set<std::string> given;
    std::map<std::string, long> count;
    for (std::string& s : samples) {
        // Counted under the name as read, before any renaming, so k is 0 for the first use, which
        // keeps its name.
        long k = count[s]++;
        if (k > 0) {
            std::string candidate;
            // For A, A, A, A:1 the second A tries A:1, which was read, and takes A:2. The third
            // starts at 2, finds A:2 given, and takes A:3.
            for (;; ++k) {
                candidate = s + ":" + std::to_string(k);
                if (!asRead.count(candidate) && !given.count(candidate)) break;
            }
            s = candidate;
        }
        given.insert(s);
    }
    return asRead.size() < samples.size();
}

std::map<std::string, std::vector<Contig>> VCFHeader::getContigs() const {
    std::map<std::string, std::vector<Contig>> out;
    auto it = defs.find("contig");
    if (it == defs.end()) return out;
    for (const Definition& d : it->second) {
        Contig c{d.ID.c_str(), 0, LOCUS_END};
        // Stays empty for a contig without an assembly item, so all such contigs share the group
        // "". Values are compared as written, quotes included.
        std::string assembly;
        for (const std::string& a : d.attrs) {
            if (a.compare(0, 7, "length=") == 0) c.length = (uint32_t)std::strtoul(a.c_str() + 7, nullptr, 10);
            else if (a.compare(0, 9, "assembly=") == 0) assembly = a.substr(9);
        }
        out[assembly].push_back(c);
    }
    return out;
}

// ID is put first wherever it stood in the line that was read; the other items follow in stored
// order.
std::string definitionLine(const std::string& section, const VCFHeader::Definition& def) {
    std::string line = "##" + section + "=<ID=" + def.ID;
    for (const std::string& a : def.attrs) {
        line += ',';
        line += a;
    }
    line += ">\n";
    return line;
}

namespace {

void appendEscaped(std::string& out, const std::string& text) {
    // The unsigned type matters: where char is signed, bytes from 128 up would be negative, pass
    // the test for control bytes and break UTF-8 text. A newline becomes the four characters \x0A.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 32 || c == 127) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += (char)c;
        }
    }
}

}  // namespace

std::string quotedCommandLine(const std::string& programCommandLine, int argc, char** argv) {
    std::string text = "\"";
    appendEscaped(text, programCommandLine);
    text += " --algo";
    for (int i = 0; i < argc; ++i) {
        text += ' ';
        appendEscaped(text, argv[i]);
    }
    text += '"';
    return text;
}

void addCommandLineDef(VCFHeader& header, const std::string& algo, const std::string& quotedCommandLine) {
    char date[32];
    const time_t now = std::time(nullptr);
    struct tm tmv;
    // gmtime_r fills the local struct, so threads do not share the static buffer that gmtime uses.
    gmtime_r(&now, &tmv);
    std::strftime(date, sizeof date, "\"%FT%TZ\"", &tmv);
    const std::string section = "MorvatelCommandLine." + algo;
    const std::string version = std::string("\"") + MORVATEL_VERSION + "\"";
    // Both the section and the ID come from the algo name, so adding a second run of the same algo
    // replaces the earlier record instead of adding one.
    header.addDef(section.c_str(), algo.c_str(), "Version", version.c_str(), "Date", date, "CommandLine",
                  quotedCommandLine.c_str(), (const char*)nullptr);
}
