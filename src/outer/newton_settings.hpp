// What a fit entry hands to a damped-Newton driver whose context it builds itself.
#pragma once

#include <cstdint>

namespace zolvi {

struct NewtonSettings {
    std::uint64_t max_iter = 200;
    double grad_tol = 1e-7;
    double reml_tol = 1e-7;
    double min_step = 0.001;   // smallest line-search step factor
    double eig_floor = 1e-8;   // Hessian eigenvalue floor; its root floors the diagonal scaling
    double max_step = 5.0;     // not read where per-component caps apply
};

}  // namespace zolvi
