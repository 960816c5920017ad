#include "algo/recal/lapack_calls.h"

#include "base/lapack_library.h"

// The _work forms: no NaN scan of the input (a NaN covariance reaches the factorisation as it is)
// and no transposition (the buffer is handed over in column-major order, as documented).
namespace lapack {

int potrf(int n, double* a) {
    if (n == 0) return 0;
    return lapackLibrary().dpotrfWork(LAPACK_COL_MAJOR, 'L', n, a, n);
}

int potri(int n, double* a) {
    if (n == 0) return 0;
    return lapackLibrary().dpotriWork(LAPACK_COL_MAJOR, 'L', n, a, n);
}

int getrf(int n, double* a, int* pivots) {
    if (n == 0) return 0;
    return lapackLibrary().dgetrfWork(LAPACK_COL_MAJOR, n, n, a, n, pivots);
}

}  // namespace lapack
