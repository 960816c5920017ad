/*
 * Turns the text of a filter option into a filter object and offers helpers for option lists and
 * header modifiers. The part before the first comma picks a builder from the registry, and the
 * rest reaches that builder's create. MapQualFilter shows the pattern with its own option parsing,
 * help text and builder object.
 */
#include "readdata/read_filter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "readdata/merged_bam_header.h"
#include "readdata/read.h"

// The map is built on first use, so code that reaches it during static initialisation finds it
// ready whatever the order of the source files.
std::map<std::string, ReadFilterBuilder*>& readFilterRegistry() {
    static std::map<std::string, ReadFilterBuilder*> registry;
    return registry;
}

ReadFilter* createReadFilter(const char* arg) {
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
    // Empty items are skipped, a later key replaces an earlier one, and only the first '=' splits:
    // "a=1,,b=x=y,c" gives a="1", b="x=y" and c="".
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
    std::vector<ReadGroupModifier*> out;
    for (ReadHeaderModifier* m : list)
        if (auto* g = dynamic_cast<ReadGroupModifier*>(m)) out.push_back(g);
    return out;
}

bool applyHeaderModifiers(const std::vector<ReadGroupModifier*>& modifiers, std::map<std::string, std::string>& rgTags,
                          int input) {
    bool changed = false;
    // The loop does not stop at the first change, since the later modifiers must still be applied
    // to the same tags.
    for (ReadGroupModifier* m : modifiers)
        if (m && m->modifyHeader(rgTags, input)) changed = true;
    return changed;
}

Read* MapQualFilter::filter(Read* read) { return read->mapq < minMapQual ? nullptr : read; }

// Goes on after an unknown option, so that each one is reported before false is returned.
bool MapQualFilter::parse(const char* options) {
    if (!options) return true;
    bool ok = true;
    for (auto& [k, v] : splitFilterOptions(options)) {
        if (k == "min_map_qual") minMapQual = (int)std::strtol(v.c_str(), nullptr, 10);
        else {
            std::fprintf(stderr, "%s: Unknown option %s\n", name.c_str(), k.c_str());
            ok = false;
        }
    }
    return ok;
}

void MapQualFilter::printHelp() {
    std::printf("%s option:\n", name.c_str());
    std::printf("\n  --read_filter %s,min_map_qual=INT\n", name.c_str());
    std::printf("\n");
}

static TemplateReadFilterBuilder<MapQualFilter> mapQualFilterBuilder("MapQualFilter");
