// --tumor_sample and --normal_sample, declared once (name, type and help) for every algo that reads
// a tumour and a normal sample (the tumour/normal callers, Vantor, Riftcall, Dosecall and their test
// algos). Each algo puts the rows into its own table, where its help has always listed them, bound
// to the string member that keeps the name:
//   tnTumorSampleOption<Settings, &Settings::tumorSample>()
// An algo that reads its options by another mechanism takes the names and help texts from here.
#pragma once

#include <string>

#include "base/options.h"

inline constexpr const char* kTumorSampleOption = "tumor_sample";
inline constexpr const char* kNormalSampleOption = "normal_sample";
inline constexpr const char* kTumorSampleHelp = "Tumor sample name";
inline constexpr const char* kNormalSampleHelp = "Normal sample name";
// The normal's help of the algos that also run on a tumour alone and say so.
inline constexpr const char* kNormalSampleTumorOnlyHelp = "Normal sample name (none: tumor-only input)";

template <class T, std::string T::*Field>
void setSampleName(T& target, const OptionValue& v) {
    target.*Field = v.text;
}

template <class T, std::string T::*Field>
OptionRow<T> tnTumorSampleOption() {
    return {.name = kTumorSampleOption, .type = OptionType::TEXT, .help = kTumorSampleHelp,
            .apply = &setSampleName<T, Field>};
}

template <class T, std::string T::*Field>
OptionRow<T> tnNormalSampleOption(const char* help = kNormalSampleHelp) {
    return {.name = kNormalSampleOption, .type = OptionType::TEXT, .help = help, .apply = &setSampleName<T, Field>};
}
