// A second translation unit registering formats, so that the listing test can see that the
// link-time section gathers formats from every unit.
// own translation unit
// concurrency test helpers: ErrFmt.* reads the formats registered here
#include "base/err_fmt.h"

const char* otherUnitMessage(int n) { return err_fmt("core unit B message %d\n", n); }

const char* otherUnitDuplicate() { return err_str("core shared format\n"); }

// Uses inside inline and template functions (their registrations land in COMDAT groups) must live
// in one unit with plain uses without a section conflict, and be listed once per text.
inline const char* inlineMessage(const char* s) { return err_fmt("core inline %s\n", s); }

template <typename T>
const char* templatedMessage(T v) {
    return err_fmt("core templated %ld\n", static_cast<long>(v));
}

const char* otherUnitInlineAndTemplate() {
    inlineMessage("x");
    templatedMessage(1);
    return templatedMessage(2L);
}
