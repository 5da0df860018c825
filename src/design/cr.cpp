#include "design/cr.hpp"

#include <cmath>
#include <string>

#include "basis/cr.hpp"
#include "common/format.hpp"
#include "inner/linalg/lapack.hpp"
#include "transform/centring.hpp"

namespace zolvi {

namespace {

// Largest absolute row sum; a NaN row sum never replaces the running maximum.
double inf_norm(const Eigen::MatrixXd& m) {
    Eigen::VectorXd sums = Eigen::VectorXd::Zero(m.rows());
    for (Eigen::Index j = 0; j < m.cols(); ++j) sums += m.col(j).cwiseAbs();
    double best = 0.0;
    for (Eigen::Index r = 0; r < sums.size(); ++r) best = std::fmax(best, sums(r));
    return best;
}

// What the cr and cr_stable terms share: knots, the basis at the data, the centring and the
// scaled centred penalty Z′(fS)Z.
struct CentredCr {
    CrBasis basis;
    Eigen::MatrixXd b;
    Eigen::MatrixXd z;
    Eigen::MatrixXd penalty;
};

Result<CentredCr> centred_cr(const Eigen::Ref<const Eigen::MatrixXd>& x, std::uint64_t col, std::uint64_t k,
                             std::optional<double> constraint_point) {
    if (col >= static_cast<std::uint64_t>(x.cols())) {
        throw ProgrammingError("cr term: column " + std::to_string(col) + " outside x with " +
                               std::to_string(x.cols()) + " columns");
    }
    const auto column = x.col(static_cast<Eigen::Index>(col));
    ZOLVI_TRY(CrBasis basis, place_cr_knots(column, k));
    Eigen::MatrixXd b = cr_basis_matrix(basis, column);
    Eigen::MatrixXd s = std::move(cr_penalty_matrix(basis).front());

    // Scale the penalty to the basis so that smoothing parameters mean the same on any data scale.
    const double s_norm = inf_norm(s);
    if (s.rows() >= 1 && s_norm > 0.0) {
        const double b_norm = inf_norm(b);
        s *= (b_norm * b_norm) / s_norm;
    }

    auto [kept, z] = centring_transform(std::move(basis), b, constraint_point);
    Eigen::MatrixXd penalty = (z.transpose() * s) * z;
    return CentredCr{std::move(kept), std::move(b), std::move(z), std::move(penalty)};
}

}  // namespace

Result<StableReparam> StableReparam::create(const Eigen::MatrixXd& inner_penalty, Eigen::Index m) {
    if (inner_penalty.rows() != m || inner_penalty.cols() != m) {
        return ZolviError::invalid_parameter(format("StableReparam: inner_penalty must be ({}, {}); got ({}, {})", m, m,
                                                    inner_penalty.rows(), inner_penalty.cols()));
    }
    lapack::SymEigen eig;
    int info = 0;
    if (!lapack::syev(inner_penalty, eig, info)) {
        return ZolviError::linalg("eigh failed in StableReparam: " + lapack::failure_text(info));
    }
    // Largest eigenvalue first, the penalty's null space last.
    return StableReparam{eig.vectors.rowwise().reverse()};
}

Result<CrTerm> build_cr_term(const Eigen::Ref<const Eigen::MatrixXd>& x, std::uint64_t col, std::uint64_t k,
                             std::optional<double> constraint_point) {
    ZOLVI_TRY(CentredCr t, centred_cr(x, col, k, constraint_point));
    Eigen::MatrixXd block = t.b * t.z;
    return CrTerm{t.basis.knots(), std::move(t.z), std::move(block), std::move(t.penalty)};
}

Result<CrStableTerm> build_cr_stable_term(const Eigen::Ref<const Eigen::MatrixXd>& x, std::uint64_t col,
                                          std::uint64_t k, std::optional<double> constraint_point) {
    ZOLVI_TRY(CentredCr t, centred_cr(x, col, k, constraint_point));
    ZOLVI_TRY(StableReparam rep, StableReparam::create(t.penalty, t.z.cols()));
    Eigen::MatrixXd block = (t.b * t.z) * rep.v;
    Eigen::MatrixXd penalty = (rep.v.transpose() * t.penalty) * rep.v;
    return CrStableTerm{t.basis.knots(), std::move(t.z), std::move(rep.v), std::move(block), std::move(penalty)};
}

}  // namespace zolvi
