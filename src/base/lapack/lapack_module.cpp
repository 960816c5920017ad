/*
 * Hands out LAPACKE's work routines through one static table, filled in member order.
 */
#include "base/lapack/lapack_module.h"

extern "C" const LapackLibrary* morvatelLapackLibrary() {
    static const LapackLibrary library = {
        LAPACKE_dpotrf_work,
        LAPACKE_dpotri_work,
        LAPACKE_dgetrf_work,
        LAPACKE_dgesvd_work,
    };
    return &library;
}
