/*
 * Provides AVX2 and FMA kernels for three jobs: summing the lower triangle of a Gram matrix in
 * tiles, multiplying a panel of rows by a matrix with optional per-row sums, and taking logarithms
 * in place. The vector code is enabled function by function, so callers must consult
 * fma_kernels_available() before the tile and panel kernels; log_in_place makes that check itself.
 * A LowerGramTiles is used in the order start, then set_column for each column and add for each
 * panel of rows, then finish.
 */
#include "linalg/fma_kernels.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZOLVI_FMA_KERNELS 1
#else
// Without the kernels, the row_panel functions and LowerGramTiles::add compile to empty bodies and
// leave their outputs untouched, and fma_kernels_available() returns false so that callers can
// take another path.
#define ZOLVI_FMA_KERNELS 0
#endif

#if ZOLVI_FMA_KERNELS && defined(ZOLVI_HAVE_MVEC)
// glibc's AVX2 logarithm (libmvec), by its vector-ABI name.
extern "C" __m256d _ZGVdN4v_log(__m256d);
#endif

namespace zolvi {

namespace {

// A process-wide switch. Relaxed order is enough because no other data is published through it.
std::atomic<bool> g_allowed{true};

bool cpu_has_avx2_fma() {
#if ZOLVI_FMA_KERNELS
    // Queried once, on first use; initialisation of a local static is thread-safe. Both features
    // are required because the kernels are compiled for both.
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
#else
    return false;
#endif
}

// std::aligned_alloc is given a size that is a multiple of the alignment, so the byte count is
// rounded up: 5 doubles are 40 bytes and become 64. A count of 0 is treated as 1, and the memory
// must be released with std::free.
double* aligned_doubles(std::size_t count) {
    const std::size_t bytes = ((std::max<std::size_t>(count, 1) * sizeof(double) + 31) / 32) * 32;
    void* p = std::aligned_alloc(32, bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<double*>(p);
}

#if ZOLVI_FMA_KERNELS
// One tile over `rows` rows (a multiple of 4): sums[a][b] lanes += p_(i0+a) ∘ p_(j0+b).
template <int A, int B>
__attribute__((target("avx2,fma"), always_inline)) inline void run_tile(const double* p, Eigen::Index ld,
                                                                        Eigen::Index rows, Eigen::Index i0,
                                                                        Eigen::Index j0, double* sums) {
    // Each column pair keeps four running lane sums at offset 4 · (a · 3 + b). The stride stays 3
    // for narrower tiles too, so finish() can read every shape the same way. The aligned loads
    // need p on a 32-byte boundary and ld a multiple of 4.
    __m256d c[A][B];
    for (int a = 0; a < A; ++a)
        for (int b = 0; b < B; ++b) c[a][b] = _mm256_load_pd(sums + 4 * (a * 3 + b));
    for (Eigen::Index r = 0; r < rows; r += 4) {
        __m256d xa[A];
        for (int a = 0; a < A; ++a) xa[a] = _mm256_load_pd(p + (i0 + a) * ld + r);
        for (int b = 0; b < B; ++b) {
            const __m256d xb = _mm256_load_pd(p + (j0 + b) * ld + r);
            for (int a = 0; a < A; ++a) c[a][b] = _mm256_fmadd_pd(xa[a], xb, c[a][b]);
        }
    }
    for (int a = 0; a < A; ++a)
        for (int b = 0; b < B; ++b) _mm256_store_pd(sums + 4 * (a * 3 + b), c[a][b]);
}

__attribute__((target("avx2,fma"))) void run_tiles(const double* p, Eigen::Index ld, Eigen::Index rows,
                                                   const LowerGramTiles::Tile* t, std::size_t count, double* sums) {
    for (std::size_t k = 0; k < count; ++k) {
        // A full tile has 4 × 3 pairs of 4 lanes, which makes 48 doubles; smaller tiles leave part
        // of their slot unused.
        double* s = sums + 48 * k;
        const Eigen::Index i0 = t[k].i0;
        const Eigen::Index j0 = t[k].j0;
        // b is between 1 and 3, so a · 4 + b is different for each shape: 4 × 3 gives 19 and 1 × 3
        // gives 7. Each case calls a kernel whose loop bounds are compile-time constants.
        switch (t[k].a * 4 + t[k].b) {
#define ZOLVI_TILE_CASE(A, B) \
    case A * 4 + B:           \
        run_tile<A, B>(p, ld, rows, i0, j0, s); \
        break;
            ZOLVI_TILE_CASE(4, 3) ZOLVI_TILE_CASE(4, 2) ZOLVI_TILE_CASE(4, 1)
            ZOLVI_TILE_CASE(3, 3) ZOLVI_TILE_CASE(3, 2) ZOLVI_TILE_CASE(3, 1)
            ZOLVI_TILE_CASE(2, 3) ZOLVI_TILE_CASE(2, 2) ZOLVI_TILE_CASE(2, 1)
            ZOLVI_TILE_CASE(1, 3) ZOLVI_TILE_CASE(1, 2) ZOLVI_TILE_CASE(1, 1)
#undef ZOLVI_TILE_CASE
            default:
                break;
        }
    }
}

// out must be 32-byte aligned for the aligned store, while scale and x may sit anywhere. The
// scalar tail does the same single multiplication as a vector lane.
__attribute__((target("avx2"))) void scale_rows(double* out, const double* scale, const double* x, Eigen::Index rows) {
    Eigen::Index i = 0;
    for (; i + 4 <= rows; i += 4)
        _mm256_store_pd(out + i, _mm256_mul_pd(_mm256_loadu_pd(scale + i), _mm256_loadu_pd(x + i)));
    for (; i < rows; ++i) out[i] = scale[i] * x[i];
}

// What a strip does with its 8 × C block of P M besides (or instead of) storing it: add each
// entry times the packed P entry of the same column to `dot` (columns below `k` only), or add its
// square to `dot`.
enum class Epilogue { Store, StoreDot, SquareSum };

// Eight rows (packed: k blocks of 8) times C columns c0.. of M.
template <int C, Epilogue E>
__attribute__((target("avx2,fma"), always_inline)) inline void run_strip(const double* pk, Eigen::Index k,
                                                                         const double* m, Eigen::Index ldm,
                                                                         Eigen::Index c0, double* out,
                                                                         Eigen::Index ldo, __m256d& dlo,
                                                                         __m256d& dhi) {
    __m256d lo[C], hi[C];
    for (int c = 0; c < C; ++c) {
        lo[c] = _mm256_setzero_pd();
        hi[c] = _mm256_setzero_pd();
    }
    const double* mc = m + c0 * ldm;
    for (Eigen::Index kk = 0; kk < k; ++kk) {
        const __m256d x0 = _mm256_loadu_pd(pk + 8 * kk);
        const __m256d x1 = _mm256_loadu_pd(pk + 8 * kk + 4);
        for (int c = 0; c < C; ++c) {
            // One entry of M is spread over all lanes, so each step adds column kk of the eight
            // packed rows, times that entry, to column c0 + c of the result.
            const __m256d b = _mm256_broadcast_sd(mc + kk + c * ldm);
            lo[c] = _mm256_fmadd_pd(x0, b, lo[c]);
            hi[c] = _mm256_fmadd_pd(x1, b, hi[c]);
        }
    }
    for (int c = 0; c < C; ++c) {
        if constexpr (E != Epilogue::SquareSum) {
            _mm256_storeu_pd(out + (c0 + c) * ldo, lo[c]);
            _mm256_storeu_pd(out + (c0 + c) * ldo + 4, hi[c]);
        }
        if constexpr (E == Epilogue::StoreDot) {
            // The packed rows have only k entries, so a result column at or beyond k has no
            // partner in P and is stored without entering the dot. For a square M, the dot of a
            // row p is p M p'.
            if (c0 + c < k) {
                dlo = _mm256_fmadd_pd(lo[c], _mm256_loadu_pd(pk + 8 * (c0 + c)), dlo);
                dhi = _mm256_fmadd_pd(hi[c], _mm256_loadu_pd(pk + 8 * (c0 + c) + 4), dhi);
            }
        } else if constexpr (E == Epilogue::SquareSum) {
            dlo = _mm256_fmadd_pd(lo[c], lo[c], dlo);
            dhi = _mm256_fmadd_pd(hi[c], hi[c], dhi);
        }
    }
}

// Copies P into blocks of eight rows so that a strip reads it contiguously, runs each block
// against the columns of M, and finishes the last rows % 8 rows one at a time. pack must hold full
// · k doubles.
template <Epilogue E>
__attribute__((target("avx2,fma"))) void run_strips(const double* p, Eigen::Index ldp, Eigen::Index rows,
                                                    Eigen::Index k, const double* m, Eigen::Index ldm,
                                                    Eigen::Index c, double* out, Eigen::Index ldo, double* dot,
                                                    double* pack) {
    const Eigen::Index full = rows / 8 * 8;
    for (Eigen::Index kk = 0; kk < k; ++kk) {
        const double* col = p + kk * ldp;
        for (Eigen::Index r = 0; r < full; r += 8) {
            // Block r / 8 starts k · 8 doubles after the one before, and each column takes 8
            // within it: with k = 3, r = 8 and kk = 2 the offset is 24 + 16 = 40.
            double* d = pack + (r / 8) * k * 8 + kk * 8;
            _mm256_storeu_pd(d, _mm256_loadu_pd(col + r));
            _mm256_storeu_pd(d + 4, _mm256_loadu_pd(col + r + 4));
        }
    }
    for (Eigen::Index r = 0; r < full; r += 8) {
        const double* pk = pack + (r / 8) * k * 8;
        double* o = out + r;
        __m256d dlo = _mm256_setzero_pd();
        __m256d dhi = _mm256_setzero_pd();
        Eigen::Index c0 = 0;
        // Six columns need 12 accumulators, which with the two row vectors and the broadcast value
        // come to 15 of the 16 AVX registers. Eleven columns run as six and then five, and dlo and
        // dhi carry the row sums across these calls.
        for (; c0 + 6 <= c; c0 += 6) run_strip<6, E>(pk, k, m, ldm, c0, o, ldo, dlo, dhi);
        switch (c - c0) {
            case 5: run_strip<5, E>(pk, k, m, ldm, c0, o, ldo, dlo, dhi); break;
            case 4: run_strip<4, E>(pk, k, m, ldm, c0, o, ldo, dlo, dhi); break;
            case 3: run_strip<3, E>(pk, k, m, ldm, c0, o, ldo, dlo, dhi); break;
            case 2: run_strip<2, E>(pk, k, m, ldm, c0, o, ldo, dlo, dhi); break;
            case 1: run_strip<1, E>(pk, k, m, ldm, c0, o, ldo, dlo, dhi); break;
            default: break;
        }
        if constexpr (E != Epilogue::Store) {
            _mm256_storeu_pd(dot + r, dlo);
            _mm256_storeu_pd(dot + r + 4, dhi);
        }
    }
    // Uses a fused multiply-add in the same order as the vector lanes, so a row gets the same
    // result whether it falls in a full block or in this tail.
    for (Eigen::Index r = full; r < rows; ++r) {
        double d = 0.0;
        for (Eigen::Index cc = 0; cc < c; ++cc) {
            double s = 0.0;
            for (Eigen::Index kk = 0; kk < k; ++kk) s = __builtin_fma(p[kk * ldp + r], m[kk + cc * ldm], s);
            if constexpr (E != Epilogue::SquareSum) out[r + cc * ldo] = s;
            if constexpr (E == Epilogue::StoreDot) {
                if (cc < k) d = __builtin_fma(s, p[cc * ldp + r], d);
            } else if constexpr (E == Epilogue::SquareSum) {
                d = __builtin_fma(s, s, d);
            }
        }
        if constexpr (E != Epilogue::Store) dot[r] = d;
    }
}
#endif

}  // namespace

// Writes P M to out and, when dots is given, each row's dot product with its own row of P. With no
// rows or no columns it returns before touching out or dots.
void row_panel_product(const double* p, Eigen::Index ldp, Eigen::Index rows, Eigen::Index k, const double* m,
                       Eigen::Index ldm, Eigen::Index c, double* out, Eigen::Index ldo, std::vector<double>& pack,
                       double* dots) {
#if ZOLVI_FMA_KERNELS
    if (rows <= 0 || c <= 0) return;
    // Only whole blocks of eight rows are packed, so 20 rows with k = 5 need 16 · 5 = 80 doubles.
    // A caller that passes the same vector again reuses its storage.
    pack.resize(static_cast<std::size_t>(std::max<Eigen::Index>(rows / 8 * 8 * k, 1)));
    if (dots) {
        run_strips<Epilogue::StoreDot>(p, ldp, rows, k, m, ldm, c, out, ldo, dots, pack.data());
    } else {
        run_strips<Epilogue::Store>(p, ldp, rows, k, m, ldm, c, out, ldo, nullptr, pack.data());
    }
#else
    (void)p, (void)ldp, (void)rows, (void)k, (void)m, (void)ldm, (void)c, (void)out, (void)ldo, (void)pack, (void)dots;
#endif
}

// Gives the squared length of each row of P M without storing the product. If M has no columns the
// sums are empty, so the norms are set to zero.
void row_panel_square_norms(const double* p, Eigen::Index ldp, Eigen::Index rows, Eigen::Index k, const double* m,
                            Eigen::Index ldm, Eigen::Index c, double* norms, std::vector<double>& pack) {
#if ZOLVI_FMA_KERNELS
    if (rows <= 0) return;
    if (c <= 0) {
        std::fill(norms, norms + rows, 0.0);
        return;
    }
    pack.resize(static_cast<std::size_t>(std::max<Eigen::Index>(rows / 8 * 8 * k, 1)));
    run_strips<Epilogue::SquareSum>(p, ldp, rows, k, m, ldm, c, nullptr, 0, norms, pack.data());
#else
    (void)p, (void)ldp, (void)rows, (void)k, (void)m, (void)ldm, (void)c, (void)norms, (void)pack;
#endif
}

#if ZOLVI_FMA_KERNELS && defined(ZOLVI_HAVE_MVEC)
namespace {
// The last one to three values go through the same vector call, padded with ones, so that a
// value's logarithm does not depend on where it stands in the array.
__attribute__((target("avx2,fma"))) void log_quads(double* x, Eigen::Index n) {
    Eigen::Index i = 0;
    for (; i + 4 <= n; i += 4) _mm256_storeu_pd(x + i, _ZGVdN4v_log(_mm256_loadu_pd(x + i)));
    if (i == n) return;
    // Only the first n − i results are copied back. With n = 6, one full vector call is followed
    // by one holding two values and two ones.
    alignas(32) double rest[4] = {1.0, 1.0, 1.0, 1.0};
    std::copy(x + i, x + n, rest);
    _mm256_store_pd(rest, _ZGVdN4v_log(_mm256_load_pd(rest)));
    std::copy(rest, rest + (n - i), x + i);
}
}  // namespace
#endif

// The vector and scalar logarithms can differ in the last bits, so results may depend on which
// path is taken.
void log_in_place(double* x, Eigen::Index n) {
#if ZOLVI_FMA_KERNELS && defined(ZOLVI_HAVE_MVEC)
    if (fma_kernels_available()) {
        log_quads(x, n);
        return;
    }
#endif
    for (Eigen::Index i = 0; i < n; ++i) x[i] = std::log(x[i]);
}

void LowerGramTiles::FreeAligned::operator()(double* p) const { std::free(p); }

bool fma_kernels_available() { return g_allowed.load(std::memory_order_relaxed) && cpu_has_avx2_fma(); }

void set_fma_kernels_allowed(bool allowed) { g_allowed.store(allowed, std::memory_order_relaxed); }

// Reserves kRows doubles for each column, and at least one column when the capacity is 0. The sums
// are left to start(), because their size depends on the number of tiles.
LowerGramTiles::LowerGramTiles(Eigen::Index capacity)
    : capacity_(capacity), buffer_(aligned_doubles(static_cast<std::size_t>(std::max<Eigen::Index>(capacity, 1)) * kRows)) {}

// Sets up a new sum over q columns, with q clamped to the capacity, and discards whatever was
// accumulated before.
void LowerGramTiles::start(Eigen::Index q) {
    q_ = std::clamp<Eigen::Index>(q, 0, capacity_);
    tiles_.clear();
    // Covers the lower triangle with strips three columns wide, each starting at the diagonal. For
    // q = 5 the tiles are 4 × 3 at (0, 0), 1 × 3 at (4, 0) and 2 × 2 at (3, 3).
    for (Eigen::Index j0 = 0; j0 < q_; j0 += 3)
        for (Eigen::Index i0 = j0; i0 < q_; i0 += 4)
            tiles_.push_back({i0, j0, static_cast<int>(std::min<Eigen::Index>(4, q_ - i0)),
                              static_cast<int>(std::min<Eigen::Index>(3, q_ - j0))});
    const std::size_t need = std::max<std::size_t>(tiles_.size(), 1) * 48;
    // The buffer only grows, so repeated starts of the same or a smaller size allocate nothing.
    if (need > sums_size_) {
        sums_.reset(aligned_doubles(need));
        sums_size_ = need;
    }
    std::memset(sums_.get(), 0, need * sizeof(double));
}

// Stores scale ∘ x as column j of the current panel. The scale enters both factors, so the Gram
// entry is Σ scale² x_i x_j: scale 2 with values 3 and 5 adds 6 · 10 = 60. Rows beyond kRows are
// not taken, so longer data must come in several panels.
void LowerGramTiles::set_column(Eigen::Index j, const double* scale, const double* x, Eigen::Index rows) {
#if ZOLVI_FMA_KERNELS
    scale_rows(column(j), scale, x, std::min(rows, kRows));
#else
    double* out = column(j);
    for (Eigen::Index i = 0; i < std::min(rows, kRows); ++i) out[i] = scale[i] * x[i];
#endif
}

// Adds the current panel to the running sums, so the first q columns must have been set for these
// rows beforehand.
void LowerGramTiles::add(Eigen::Index rows) {
#if ZOLVI_FMA_KERNELS
    if (rows <= 0 || q_ == 0) return;
    rows = std::min(rows, kRows);
    // The tiles run in steps of four rows: the rest of the last step adds zeros.
    const Eigen::Index padded = (rows + 3) / 4 * 4;
    // The buffer may still hold values of an earlier, longer panel in these rows. With 10 rows the
    // tiles run over 12, and rows 10 and 11 must be zero to add nothing.
    for (Eigen::Index j = 0; j < q_; ++j) std::fill(column(j) + rows, column(j) + padded, 0.0);
    run_tiles(buffer_.get(), kRows, padded, tiles_.data(), tiles_.size(), sums_.get());
#else
    (void)rows;
#endif
}

// Overwrites the lower triangle of g and leaves the strict upper one alone. The sums are kept, so
// adding may continue afterwards until start() clears them.
void LowerGramTiles::finish(double* g, Eigen::Index ldg) const {
    for (std::size_t k = 0; k < tiles_.size(); ++k) {
        const Tile& t = tiles_[k];
        for (int a = 0; a < t.a; ++a) {
            for (int b = 0; b < t.b; ++b) {
                const Eigen::Index i = t.i0 + a;
                const Eigen::Index j = t.j0 + b;
                // Tiles on the diagonal also accumulate a few entries above it, which are dropped
                // here.
                if (i < j) continue;
                const double* l = sums_.get() + 48 * k + 4 * (a * 3 + b);
                g[i + j * ldg] = (l[0] + l[1]) + (l[2] + l[3]);
            }
        }
    }
}

}  // namespace zolvi
