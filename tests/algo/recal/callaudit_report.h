#pragma once
// A reader of the Callaudit report layout (GATKReport v1.1 tables) for the tests: it checks the
// layout while reading (table count, column counts, row counts, one empty line after each table)
// and gives the cells by table, strata and column.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace callaudit_test {

struct Table {
    std::string name, description;
    std::vector<std::string> formats;  // from the header line
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;

    // The rows whose four strata cells are comp, eval, "none", novelty.
    std::vector<std::map<std::string, std::string>> find(const std::string& comp, const std::string& eval,
                                                         const std::string& novelty) const {
        std::vector<std::map<std::string, std::string>> out;
        for (const auto& r : rows) {
            if (r[1] != comp || r[2] != eval || r[3] != "none" || r[4] != novelty) continue;
            std::map<std::string, std::string> m;
            for (size_t k = 0; k < columns.size(); ++k) m[columns[k]] = r[k];
            out.push_back(m);
        }
        return out;
    }
    // The one row of those strata ("" cells when there is none).
    std::map<std::string, std::string> row(const std::string& comp, const std::string& eval,
                                           const std::string& novelty) const {
        auto r = find(comp, eval, novelty);
        return r.empty() ? std::map<std::string, std::string>() : r[0];
    }
};

inline std::vector<std::string> splitTabs(const std::string& s, char sep = '\t') {
    std::vector<std::string> out;
    std::string cell;
    std::stringstream ss(s);
    while (std::getline(ss, cell, sep)) out.push_back(cell);
    if (!s.empty() && s.back() == sep) out.push_back("");
    return out;
}

// Parses the whole text; a layout fault fails the calling test and gives what was read.
inline std::map<std::string, Table> parseReport(const std::string& text) {
    std::map<std::string, Table> out;
    std::vector<std::string> lines;
    {
        std::stringstream ss(text);
        for (std::string l; std::getline(ss, l);) lines.push_back(l);
    }
    EXPECT_TRUE(!text.empty() && text.back() == '\n') << "the report does not end with a line end";
    size_t at = 0;
    unsigned tables = 0;
    if (lines.empty() || std::sscanf(lines[0].c_str(), "#:GATKReport.v1.1:%u", &tables) != 1) {
        ADD_FAILURE() << "no report header";
        return out;
    }
    ++at;
    for (unsigned t = 0; t < tables; ++t) {
        if (at + 3 > lines.size()) {
            ADD_FAILURE() << "table " << t << " is cut short";
            return out;
        }
        int ncols = 0, nrows = 0, used = 0;
        const std::string& h = lines[at];
        if (std::sscanf(h.c_str(), "#:GATKTable:%d:%d:%n", &ncols, &nrows, &used) != 2 || h.back() != ';') {
            ADD_FAILURE() << "bad table header: " << h;
            return out;
        }
        Table tab;
        tab.formats = splitTabs(h.substr((size_t)used, h.size() - used - 1), ':');
        if (!tab.formats.empty() && tab.formats.back().empty()) tab.formats.pop_back();
        EXPECT_EQ((size_t)ncols, tab.formats.size()) << h;
        const std::string& nd = lines[at + 1];
        EXPECT_EQ(0u, nd.rfind("#:GATKTable:", 0)) << nd;
        const std::string rest = nd.substr(12);
        tab.name = rest.substr(0, rest.find(':'));
        tab.description = rest.substr(rest.find(':') + 1);
        tab.columns = splitTabs(lines[at + 2]);
        EXPECT_EQ((size_t)ncols, tab.columns.size()) << lines[at + 2];
        EXPECT_EQ(tab.name, tab.columns.empty() ? "" : tab.columns[0]);
        at += 3;
        for (int r = 0; r < nrows; ++r, ++at) {
            if (at >= lines.size() || lines[at].empty()) {
                ADD_FAILURE() << tab.name << ": " << nrows << " rows announced, " << r << " found";
                return out;
            }
            tab.rows.push_back(splitTabs(lines[at]));
            EXPECT_EQ((size_t)ncols, tab.rows.back().size()) << lines[at];
            EXPECT_EQ(tab.name, tab.rows.back()[0]);
        }
        EXPECT_TRUE(at < lines.size() && lines[at].empty()) << tab.name << ": no empty line after the rows";
        ++at;
        out[tab.name] = tab;
    }
    EXPECT_EQ(lines.size(), at) << "lines after the last table";
    return out;
}

}  // namespace callaudit_test
