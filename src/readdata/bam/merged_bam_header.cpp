/*
 * Merges the headers of several input BAM files into one set of contigs, read groups and other
 * header lines, and refuses inputs that contradict each other. The constructor first collects the
 * contigs of all inputs, then builds a table per input from merged contig index to that input's
 * tid, and last parses the header texts line by line. checkContigs may afterwards put the contigs
 * into reference order and rebuild those tables, so a contig index taken before it must not be
 * used after it. findReadGroup leads from a record's RG tag to the merged read group.
 */
#include "readdata/bam/merged_bam_header.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>

#include "base/err_fmt.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_record.h"
#include "readdata/bam/sam_header_line.h"

namespace {

// Keeps the first copy of each line and the order of those first copies. The set takes its own
// copy of the line before the line is moved out.
void dedupe(std::vector<std::string>& lines) {
    std::set<std::string> seen;
    std::vector<std::string> out;
    for (auto& l : lines)
        if (seen.insert(l).second) out.push_back(std::move(l));
    lines.swap(out);
}

// Null when the tag is absent. The pointer refers to the string inside the map, so it lasts only
// as long as that entry stays unchanged.
const char* tagValue(const std::map<std::string, std::string>& tags, const char* tag) {
    auto it = tags.find(tag);
    return it == tags.end() ? nullptr : it->second.c_str();
}

}  // namespace

// Folds one @SQ line into the merged entry for its SN and returns false on a conflict, which the
// constructor turns into its overall failure. The first M5 seen for a name is the one later lines
// are compared with; a line without M5 is accepted.
bool MergedBAMHeader::handleSq(const std::map<std::string, std::string>& tags, const std::string& line,
                               const std::string& path) {
    bool ok = true;
    auto sn = tags.find("SN");
    auto m5 = tags.find("M5");
    if (sn == tags.end()) {
        fprintf(stderr, "%s", err_fmt("BAM file %s does not have SN at one @SQ line\n", path.c_str()));
        return false;
    }
    if (m5 != tags.end()) {
        auto [it, fresh] = sqMd5.emplace(sn->second, m5->second);
        if (!fresh && it->second != m5->second) {
            fprintf(stderr, "%s",
                    err_fmt("BAM file %s @SQ SN:%s M5:%s does not match M5:%s from previous input files\n",
                            path.c_str(), sn->second.c_str(), m5->second.c_str(), it->second.c_str()));
            ok = false;
        }
    }
    SqEntry& e = sqAttributes[sn->second];
    if (e.firstLine.empty()) {
        e.firstLine = line;
    } else {
        // A missing AH counts as an empty one, so a line with AH conflicts with an earlier entry
        // that has none.
        const char* a = tagValue(e.tags, "AH");
        const char* b = tagValue(tags, "AH");
        if (strcmp(a ? a : "", b ? b : "") != 0) {
            fprintf(stderr, "%s",
                    err_fmt("Inconsistent AH tag in @SQ lines for SN:%s in the input headers\n", sn->second.c_str()));
            ok = false;
        }
    }
    // insert leaves existing tags alone: the first line to give a tag decides its value, and later
    // lines only add tags not yet there.
    for (const auto& kv : tags) e.tags.insert(kv);
    return ok;
}

MergedBAMHeader::MergedBAMHeader(const std::vector<BAMHandle*>& inputs_,
                                 const std::vector<ReadHeaderModifier*>* modifiers)
    : inputs(inputs_) {
    std::vector<ReadGroupModifier*> mods;
    if (modifiers && !modifiers->empty() && readGroupModifiersOf) mods = readGroupModifiersOf(*modifiers);
    // Returns false, leaving the tags as read, when there are no read group modifiers or no
    // function to apply them.
    auto modify = [&](std::map<std::string, std::string>& tags, int input) {
        return !mods.empty() && applyHeaderModifiers && applyHeaderModifiers(mods, tags, input);
    };
    bool failed = false;
    // Prints and carries on, so that one run lists the problems of all inputs before the exception
    // at the end.
    auto report = [&](const char* msg) {
        fprintf(stderr, "%s", msg);
        failed = true;
    };

    std::vector<const bam1_header_t*> headers;
    for (BAMHandle* h : inputs) {
        if (!h->getHeader()) {
            // A read error is only printed here; the missing header then throws below with the
            // path of the file.
            try {
                h->readHeader();
            } catch (const std::exception& e) {
                fprintf(stderr, "%s", e.what());
            }
        }
        if (!h->getHeader())
            throw std::runtime_error(err_fmt("Cannot read header from BAM file %s\n", h->getPath().c_str()));
        const bam1_header_t* bh = h->getHeader();
        headers.push_back(bh);
        for (int j = 0; j < bh->n_targets; j++) {
            auto [it, fresh] = contigIndex.emplace(bh->target_name[j], (int)contigs.size());
            if (fresh) {
                // The name points at the key held by contigIndex, so that map's entries must
                // outlive the contigs.
                contigs.push_back(Contig{it->first.c_str(), 0, bh->target_len[j]});
            } else if (contigs[it->second].length != bh->target_len[j]) {
                report(err_fmt("Incompatible contig length (%s) among input BAM files\n", bh->target_name[j]));
            }
        }
    }
    for (const bam1_header_t* bh : headers) {
        // Needs a second pass because the table covers the contigs of all inputs. With chr1, chr2
        // in the first file and chr2, chr3 in the second, the merged order is chr1, chr2, chr3 and
        // the second file's table is -1, 0, 1, where -1 marks a contig it lacks.
        std::vector<int> tids(contigs.size(), -1);
        std::vector<const char*> names;
        for (int j = 0; j < bh->n_targets; j++) {
            auto it = contigIndex.find(bh->target_name[j]);
            tids[it->second] = j;
            names.push_back(it->first.c_str());
        }
        inputTid.push_back(std::move(tids));
        inputContigNames.push_back(std::move(names));
    }

    std::map<std::string, std::vector<std::string>> rgPaths;
    std::set<std::string> conflicts;
    for (size_t i = 0; i < inputs.size(); i++) {
        const std::string& path = inputs[i]->getPath();
        const bam1_header_t* bh = headers[i];
        // Ends at the first zero byte or at l_text, whichever comes first, so padding is not
        // parsed and an unterminated text is not overrun.
        std::string text = bh->text ? std::string(bh->text, strnlen(bh->text, bh->l_text)) : std::string();
        // Offers the modifiers a read group with nothing but an empty ID. If they act on it, the
        // result joins the text as one more @RG line and goes through the same parsing and checks
        // as the rest.
        std::map<std::string, std::string> added{{"ID", ""}};
        if (modify(added, (int)i)) {
            std::string line;
            formatRecordLine(line, "RG", added);
            text += line;
            text += '\n';
        }
        bool seenHd = false, seenRg = false;
        size_t p = 0;
        while (p < text.size()) {
            size_t nl = text.find('\n', p);
            std::string line = text.substr(p, nl == std::string::npos ? std::string::npos : nl - p);
            p = nl == std::string::npos ? text.size() : nl + 1;
            std::string type;
            std::map<std::string, std::string> tags;
            if (!readHeaderLine(line, type, tags)) continue;
            if (const char* bad = malformedHeaderField(line)) {
                // samtools and Picard refuse such a header, so a copy carrying it could not be read.
                report(err_fmt("Malformed header line in BAM file %s: the field \"%.*s\" is not TAG:VALUE\n",
                               path.c_str(), (int)strcspn(bad, "\t"), bad));
                continue;
            }
            if (type == "HD") {
                seenHd = true;
                const char* so = tagValue(tags, "SO");
                if (!so || strcmp(so, "coordinate") != 0)
                    report(err_fmt("BAM file %s is not sorted by coordinate\n", path.c_str()));
            } else if (type == "SQ") {
                if (!handleSq(tags, line, path)) failed = true;
            } else if (type == "RG") {
                seenRg = true;
                // The line is rebuilt only if a PG tag was removed; otherwise it keeps its
                // original text.
                if (tags.erase("PG")) formatRecordLine(line, "RG", tags);
                if (modify(tags, (int)i)) {
                    // Modifiers drop a read group by emptying its tags. seenRg is already set, so
                    // the file is not reported as having none.
                    if (tags.empty()) continue;
                    tags.erase("PG");
                    formatRecordLine(line, "RG", tags);
                }
                auto id = tags.find("ID");
                if (id == tags.end()) {
                    report(err_fmt("Readgroup from %s does not have ID\n", path.c_str()));
                    continue;
                }
                // Recorded before the duplicate check, so that a conflict message also names the
                // file that brought the ID first.
                rgPaths[id->second].push_back(path);
                auto known = readGroupIndex.find(id->second);
                if (known != readGroupIndex.end()) {
                    // Inputs may share an ID if all tags are equal after modification; they then
                    // share one entry and one output line. Conflicts are gathered by ID and
                    // printed after the last file, when the list of paths is complete.
                    if (readGroups[known->second].tags != tags) {
                        conflicts.insert(id->second);
                        failed = true;
                    }
                    continue;
                }
                auto slot = readGroupIndex.emplace(id->second, (int)readGroups.size()).first;
                readGroups.emplace_back();
                ReadGroupInfo& rg = readGroups.back();
                // The tags must be in place first: sample, platform, center, library and
                // platformUnit below point into this map's strings, while id points at the key in
                // readGroupIndex.
                rg.tags = std::move(tags);
                rg.id = slot->first.c_str();
                rg.index = slot->second;
                rg.header = this;
                auto sm = rg.tags.find("SM");
                if (sm == rg.tags.end()) {
                    report(err_fmt("Readgroup %s from BAM file %s has no SM tag\n", rg.id, path.c_str()));
                } else {
                    // Read groups with the same SM share a sample index, numbered in order of
                    // first appearance.
                    auto [s, fresh] = sampleIndexByName.emplace(sm->second, (int)sampleNames.size());
                    if (fresh) sampleNames.push_back(s->first.c_str());
                    rg.sample = sm->second.c_str();
                    rg.sampleIndex = s->second;
                }
                rg.platform = tagValue(rg.tags, "PL");
                rg.center = tagValue(rg.tags, "CN");
                rg.library = tagValue(rg.tags, "LB");
                rg.platformUnit = tagValue(rg.tags, "PU");
                rgLines.push_back(line);
            } else if (type == "PG") {
                inputPgLines.push_back(line);
                // Unlike inputPgLines, this list is not deduplicated and remembers which input
                // each line came from.
                programLines.push_back(ProgramLine{line, (uint32_t)i});
            } else if (type == "CO") {
                coLines.push_back(line);
            } else {
                otherLines.push_back(line);
            }
        }
        if (!seenHd) report(err_fmt("The header line (@HD) is missing in BAM file %s\n", path.c_str()));
        if (!seenRg) report(err_fmt("There is no readgroup (@RG) in BAM file %s\n", path.c_str()));
    }
    dedupe(inputPgLines);
    dedupe(coLines);
    dedupe(otherLines);
    for (const std::string& id : conflicts) {
        std::string paths;
        for (const std::string& p : rgPaths[id]) {
            if (!paths.empty()) paths += ", ";
            paths += p;
        }
        fprintf(stderr, "Readgroup %s with different attributes is present in multiple bam files: %s.\n", id.c_str(),
                paths.c_str());
    }
    if (failed) throw std::runtime_error(err_str("Invalid input BAM files"));
}

// Returns 0 on success and -1 on failure. A missing contig or a different size returns before
// anything is changed, but a wrong contig order is found only after contigs and the tables have
// been rebuilt.
int MergedBAMHeader::checkContigs(const std::vector<Contig>& reference) {
    std::map<std::string, int> refIndex;
    // For a name repeated in the reference the last entry wins.
    for (size_t i = 0; i < reference.size(); i++) refIndex[reference[i].name] = (int)i;
    bool bad = false;
    for (const Contig& c : contigs) {
        auto it = refIndex.find(c.name);
        if (it == refIndex.end()) {
            fprintf(stderr, "%s", err_fmt("Contig %s from the bam files is not present in the reference\n", c.name));
            bad = true;
        } else if (reference[it->second].length != c.length || reference[it->second].start != c.start) {
            fprintf(stderr, "%s", err_fmt("Contig %s has different size in the bam files than in the reference\n", c.name));
            bad = true;
        }
    }
    if (bad) return -1;
    std::vector<Contig> ordered;
    for (const Contig& r : reference) {
        auto it = contigIndex.find(r.name);
        // Skips reference contigs that no input has, and all but the last entry of a repeated
        // name, so each merged contig is placed once.
        if (it == contigIndex.end() || refIndex[r.name] != (int)(&r - reference.data())) continue;
        it->second = (int)ordered.size();
        ordered.push_back(Contig{it->first.c_str(), 0, r.length});
    }
    contigs.swap(ordered);
    int result = 0;
    for (size_t i = 0; i < inputs.size(); i++) {
        std::vector<int> tids(contigs.size(), -1);
        int prev = -1;
        for (size_t j = 0; j < inputContigNames[i].size(); j++) {
            int m = contigIndex[inputContigNames[i][j]];
            tids[m] = (int)j;
            // Merged indexes now follow the reference, so an input in the right order gives rising
            // values. A file listing chr2 before chr1 gives 1, then 0, and is refused; the loop
            // goes on to report other files too.
            if (m < prev) {
                fprintf(stderr,
                        "Contigs in bam file %s are not in the same order as the reference contigs. The input bam "
                        "file need be sorted in the reference order.\n",
                        inputs[i]->getPath().c_str());
                result = -1;
            }
            prev = m;
        }
        inputTid[i].swap(tids);
    }
    return result;
}

// Throws when the record has no RG tag or its ID is unknown, so the result is never null. The
// input number serves only to name the file in the message; the lookup goes by ID across all
// inputs.
const ReadGroupInfo* MergedBAMHeader::findReadGroup(const bam1_t* rec, int input) const {
    const char* path = input >= 0 && (size_t)input < inputs.size() ? inputs[input]->getPath().c_str() : "";
    const uint8_t* v = bam_find_tag(rec, "RG");
    if (!v) throw std::runtime_error(err_fmt("Read %s from %s has no readgroup\n", bam_get_qname(rec), path));
    const char* id = bam_tag_string(v);
    // A tag value that yields no string is treated like an unknown ID.
    auto it = id ? readGroupIndex.find(id) : readGroupIndex.end();
    if (it == readGroupIndex.end())
        throw std::runtime_error(err_fmt("Read %s from %s has a readgroup %s not present in the BAM header\n",
                                         bam_get_qname(rec), path, id ? id : ""));
    return &readGroups[it->second];
}
