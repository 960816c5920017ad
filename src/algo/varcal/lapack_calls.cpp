#include "algo/varcal/lapack_calls.h"

#include <lapacke.h>

// The _work forms: no NaN scan of the input (a NaN covariance reaches the factorisation as it is)
// and no transposition (the buffer is handed over in column-major order, as documented).
namespace lapack {

int potrf(int n, double* a) {
    if (n == 0) return 0;
    return LAPACKE_dpotrf_work(LAPACK_COL_MAJOR, 'L', n, a, n);
}

int potri(int n, double* a) {
    if (n == 0) return 0;
    return LAPACKE_dpotri_work(LAPACK_COL_MAJOR, 'L', n, a, n);
}

int getrf(int n, double* a, int* pivots) {
    if (n == 0) return 0;
    return LAPACKE_dgetrf_work(LAPACK_COL_MAJOR, n, n, a, n, pivots);
}

}  // namespace lapack
