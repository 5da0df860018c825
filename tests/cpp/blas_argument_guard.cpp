// OpenBLAS reports an argument it refuses through xerbla_, which prints a line and returns
// without computing anything. This definition takes the library's place in the test binary, so a
// call with an illegal dimension (an empty leading dimension, say) fails the test that made it.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <string>

// The signature Eigen's BLAS header declares (EIGEN_USE_BLAS).
extern "C" int xerbla_(const char* name, int* info, int name_len) {
    std::string routine(name, static_cast<std::size_t>(name_len > 0 ? name_len : 0));
    while (!routine.empty() && (routine.back() == ' ' || routine.back() == '\0')) routine.pop_back();
    ADD_FAILURE() << "BLAS/LAPACK routine " << routine << " refused its argument " << *info;
    return 0;
}
