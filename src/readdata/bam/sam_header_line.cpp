/*
 * Splits tab-separated header lines into tag maps and builds lines from tags. The writers are
 * layered: a program line is a record line of type PG, formatRecordLine puts the fields in order,
 * and formatHeaderLine joins them. That last step replaces whatever out held and adds no line end.
 */
#include "readdata/bam/sam_header_line.h"

#include <cctype>
#include <string_view>

#include "base/options.h"

bool readHeaderLine(const std::string& line, std::string& type, std::map<std::string, std::string>& tags) {
    if (line.empty() || line[0] != '@') return false;
    size_t tab = line.find('\t');
    if (tab == std::string::npos) return false;
    type.assign(line, 1, tab - 1);
    tags.clear();
    size_t p = tab + 1;
    for (;;) {
        size_t next = line.find('\t', p);
        size_t stop = next == std::string::npos ? line.size() : next;
        size_t colon = line.find(':', p);
        // The colon search may run past this field: in "@RG\tXX\tID:a" the colon found for XX
        // belongs to ID, beyond stop, so XX is stored with an empty value.
        if (colon == std::string::npos || colon > stop) tags[line.substr(p, stop - p)] = "";
        else tags[line.substr(p, colon - p)] = line.substr(colon + 1, stop - colon - 1);
        if (next == std::string::npos) break;
        p = next + 1;
    }
    return true;
}

// The result points into line's own buffer, so it holds only while line is alive and unchanged.
const char* malformedHeaderField(const std::string& line) {
    // Only the standard record lines are made of tags; @CO and lines of other types stay as they are.
    if (line.size() < 4 || line[3] != '\t' || std::string_view("HD SQ RG PG").find(line.substr(1, 2)) == std::string_view::npos)
        return nullptr;
    size_t p = line.find('\t');
    while (p != std::string::npos) {
        const size_t start = p + 1;
        p = line.find('\t', start);
        const size_t stop = p == std::string::npos ? line.size() : p;
        // The length test comes first, so the tag and colon are read only inside the field. "ID:"
        // has length 3 and passes with an empty value; a trailing tab leaves a field of length 0,
        // which is reported.
        if (stop - start < 3 || !std::isalpha((unsigned char)line[start]) ||
            !std::isalnum((unsigned char)line[start + 1]) || line[start + 2] != ':')
            return line.c_str() + start;
    }
    return nullptr;
}

void readProgramLine(const std::string& line, std::map<std::string, std::string>& tags) {
    tags.clear();
    parseKeyValues(line.c_str(), "\t", ":", tags);
    tags.erase("@PG");
}

void formatHeaderLine(std::string& out, const char* type, const std::vector<std::pair<std::string, std::string>>& fields) {
    out.assign(1, '@');
    out.append(type);
    for (const auto& [tag, value] : fields) {
        out += '\t';
        out += tag;
        out += ':';
        out += value;
    }
}

void formatRecordLine(std::string& out, const char* type, const std::map<std::string, std::string>& tags) {
    std::vector<std::pair<std::string, std::string>> fields;
    auto id = tags.find("ID");
    if (id != tags.end()) fields.emplace_back(*id);
    for (const auto& kv : tags)
        if (kv.first != "ID") fields.emplace_back(kv);
    formatHeaderLine(out, type, fields);
}

void formatProgramLine(std::string& out, const std::map<std::string, std::string>& tags) {
    formatRecordLine(out, "PG", tags);
}
