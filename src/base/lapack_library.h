// LAPACK (through LAPACKE), reached through the module morvatel_lapack.so that is loaded the first
// time a factorisation runs. Linking LAPACK into the driver mapped it with the reference BLAS,
// libgfortran and libquadmath in every run and paid their relocations at every start; only the runs
// that fit mixture models or decompose a copy-number panel load them now.
//
// The module hands out one table of the routines the code calls, with LAPACKE's own signatures; the
// module assigns LAPACKE's functions to these members, so a signature that differs fails to compile
// there. The _work forms: no NaN scan of the input and no transposition.
#pragma once

#include <lapacke.h>

struct LapackLibrary {
    lapack_int (*dpotrfWork)(int layout, char uplo, lapack_int n, double* a, lapack_int lda);
    lapack_int (*dpotriWork)(int layout, char uplo, lapack_int n, double* a, lapack_int lda);
    lapack_int (*dgetrfWork)(int layout, lapack_int m, lapack_int n, double* a, lapack_int lda, lapack_int* pivots);
    lapack_int (*dgesvdWork)(int layout, char jobu, char jobvt, lapack_int m, lapack_int n, double* a, lapack_int lda,
                             double* s, double* u, lapack_int ldu, double* vt, lapack_int ldvt, double* work,
                             lapack_int lwork);
};

// The table of the module, loaded the first time; std::runtime_error naming the module when it is
// missing or cannot be loaded.
const LapackLibrary& lapackLibrary();
