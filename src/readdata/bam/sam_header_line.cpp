#include "readdata/bam/sam_header_line.h"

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
        if (colon == std::string::npos || colon > stop) tags[line.substr(p, stop - p)] = "";
        else tags[line.substr(p, colon - p)] = line.substr(colon + 1, stop - colon - 1);
        if (next == std::string::npos) break;
        p = next + 1;
    }
    return true;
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
