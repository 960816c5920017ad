#pragma once
// Context keys of one read for two context lengths in one pass.
//
// Applying a table needs the substitution keys (k = 2 by default) and the insertion/deletion keys
// (k = 3) of every read. Both are rolling keys over the same bases and region, with the current
// base in the most significant digits, so the shorter key is the longer one without its oldest
// digits: one pass yields both. The result equals two makeContextKeys calls, entry for entry.

namespace qcal {

// keysA gets the keys of length kA and keysB those of length kB (either may be the longer one);
// no-context entries are 4^kA and 4^kB. Other arguments as for makeContextKeys.
void makeContextKeyPair(const char* bases, int len, int kA, int kB, int first, int count, bool reverse, int* keysA,
                        int* keysB);

}  // namespace qcal
