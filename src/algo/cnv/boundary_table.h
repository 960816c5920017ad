// The early-stopping boundaries of the segmentation's permutation test: for a test that may see
// r - 1 exceedances among nperm permutations, row r says after how many permutations it can stop
// having seen i exceedances so far. Rows are fitted so that their crossing probability comes close
// to eta. Tables are built once per (nperm, alpha, eta) and shared read-only.
#pragma once

#include <memory>
#include <vector>

// Fills the z entries of one row for level e; returns the row's crossing probability.
double boundaryRow(int N, int z, int* row, double e);
// The table for these settings: rows 1 .. trunc(floor(nperm * alpha) + 1), row r at r * (r - 1) / 2.
std::vector<int> computeBoundaryTable(int nperm, double alpha, double eta);
// The shared table of these settings, built on first use under a lock.
std::shared_ptr<const std::vector<int>> boundaryTable(int nperm, double alpha, double eta);
