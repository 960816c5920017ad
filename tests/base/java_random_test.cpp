// JavaUtil::Random against java.util.Random itself: a small Java program (compiled here with javac)
// prints a mixed sequence of draws of every kind for several seeds, and ours must give the same
// bits, normal draws included (those depend on StrictMath.log, which strictLog reproduces).
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/java_random.h"
#include "support/test_files.h"

namespace {

// Passed to the Java program as its first argument, so both sides draw equally often per seed. It
// is a multiple of 5, which gives each kind of draw 20000 turns.
constexpr int kDraws = 100000;

// The subclass R is there because next(int) is protected in java.util.Random. The order of the
// cases, and one line per draw, must stay in step with ours(): a change on one side only shifts
// the streams apart.
const char* kJava = R"(import java.util.Random;
public class Draws {
    static class R extends Random {
        R(long s) { super(s); }
        int bits(int b) { return next(b); }
    }
    public static void main(String[] a) {
        int n = Integer.parseInt(a[0]);
        StringBuilder out = new StringBuilder();
        for (int k = 1; k < a.length; ++k) {
            R r = new R(Long.parseLong(a[k]));
            for (int i = 0; i < n; ++i) {
                switch (i % 5) {
                    case 0: out.append(Integer.toHexString(r.bits(1 + i % 32))); break;
                    case 1: out.append(Long.toHexString(r.nextLong())); break;
                    case 2: out.append(r.nextBoolean() ? "1" : "0"); break;
                    case 3: out.append(Long.toHexString(Double.doubleToRawLongBits(r.nextDouble()))); break;
                    default: out.append(Long.toHexString(Double.doubleToRawLongBits(r.nextGaussian())));
                }
                out.append('\n');
            }
        }
        System.out.print(out);
    }
}
)";

// Compares doubles by their bits, as doubleToRawLongBits does on the Java side, so a difference in
// the last bit or between 0.0 and -0.0 shows.
uint64_t bitsOf(double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    return u;
}

// The counterpart of the Java loop. Normals come at i = 4, 9, 14 and so on, so the spare value
// kept from one normal must survive the four other draws before the next one uses it.
std::string ours(int64_t seed) {
    JavaUtil::Random r(seed);
    std::string out;
    char buf[40];
    for (int i = 0; i < kDraws; ++i) {
        switch (i % 5) {
            // Widths run through 1 to 32, as 5 and 32 share no factor: i = 5 asks for 6 bits, i =
            // 95 for all 32. The cast prints a negative result as toHexString does.
            case 0: std::snprintf(buf, sizeof buf, "%x\n", (uint32_t)r.nextBits(1 + i % 32)); break;
            case 1: std::snprintf(buf, sizeof buf, "%" PRIx64 "\n", (uint64_t)r.nextInt64()); break;
            case 2: std::snprintf(buf, sizeof buf, "%d\n", r.nextBool() ? 1 : 0); break;
            case 3: std::snprintf(buf, sizeof buf, "%" PRIx64 "\n", bitsOf(r.nextUniform())); break;
            default: std::snprintf(buf, sizeof buf, "%" PRIx64 "\n", bitsOf(r.nextNormal()));
        }
        out += buf;
    }
    return out;
}

TEST(JavaRandom, EqualsJavaUtilRandomForEveryKindOfDraw) {
    ASSERT_TRUE(testsupport::haveTool("javac")) << "missing tool: javac (openjdk-17-jdk-headless)";
    ASSERT_TRUE(testsupport::haveTool("java")) << "missing tool: java";
    testsupport::TempDir dir("javarandom");
    testsupport::writeFile(dir / "Draws.java", kJava);
    int st = 0;
    const std::string log = testsupport::run("javac -d " + dir.path() + " " + (dir / "Draws.java") + " 2>&1", &st);
    ASSERT_EQ(0, st) << log;
    // -1 and 4294967295 agree in their low 32 bits, so a seed cut to 32 bits would show. INT64_MIN
    // has zeros in its low 48 bits, the part java.util.Random keeps, and so gives the stream of
    // seed 0.
    const std::vector<int64_t> seeds = {0, 1, 51, -1, 4294967295LL, INT64_MIN};
    std::string args;
    for (int64_t s : seeds) {
        args += ' ';
        args += std::to_string(s);
    }
    const std::string java =
        testsupport::run("java -cp " + dir.path() + " Draws " + std::to_string(kDraws) + args, &st);
    ASSERT_EQ(0, st);
    const auto lines = testsupport::splitLines(java);
    ASSERT_EQ(seeds.size() * kDraws, lines.size());
    for (size_t k = 0; k < seeds.size(); ++k) {
        const auto mine = testsupport::splitLines(ours(seeds[k]));
        for (int i = 0; i < kDraws; ++i)
            ASSERT_EQ(lines[k * kDraws + (size_t)i], mine[(size_t)i]) << "seed " << seeds[k] << " draw " << i;
    }
}

TEST(JavaRandom, SeedingAndSpareNormal) {
    // Seeding XORs the seed with the multiplier, so seed 0 leaves the multiplier itself as the
    // state.
    EXPECT_EQ(0x5DEECE66DULL, JavaUtil::Random(0).rawState());
    // -1 and 4294967295 differ in the upper 16 bits of the state only.
    EXPECT_EQ(0xFFFF00000000ULL, JavaUtil::Random(-1).rawState() ^ JavaUtil::Random(4294967295LL).rawState());
    JavaUtil::Random a(7), b(7);
    a.nextNormal();
    const uint64_t after = a.rawState();
    a.nextNormal();
    EXPECT_EQ(after, a.rawState()) << "the second normal comes from the same polar step";
    // Leaves a spare normal pending in b, so that the reseeding has something to drop.
    b.nextNormal();
    b.reseed(7);
    EXPECT_EQ(JavaUtil::Random(7).rawState(), b.rawState());
    EXPECT_EQ(bitsOf(JavaUtil::Random(7).nextNormal()), bitsOf(b.nextNormal())) << "reseeding drops the spare";
    JavaUtil::Random c(9), d(9);
    // One uniform draw joins two outputs of the generator, so skip counts single steps, not draws.
    c.skip(2);
    d.nextUniform();
    EXPECT_EQ(d.rawState(), c.rawState()) << "skip(2) moves on as one uniform draw does";
}

TEST(JavaRandom, JumpEqualsThatManySteps) {
    for (int64_t seed : {0LL, 51LL, -1LL}) {
        // Covers no step at all, single powers of two (32, 32768), a run of twelve one bits (4095)
        // and a mixed number.
        for (uint64_t steps : {0ULL, 1ULL, 2ULL, 3ULL, 4ULL, 32ULL, 4095ULL, 32768ULL, 100003ULL}) {
            JavaUtil::Random a(seed), b(seed);
            a.skip((int)steps);
            b.setRawState(JavaUtil::Random::jump(steps).apply(b.rawState()));
            EXPECT_EQ(a.rawState(), b.rawState()) << "seed " << seed << ", " << steps << " steps";
            // Equal states must also give equal draws after setRawState.
            EXPECT_EQ(bitsOf(a.nextUniform()), bitsOf(b.nextUniform()));
        }
    }
}

// strictLog against the C library away from the last bit, and its special values.
TEST(JavaRandom, StrictLogSpecialValues) {
    EXPECT_EQ(0.0, JavaUtil::strictLog(1.0));
    EXPECT_TRUE(std::isinf(JavaUtil::strictLog(0.0)));
    EXPECT_TRUE(std::isnan(JavaUtil::strictLog(-1.0)));
    // 4.9e-324 is the smallest subnormal. The bound is relative: for x = 10 it allows about
    // 2.3e-15, some five units in the last place.
    for (double x : {1e-300, 4.9e-324, 0.1, 0.5, 0.999999, 2.0, 10.0, 1e300})
        EXPECT_NEAR(std::log(x), JavaUtil::strictLog(x), std::fabs(std::log(x)) * 1e-15 + 1e-300) << x;
}

}  // namespace
