/*
 * Keeps the chosen INFO and FORMAT IDs and turns them into annotators. addOptionWords() only
 * splits and stores text; apply() changes the two sets word by word, and build() replaces the
 * annotator list from what the sets hold at that moment. An ID is looked up with chooseBuilder
 * before it is added or removed.
 */
#include "algo/call_annotations.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include "algo/algo.h"
#include "readdata/vcf/vcf_header.h"

bool CallAnnotations::addInfo(const char* id) {
    if (!chooseBuilder(infoBuilders(), id, owner_)) return false;
    info_.insert(id);
    return true;
}

bool CallAnnotations::addFormat(const char* id) {
    if (!chooseBuilder(formatBuilders(), id, owner_)) return false;
    format_.insert(id);
    return true;
}

bool CallAnnotations::removeInfo(const char* id) {
    // False means that the ID has no builder; removing a served ID that was not selected still
    // succeeds.
    if (!chooseBuilder(infoBuilders(), id, owner_)) return false;
    info_.erase(id);
    return true;
}

bool CallAnnotations::removeFormat(const char* id) {
    if (!chooseBuilder(formatBuilders(), id, owner_)) return false;
    format_.erase(id);
    return true;
}

void CallAnnotations::apply(const std::vector<std::string>& words) {
    bool unknown = false;
    // Order matters: of "DP,none,MQ" only MQ stays, as "none" drops what came before it, defaults
    // included.
    for (const std::string& w : words) {
        if (w.empty()) continue;
        if (w == "none") {
            info_.clear();
            format_.clear();
            continue;
        }
        bool ok;
        const char* id = w.c_str();
        if (w[0] == '!') {
            ++id;
            ok = removeInfo(id) || removeFormat(id);
        } else {
            // FORMAT is tried only when INFO has no builder for the ID, so an ID served by both
            // changes INFO alone.
            ok = addInfo(id) || addFormat(id);
        }
        if (!ok) {
            std::fprintf(stderr, "%s: unknown annotation %s\n", owner_->name.c_str(), id);
            unknown = true;
        }
    }
    // Thrown after the loop so that each unknown word gets its message; the valid words have taken
    // effect by then.
    if (unknown) throw std::invalid_argument(owner_->name + ": unknown annotations");
}

void CallAnnotations::addOptionWords(const char* text) {
    // Empty words between commas are kept here and skipped when applied.
    const char* p = text;
    for (;;) {
        const char* c = std::strchr(p, ',');
        // "a,,b" gives three words, the middle one empty, and an empty text gives one empty word.
        optionWords_.emplace_back(p, c ? (size_t)(c - p) : std::strlen(p));
        if (!c) break;
        p = c + 1;
    }
}

void CallAnnotations::build(VCFHeader* header, bool gvcf) {
    // Keyed by builder, so IDs served by the same builder share one annotator.
    std::map<AnnotatorBuilder*, std::unique_ptr<Annotator>> made;
    auto enable = [&](const std::multimap<std::string, AnnotatorBuilder*>& reg, const std::string& id, bool isInfo) {
        AnnotatorBuilder* b = chooseBuilder(reg, id, owner_);
        if (!b) throw std::logic_error("builder != nullptr");
        std::unique_ptr<Annotator>& a = made[b];
        if (!a) a.reset(b->create(gvcf));
        (isInfo ? a->info : a->format).insert(id);
    };
    for (const std::string& id : info_) enable(infoBuilders(), id, true);
    for (const std::string& id : format_) enable(formatBuilders(), id, false);
    std::vector<std::pair<AnnotatorBuilder*, std::unique_ptr<Annotator>>> ordered;
    for (auto& kv : made) ordered.emplace_back(kv.first, std::move(kv.second));
    // The map runs in pointer order, so this sort is what puts the header lines and annotators_ in
    // rank order.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& x, const auto& y) { return x.first->rank < y.first->rank; });
    annotators_.clear();
    for (auto& kv : ordered) {
        kv.second->addHeaderLines(header);
        annotators_.push_back(std::move(kv.second));
    }
}
