/*
 * Returns a matrix with the input's eigenvectors but floored absolute eigenvalues: the input is
 * averaged with its transpose, decomposed, floored and multiplied back together. Empty and 1 × 1
 * inputs return before any decomposition.
 */
#include "outer/hessian_floor.hpp"

#include <cmath>

#include "linalg/lapack.hpp"
#include "linalg/linalg.hpp"

namespace zolvi {

Eigen::MatrixXd floor_hessian_eigenvalues(const Eigen::Ref<const Eigen::MatrixXd>& a, double floor) {
    const Eigen::Index n = a.rows();
    if (n == 0) return Eigen::MatrixXd(a);
    if (n == 1) return Eigen::MatrixXd::Constant(1, 1, std::fmax(std::fabs(a(0, 0)), floor));

    Eigen::MatrixXd s = a;
    for (Eigen::Index j = 0; j < n; ++j) {
        for (Eigen::Index i = j + 1; i < n; ++i) {
            const double m = (a(i, j) + a(j, i)) / 2.0;
            s(i, j) = m;
            s(j, i) = m;
        }
    }

    lapack::SymEigen eig;
    int info = 0;
    if (!symmetric_eigen(s, eig, info)) {
        for (Eigen::Index i = 0; i < n; ++i) s(i, i) = std::fmax(std::fabs(s(i, i)), floor);
        return s;
    }

    Eigen::VectorXd mu = eig.values.cwiseAbs();
    double largest = 0.0;
    for (Eigen::Index k = 0; k < n; ++k) largest = std::fmax(largest, mu(k));
    // The larger of the two floors applies. With floor = 1e-8 the relative part takes over once
    // the largest |eigenvalue| passes about 907; below that, eigenvalues 4, −2 and 1e-12 become 4,
    // 2 and 1e-8.
    const double f = std::fmax(floor, kRelativeEigenFloor * largest);
    for (Eigen::Index k = 0; k < n; ++k) mu(k) = std::fmax(mu(k), f);

    Eigen::MatrixXd r = Eigen::MatrixXd::Zero(n, n);
    // Each entry is summed once and mirrored, so the result is exactly symmetric.
    for (Eigen::Index j = 0; j < n; ++j) {
        for (Eigen::Index i = j; i < n; ++i) {
            double sum = 0.0;
            for (Eigen::Index k = 0; k < n; ++k) sum += mu(k) * eig.vectors(i, k) * eig.vectors(j, k);
            r(i, j) = sum;
            r(j, i) = sum;
        }
    }
    return r;
}

}  // namespace zolvi
