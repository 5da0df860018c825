#include "gamlss/shash/third_derivatives.hpp"

#include <cmath>

#include "gamlss/shash/likelihood.hpp"

namespace zolvi {

namespace {

struct Triple {
    int a, b, c;
};

constexpr std::array<Triple, 20> kTriples = [] {
    std::array<Triple, 20> t{};
    int q = 0;
    for (int a = 0; a < 4; ++a)
        for (int b = a; b < 4; ++b)
            for (int c = b; c < 4; ++c) t[q++] = {a, b, c};
    return t;
}();

constexpr std::array<std::array<std::array<int, 4>, 4>, 4> kTripleIndex = [] {
    std::array<std::array<std::array<int, 4>, 4>, 4> idx{};
    for (int q = 0; q < 20; ++q) {
        const auto [a, b, c] = kTriples[q];
        const int p[3] = {a, b, c};
        const int perms[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
        for (const auto& s : perms) idx[p[s[0]]][p[s[1]]][p[s[2]]] = q;
    }
    return idx;
}();

constexpr int pair(int a, int b) { return shash_pair_index(a, b); }
constexpr int triple(int a, int b, int c) { return kTripleIndex[a][b][c]; }

// A scalar with its derivatives in the four linear predictors up to third order.
struct Jet {
    double v = 0.0;
    std::array<double, 4> d{};
    std::array<double, 10> h{};
    std::array<double, 20> t{};
};

Jet variable(int k, double value) {
    Jet j;
    j.v = value;
    j.d[k] = 1.0;
    return j;
}

Jet operator+(Jet x, const Jet& y) {
    x.v += y.v;
    for (int i = 0; i < 4; ++i) x.d[i] += y.d[i];
    for (int i = 0; i < 10; ++i) x.h[i] += y.h[i];
    for (int i = 0; i < 20; ++i) x.t[i] += y.t[i];
    return x;
}

Jet operator-(const Jet& x) {
    Jet r;
    r.v = -x.v;
    for (int i = 0; i < 4; ++i) r.d[i] = -x.d[i];
    for (int i = 0; i < 10; ++i) r.h[i] = -x.h[i];
    for (int i = 0; i < 20; ++i) r.t[i] = -x.t[i];
    return r;
}

Jet operator-(const Jet& x, const Jet& y) { return x + (-y); }

Jet operator*(const Jet& x, const Jet& y) {
    Jet r;
    r.v = x.v * y.v;
    for (int a = 0; a < 4; ++a) r.d[a] = x.d[a] * y.v + x.v * y.d[a];
    for (int a = 0; a < 4; ++a)
        for (int b = a; b < 4; ++b)
            r.h[pair(a, b)] = x.h[pair(a, b)] * y.v + x.d[a] * y.d[b] + x.d[b] * y.d[a] + x.v * y.h[pair(a, b)];
    for (int q = 0; q < 20; ++q) {
        const auto [a, b, c] = kTriples[q];
        r.t[q] = x.t[q] * y.v + x.h[pair(a, b)] * y.d[c] + x.h[pair(a, c)] * y.d[b] + x.h[pair(b, c)] * y.d[a] +
                 x.d[a] * y.h[pair(b, c)] + x.d[b] * y.h[pair(a, c)] + x.d[c] * y.h[pair(a, b)] + x.v * y.t[q];
    }
    return r;
}

// f(x) from f and its first three derivatives at x.v (Faà di Bruno to third order).
Jet compose(const Jet& x, double f0, double f1, double f2, double f3) {
    Jet r;
    r.v = f0;
    for (int a = 0; a < 4; ++a) r.d[a] = f1 * x.d[a];
    for (int a = 0; a < 4; ++a)
        for (int b = a; b < 4; ++b) r.h[pair(a, b)] = f2 * x.d[a] * x.d[b] + f1 * x.h[pair(a, b)];
    for (int q = 0; q < 20; ++q) {
        const auto [a, b, c] = kTriples[q];
        r.t[q] = f3 * x.d[a] * x.d[b] * x.d[c] +
                 f2 * (x.h[pair(a, b)] * x.d[c] + x.h[pair(a, c)] * x.d[b] + x.h[pair(b, c)] * x.d[a]) +
                 f1 * x.t[q];
    }
    return r;
}

Jet exp_of(const Jet& x) {
    const double e = std::exp(x.v);
    return compose(x, e, e, e, e);
}

}  // namespace

int shash_triple_index(int a, int b, int c) { return triple(a, b, c); }

ShashObsJet shash_obs_jet(double y, const std::array<double, 4>& eta, double b) {
    // ln σ = ln(b + e^η_tau) and its derivatives in η_tau.
    const double e = std::exp(eta[1]);
    const double sb = b + e;
    const Jet ln_sigma = compose(variable(1, eta[1]), std::log(sb), e / sb, b * e / (sb * sb),
                                 b * e * (b - e) / (sb * sb * sb));
    const Jet phi = variable(3, eta[3]);
    const Jet delta = exp_of(phi);
    Jet resid = variable(0, eta[0]);
    resid = -resid;
    resid.v = y - eta[0];
    const Jet z = resid * exp_of(-(ln_sigma + phi));

    const double zv = z.v, z2 = zv * zv, r2 = 1.0 + z2, r = std::sqrt(r2);
    const Jet asinh_z = compose(z, std::asinh(zv), 1.0 / r, -zv / (r * r2), (2.0 * z2 - 1.0) / (r * r2 * r2));
    const Jet w = delta * asinh_z - variable(2, eta[2]);

    // f(w) = ln cosh w − ½ sinh² w.
    const double wv = w.v, sw = std::sinh(wv), cw = std::cosh(wv), th = std::tanh(wv);
    const double f1 = th - 0.5 * std::sinh(2.0 * wv);
    const double f2 = 1.0 / (cw * cw) - std::cosh(2.0 * wv);
    const double f3 = -2.0 * th / (cw * cw) - 2.0 * std::sinh(2.0 * wv);
    const Jet fw = compose(w, std::log(cw) - 0.5 * sw * sw, f1, f2, f3);
    // q(z) = −½ ln(1 + z²).
    const Jet qz = compose(z, -0.5 * std::log1p(z2), -zv / r2, (z2 - 1.0) / (r2 * r2),
                           (6.0 * zv - 2.0 * z2 * zv) / (r2 * r2 * r2));

    Jet ll = fw + qz - ln_sigma;
    ll.v -= 0.9189385332046727;

    ShashObsJet out;
    out.loglik = ll.v;
    out.grad = ll.d;
    out.hess = ll.h;
    out.third = ll.t;
    return out;
}

}  // namespace zolvi
