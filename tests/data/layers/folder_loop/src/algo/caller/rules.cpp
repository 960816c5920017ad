/*
 * Returns a fixed count of 3, which callerNotes passes on unchanged.
 */
#include "algo/caller/rules.h"
int ruleCount() { return 3; }
