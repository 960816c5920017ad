// xgboost's JSON model text in the library's binary form (Universal Binary JSON, as xgboost's own
// "ubj" format writes it), which the library loads several times faster: read as text, every number
// of every tree becomes a value object of its own, while the binary form holds each tree's arrays
// as typed blocks that are copied straight into the tree.
//
// The conversion writes what the library itself writes for the same model: members in text order,
// the per-node arrays of a tree as typed arrays (32-bit floats for weights, gains, split values and
// hessians; 32-bit integers for children, parents, split features and categories; 64-bit integers
// for the category segments; bytes for default directions and split types), every other number as
// a 64-bit integer or a 32-bit float as the text reader would take it. Floats are read correctly
// rounded, so the shortest text that xgboost writes gives back the same bits.
//
// Text it does not take (not JSON, a tree array holding a value of another kind, an integer out of
// its type's range) throws std::invalid_argument; the caller then hands the library the text.
// A tree that the library would follow outside its arrays (a child that is no node of the tree, a
// node reached twice, a split on a feature beyond the learner's "num_feature") throws
// std::runtime_error naming the tree: the library does not check these, so such a model must not
// reach it in any form.
#pragma once

#include <string>
#include <string_view>

std::string xgbBinaryModel(std::string_view jsonText);
