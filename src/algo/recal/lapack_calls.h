#pragma once
// The three LAPACK routines of the mixture code, on a square row-major buffer of order n handed
// over as it is (column-major, uplo 'L'): for a symmetric matrix LAPACK's lower triangle is the
// row-major upper one. The results are LAPACK's info values.
namespace lapack {
int potrf(int n, double* a);
int potri(int n, double* a);
int getrf(int n, double* a, int* pivots);
}  // namespace lapack
