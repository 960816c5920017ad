// LAPACK lives in a module loaded on first use: the driver must not load LAPACK, BLAS and the
// Fortran run-time at start, and each entry of the module's table must be the routine it names.
#include "base/lapack_library.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/test_files.h"

TEST(LapackLibrary, TheDriverStartsWithoutLapackAndItsLibraries) {
    int status = 0;
    const std::string libs = testsupport::run(std::string("ldd ") + MORVATEL_DRIVER + " 2>&1", &status);
    ASSERT_EQ(status, 0) << libs;
    ASSERT_NE(libs.find("libc.so"), std::string::npos) << libs;
    for (const char* lib : {"liblapack", "libblas", "libgfortran", "libquadmath"})
        EXPECT_EQ(libs.find(lib), std::string::npos) << lib << " is linked into the driver:\n" << libs;
}

// Column-major A = [[4, 2], [2, 3]]: Cholesky factor L = [[2, 0], [1, sqrt(2)]], inverse
// [[3/8, -1/4], [-1/4, 1/2]]; the LU of [[0, 1], [2, 3]] swaps the rows; the singular values of
// diag(3, -2) are 3 and 2. A table with two entries swapped, or one routine in the wrong place,
// gives other numbers.
TEST(LapackLibrary, EachEntryIsTheRoutineItNames) {
    const LapackLibrary& lib = lapackLibrary();

    std::vector<double> a = {4, 2, 2, 3};
    ASSERT_EQ(lib.dpotrfWork(LAPACK_COL_MAJOR, 'L', 2, a.data(), 2), 0);
    EXPECT_DOUBLE_EQ(a[0], 2.0);
    EXPECT_DOUBLE_EQ(a[1], 1.0);
    EXPECT_DOUBLE_EQ(a[3], std::sqrt(2.0));
    ASSERT_EQ(lib.dpotriWork(LAPACK_COL_MAJOR, 'L', 2, a.data(), 2), 0);
    EXPECT_NEAR(a[0], 0.375, 1e-15);
    EXPECT_NEAR(a[1], -0.25, 1e-15);
    EXPECT_NEAR(a[3], 0.5, 1e-15);

    std::vector<double> lu = {0, 2, 1, 3};
    lapack_int pivots[2] = {0, 0};
    ASSERT_EQ(lib.dgetrfWork(LAPACK_COL_MAJOR, 2, 2, lu.data(), 2, pivots), 0);
    EXPECT_EQ(pivots[0], 2);  // one-based: the second row went first
    EXPECT_DOUBLE_EQ(lu[0], 2.0);
    EXPECT_DOUBLE_EQ(lu[1], 0.0);

    std::vector<double> d = {3, 0, 0, -2}, s(2), work(64);
    ASSERT_EQ(lib.dgesvdWork(LAPACK_COL_MAJOR, 'N', 'N', 2, 2, d.data(), 2, s.data(), nullptr, 1, nullptr, 1,
                             work.data(), (lapack_int)work.size()),
              0);
    EXPECT_DOUBLE_EQ(s[0], 3.0);
    EXPECT_DOUBLE_EQ(s[1], 2.0);
}
