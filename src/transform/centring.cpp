#include "transform/centring.hpp"

#include <cmath>

namespace zolvi {

namespace {

// The reflector I − (2/m)·u·u′ that maps c onto the first axis; absent for a numerically zero c.
struct Reflector {
    Eigen::VectorXd u;
    double two_over_m = 0.0;
};

std::optional<Reflector> reflector_of(const Eigen::Ref<const Eigen::VectorXd>& c) {
    const Eigen::Index p = c.size();
    double ss = 0.0;
    for (Eigen::Index i = 0; i < p; ++i) ss += c(i) * c(i);
    const double r = std::sqrt(ss);
    // A NaN norm takes the reflector branch and spreads the NaN into Z.
    if (r < 0x1p-52) return std::nullopt;
    Reflector h{c, 0.0};
    // Adding the sign of c_0 avoids cancellation; −0.0 counts as non-negative.
    h.u(0) = c(0) < 0.0 ? c(0) - r : c(0) + r;
    double m = 0.0;
    for (Eigen::Index i = 0; i < p; ++i) m += h.u(i) * h.u(i);
    h.two_over_m = 2.0 / m;
    return h;
}

}  // namespace

Eigen::MatrixXd householder_null_space(const Eigen::Ref<const Eigen::VectorXd>& c) {
    const Eigen::Index p = c.size();
    if (p == 0) return Eigen::MatrixXd(0, 0);
    Eigen::MatrixXd z(p, p - 1);
    if (const std::optional<Reflector> h = reflector_of(c)) {
        for (Eigen::Index j = 0; j < p - 1; ++j) {
            for (Eigen::Index i = 0; i < p; ++i) {
                z(i, j) = (i == j + 1 ? 1.0 : 0.0) - (h->two_over_m * h->u(i)) * h->u(j + 1);
            }
        }
    } else {
        z.setZero();
        for (Eigen::Index i = 0; i < p - 1; ++i) z(i, i) = 1.0;
    }
    return z;
}

Eigen::MatrixXd times_householder_null_space(const Eigen::Ref<const Eigen::MatrixXd>& t,
                                             const Eigen::Ref<const Eigen::VectorXd>& c) {
    const Eigen::Index p = c.size();
    Eigen::MatrixXd out(t.rows(), p > 0 ? p - 1 : 0);
    times_householder_null_space_into(t, c, out);
    return out;
}

void times_householder_null_space_into(const Eigen::Ref<const Eigen::MatrixXd>& t,
                                       const Eigen::Ref<const Eigen::VectorXd>& c, Eigen::Ref<Eigen::MatrixXd> out) {
    const Eigen::Index p = c.size();
    if (p == 0) return;
    const std::optional<Reflector> h = reflector_of(c);
    if (!h) {
        out = t.leftCols(p - 1);
        return;
    }
    // T·Z = T without its first column, less the rank-one part (2/m)·(T·u)·u[1:]′; a pass down
    // the columns, with no call into the BLAS for what is a read of T.
    Eigen::VectorXd tu = Eigen::VectorXd::Zero(t.rows());
    for (Eigen::Index j = 0; j < p; ++j) tu += h->u(j) * t.col(j);
    tu *= h->two_over_m;
    for (Eigen::Index j = 1; j < p; ++j) out.col(j - 1) = t.col(j) - h->u(j) * tu;
}

std::pair<CrBasis, Eigen::MatrixXd> sum_to_zero_centring(CrBasis basis, const Eigen::Ref<const Eigen::MatrixXd>& b) {
    // Column sums in row order.
    Eigen::VectorXd sums(b.cols());
    for (Eigen::Index j = 0; j < b.cols(); ++j) {
        double s = 0.0;
        for (Eigen::Index r = 0; r < b.rows(); ++r) s += b(r, j);
        sums(j) = s;
    }
    Eigen::MatrixXd z = householder_null_space(sums);
    return {std::move(basis), std::move(z)};
}

std::pair<CrBasis, Eigen::MatrixXd> centring_transform(CrBasis basis, const Eigen::Ref<const Eigen::MatrixXd>& b,
                                                       std::optional<double> constraint_point) {
    if (!constraint_point) return sum_to_zero_centring(std::move(basis), b);
    const Eigen::VectorXd at = Eigen::VectorXd::Constant(1, *constraint_point);
    const Eigen::VectorXd row = cr_basis_matrix(basis, at).row(0).transpose();
    Eigen::MatrixXd z = householder_null_space(row);
    return {std::move(basis), std::move(z)};
}

}  // namespace zolvi
