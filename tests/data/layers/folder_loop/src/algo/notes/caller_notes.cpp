// Not the module the caller includes, so no two modules loop; the folders do.
#include "algo/caller/rules.h"
int callerNotes() { return ruleCount(); }
