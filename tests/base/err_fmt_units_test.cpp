// A second translation unit registering formats, so that the listing test can see that the
// link-time section gathers formats from every unit.
#include "base/err_fmt.h"

const char* otherUnitMessage(int n) { return err_fmt("core unit B message %d\n", n); }

const char* otherUnitDuplicate() { return err_str("core shared format\n"); }
