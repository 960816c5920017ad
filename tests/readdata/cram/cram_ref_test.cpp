// The reference provider of the CRAM decoder: cached windows shared between requests, windows cut
// at the contig's end, and the refusals (unknown contig, a pointer given back twice).
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "readdata/cram/cram_ref.h"
#include "readdata/reference/fa_handle.h"

namespace {

const std::string kRef = MORVATEL_TEST_DATA "/ref.fa";

TEST(CramRef, WindowsAreSharedAndCutAtTheContigEnd) {
    FAHandle fa(kRef.c_str());
    CramRef* p = CramRef::acquire(&fa);
    EXPECT_EQ(p, CramRef::acquire(&fa));
    const std::string name = fa.getIndex().names[1];  // 1000 bases
    char expect[1000];
    ASSERT_EQ(1000, fa.fetch(name.c_str(), 0, 1000, expect));

    char* a = p->get(name.c_str(), 100, 200);
    char* b = p->get(name.c_str(), 150, 180);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(a + 50, b);  // one fetch serves both
    EXPECT_EQ(0, memcmp(a, expect + 100, 100));
    EXPECT_EQ(900, p->available(a));  // the window stops at the contig's end
    p->release(b);
    p->release(a);
    EXPECT_THROW(p->release(a), std::runtime_error);

    EXPECT_EQ(nullptr, p->get(name.c_str(), 1000, 1010));  // at the end: nothing
    EXPECT_THROW(p->get("no-such-contig", 0, 10), std::runtime_error);
    // 1-based entry point of the codec.
    char* c = cramref_get(p, name.c_str(), 1, 10);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(0, memcmp(c, expect, 10));
    cramref_release(p, c);
    EXPECT_THROW(cramref_get(nullptr, name.c_str(), 1, 10), std::runtime_error);
    CramRef::remove(&fa);
    CramRef::remove(&fa);  // nothing left: no effect
}

}  // namespace
