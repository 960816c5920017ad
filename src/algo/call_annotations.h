// CallAnnotations: which INFO and FORMAT annotations a caller's records carry, and the annotators
// that fill them.
//
// The selection is two sets of IDs, each ID checked against the annotator registries for the
// owning algo (a builder must serve it). The words of the annotation option are kept as given
// and applied by the caller when its own defaults are in place, so that the user's words win.
// build() (the algo's open) makes one annotator per chosen builder, in builder rank order, and
// lets each add its header lines; the annotators are then read-only and shared by every engine.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/annotator/annotator.h"

class Algo;
class VCFHeader;

class CallAnnotations {
public:
    // owner: the algo the builders are chosen for; its name starts the messages.
    explicit CallAnnotations(const Algo* owner) : owner_(owner) {}

    // False when no builder serves the ID for the owner; the selection then stays as it was.
    bool addInfo(const char* id);
    bool addFormat(const char* id);
    bool removeInfo(const char* id);
    bool removeFormat(const char* id);
    // Applies an annotation list: an ID adds, "!ID" removes, "none" clears both sets, empty words
    // are skipped. Each unknown ID is reported on stderr, then std::invalid_argument
    // ("<algo>: unknown annotations") is thrown.
    void apply(const std::vector<std::string>& words);
    // Selects nothing (as the word "none").
    void clear() {
        info_.clear();
        format_.clear();
    }

    // The words of the annotation option: appended as given (a comma list), applied by
    // applyOptionWords (nothing when there are none), dropped by a merge run.
    void addOptionWords(const char* text);
    void applyOptionWords() { if (!optionWords_.empty()) apply(optionWords_); }
    void dropOptionWords() { optionWords_.clear(); }
    const std::vector<std::string>& optionWords() const { return optionWords_; }

    // Makes the annotators of the selection (gvcf: for gVCF records) and adds their header lines.
    void build(VCFHeader* header, bool gvcf);

    const std::set<std::string>& info() const { return info_; }
    const std::set<std::string>& format() const { return format_; }
    const std::vector<std::unique_ptr<Annotator>>& annotators() const { return annotators_; }

private:
    const Algo* owner_;
    std::set<std::string> info_, format_;
    std::vector<std::string> optionWords_;
    std::vector<std::unique_ptr<Annotator>> annotators_;
};
