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

using Quad = std::array<int, 4>;

constexpr std::array<Quad, 35> kQuads = [] {
    std::array<Quad, 35> t{};
    int q = 0;
    for (int a = 0; a < 4; ++a)
        for (int b = a; b < 4; ++b)
            for (int c = b; c < 4; ++c)
                for (int d = c; d < 4; ++d) t[q++] = {a, b, c, d};
    return t;
}();

// Sorted quadruple → packed index, through a base-4 code of the sorted indices.
constexpr std::array<int, 256> kQuadIndex = [] {
    std::array<int, 256> idx{};
    for (int q = 0; q < 35; ++q) {
        const Quad& p = kQuads[q];
        idx[((p[0] * 4 + p[1]) * 4 + p[2]) * 4 + p[3]] = q;
    }
    return idx;
}();

// The six ways of splitting four positions into a pair and the other pair.
constexpr int kSplits[6][4] = {{0, 1, 2, 3}, {0, 2, 1, 3}, {0, 3, 1, 2}, {1, 2, 0, 3}, {1, 3, 0, 2}, {2, 3, 0, 1}};

// Per quadruple: the triple left when position i is dropped, and the pairs of each split.
struct QuadParts {
    std::array<int, 4> without{};
    std::array<std::array<int, 2>, 6> pairs{};
};

constexpr std::array<QuadParts, 35> kQuadParts = [] {
    std::array<QuadParts, 35> parts{};
    for (int q = 0; q < 35; ++q) {
        const Quad& p = kQuads[q];
        for (int i = 0; i < 4; ++i) {
            int rest[3], k = 0;
            for (int j = 0; j < 4; ++j)
                if (j != i) rest[k++] = p[j];
            parts[q].without[i] = kTripleIndex[rest[0]][rest[1]][rest[2]];
        }
        for (int s = 0; s < 6; ++s) {
            parts[q].pairs[s] = {pair(p[kSplits[s][0]], p[kSplits[s][1]]), pair(p[kSplits[s][2]], p[kSplits[s][3]])};
        }
    }
    return parts;
}();

// The packed entries of each order whose indices all lie in a set of variables (a bit mask): the
// only ones that can be non-zero in a jet that depends on those variables alone.
template <std::size_t N>
struct EntryList {
    std::array<int, N> at{};
    int size = 0;
};

struct MaskEntries {
    EntryList<10> pairs;
    EntryList<20> triples;
    EntryList<35> quads;
};

constexpr bool within(unsigned mask, int a) { return (mask >> a) & 1u; }

constexpr std::array<MaskEntries, 16> kMaskEntries = [] {
    std::array<MaskEntries, 16> lists{};
    for (unsigned mask = 0; mask < 16; ++mask) {
        MaskEntries& e = lists[mask];
        for (int a = 0; a < 4; ++a)
            for (int b = a; b < 4; ++b)
                if (within(mask, a) && within(mask, b)) e.pairs.at[e.pairs.size++] = pair(a, b);
        for (int q = 0; q < 20; ++q) {
            const auto [a, b, c] = kTriples[q];
            if (within(mask, a) && within(mask, b) && within(mask, c)) e.triples.at[e.triples.size++] = q;
        }
        for (int q = 0; q < 35; ++q) {
            const Quad& p = kQuads[q];
            if (within(mask, p[0]) && within(mask, p[1]) && within(mask, p[2]) && within(mask, p[3]))
                e.quads.at[e.quads.size++] = q;
        }
    }
    return lists;
}();

// A scalar with its derivatives in the four linear predictors up to fourth order. `mask` holds
// the variables it depends on; every entry that involves another one is zero and is skipped.
// Most of the density's intermediate values depend on two or three of the four, and the
// fourth-order arithmetic costs a third of what it would on full jets.
struct Jet {
    unsigned mask = 0;
    double v = 0.0;
    std::array<double, 4> d{};
    std::array<double, 10> h{};
    std::array<double, 20> t{};
    std::array<double, 35> f{};
};

Jet variable(int k, double value) {
    Jet j;
    j.mask = 1u << k;
    j.v = value;
    j.d[k] = 1.0;
    return j;
}

Jet operator+(Jet x, const Jet& y) {
    x.mask |= y.mask;
    x.v += y.v;
    for (int i = 0; i < 4; ++i) x.d[i] += y.d[i];
    for (int i = 0; i < 10; ++i) x.h[i] += y.h[i];
    for (int i = 0; i < 20; ++i) x.t[i] += y.t[i];
    for (int i = 0; i < 35; ++i) x.f[i] += y.f[i];
    return x;
}

Jet operator-(const Jet& x) {
    Jet r;
    r.mask = x.mask;
    r.v = -x.v;
    for (int i = 0; i < 4; ++i) r.d[i] = -x.d[i];
    for (int i = 0; i < 10; ++i) r.h[i] = -x.h[i];
    for (int i = 0; i < 20; ++i) r.t[i] = -x.t[i];
    for (int i = 0; i < 35; ++i) r.f[i] = -x.f[i];
    return r;
}

Jet operator-(const Jet& x, const Jet& y) { return x + (-y); }

// Leibniz: every split of the differentiated positions between the two factors.
Jet operator*(const Jet& x, const Jet& y) {
    Jet r;
    r.mask = x.mask | y.mask;
    const MaskEntries& e = kMaskEntries[r.mask];
    r.v = x.v * y.v;
    for (int a = 0; a < 4; ++a) r.d[a] = x.d[a] * y.v + x.v * y.d[a];
    for (int a = 0; a < 4; ++a)
        for (int b = a; b < 4; ++b)
            r.h[pair(a, b)] = x.h[pair(a, b)] * y.v + x.d[a] * y.d[b] + x.d[b] * y.d[a] + x.v * y.h[pair(a, b)];
    for (int i = 0; i < e.triples.size; ++i) {
        const int q = e.triples.at[i];
        const auto [a, b, c] = kTriples[q];
        r.t[q] = x.t[q] * y.v + x.h[pair(a, b)] * y.d[c] + x.h[pair(a, c)] * y.d[b] + x.h[pair(b, c)] * y.d[a] +
                 x.d[a] * y.h[pair(b, c)] + x.d[b] * y.h[pair(a, c)] + x.d[c] * y.h[pair(a, b)] + x.v * y.t[q];
    }
    for (int i = 0; i < e.quads.size; ++i) {
        const int q = e.quads.at[i];
        const Quad& p = kQuads[q];
        const QuadParts& parts = kQuadParts[q];
        double s = x.f[q] * y.v + x.v * y.f[q];
        for (int k = 0; k < 4; ++k) s += x.t[parts.without[k]] * y.d[p[k]] + x.d[p[k]] * y.t[parts.without[k]];
        for (int k = 0; k < 6; ++k) s += x.h[parts.pairs[k][0]] * y.h[parts.pairs[k][1]];
        r.f[q] = s;
    }
    return r;
}

// f(x) from f and its first four derivatives at x.v (Faà di Bruno: every partition of the
// differentiated positions into blocks, one derivative of x per block).
Jet compose(const Jet& x, double f0, double f1, double f2, double f3, double f4) {
    Jet r;
    r.mask = x.mask;
    const MaskEntries& e = kMaskEntries[r.mask];
    r.v = f0;
    for (int a = 0; a < 4; ++a) r.d[a] = f1 * x.d[a];
    for (int i = 0; i < e.pairs.size; ++i) {
        const int q = e.pairs.at[i];
        const auto [a, b] = kShashPairs[q];
        r.h[q] = f2 * x.d[a] * x.d[b] + f1 * x.h[q];
    }
    for (int i = 0; i < e.triples.size; ++i) {
        const int q = e.triples.at[i];
        const auto [a, b, c] = kTriples[q];
        r.t[q] = f3 * x.d[a] * x.d[b] * x.d[c] +
                 f2 * (x.h[pair(a, b)] * x.d[c] + x.h[pair(a, c)] * x.d[b] + x.h[pair(b, c)] * x.d[a]) +
                 f1 * x.t[q];
    }
    for (int i = 0; i < e.quads.size; ++i) {
        const int q = e.quads.at[i];
        const Quad& p = kQuads[q];
        const QuadParts& parts = kQuadParts[q];
        // Two blocks: a triple and a single (four ways), or two pairs (each split counted once).
        double two = 0.0;
        for (int k = 0; k < 4; ++k) two += x.t[parts.without[k]] * x.d[p[k]];
        for (int k = 0; k < 3; ++k) two += x.h[parts.pairs[k][0]] * x.h[parts.pairs[k][1]];
        // Three blocks: a pair and two singles.
        double three = 0.0;
        for (int k = 0; k < 6; ++k) three += x.h[parts.pairs[k][0]] * x.d[p[kSplits[k][2]]] * x.d[p[kSplits[k][3]]];
        r.f[q] = f4 * x.d[p[0]] * x.d[p[1]] * x.d[p[2]] * x.d[p[3]] + f3 * three + f2 * two + f1 * x.f[q];
    }
    return r;
}

Jet exp_of(const Jet& x) {
    const double e = std::exp(x.v);
    return compose(x, e, e, e, e, e);
}

}  // namespace

int shash_triple_index(int a, int b, int c) { return triple(a, b, c); }

int shash_quad_index(int a, int b, int c, int d) {
    int p[4] = {a, b, c, d};
    // Four entries: an insertion sort is all it takes.
    for (int i = 1; i < 4; ++i)
        for (int j = i; j > 0 && p[j - 1] > p[j]; --j) std::swap(p[j - 1], p[j]);
    return kQuadIndex[((p[0] * 4 + p[1]) * 4 + p[2]) * 4 + p[3]];
}

ShashObsJet shash_obs_jet(double y, const std::array<double, 4>& eta, double b) {
    // ln σ = ln(b + e^η_tau); its derivatives in η_tau are those of ln(1 + e^x) with p = e/(b + e).
    const double e = std::exp(eta[1]);
    const double sb = b + e;
    const double p = e / sb, pq = p * (b / sb);
    const Jet ln_sigma = compose(variable(1, eta[1]), std::log(sb), p, pq, pq * (1.0 - 2.0 * p),
                                 pq * (1.0 - 6.0 * pq));
    const Jet phi = variable(3, eta[3]);
    const Jet delta = exp_of(phi);
    Jet resid = variable(0, eta[0]);
    resid = -resid;
    resid.v = y - eta[0];
    const Jet z = resid * exp_of(-(ln_sigma + phi));

    const double zv = z.v, z2 = zv * zv, r2 = 1.0 + z2, r = std::sqrt(r2);
    const double r5 = r * r2 * r2;
    const Jet asinh_z = compose(z, std::asinh(zv), 1.0 / r, -zv / (r * r2), (2.0 * z2 - 1.0) / r5,
                                zv * (9.0 - 6.0 * z2) / (r5 * r2));
    const Jet w = delta * asinh_z - variable(2, eta[2]);

    // f(w) = ln cosh w − ½ sinh² w.
    const double wv = w.v, sw = std::sinh(wv), cw = std::cosh(wv), th = std::tanh(wv);
    const double sech2 = 1.0 / (cw * cw);
    const double f1 = th - 0.5 * std::sinh(2.0 * wv);
    const double f2 = sech2 - std::cosh(2.0 * wv);
    const double f3 = -2.0 * th * sech2 - 2.0 * std::sinh(2.0 * wv);
    const double f4 = -2.0 * sech2 * (sech2 - 2.0 * th * th) - 4.0 * std::cosh(2.0 * wv);
    const Jet fw = compose(w, std::log(cw) - 0.5 * sw * sw, f1, f2, f3, f4);
    // q(z) = −½ ln(1 + z²).
    const double r4 = r2 * r2;
    const Jet qz = compose(z, -0.5 * std::log1p(z2), -zv / r2, (z2 - 1.0) / r4, (6.0 * zv - 2.0 * z2 * zv) / (r4 * r2),
                           (6.0 - 36.0 * z2 + 6.0 * z2 * z2) / (r4 * r4));

    Jet ll = fw + qz - ln_sigma;
    ll.v -= 0.9189385332046727;

    ShashObsJet out;
    out.loglik = ll.v;
    out.grad = ll.d;
    out.hess = ll.h;
    out.third = ll.t;
    out.fourth = ll.f;
    return out;
}

}  // namespace zolvi
