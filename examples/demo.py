"""Fit a Poisson and a Gaussian smooth of one covariate on generated data and show the results."""

import numpy as np

import zolvi._zolvi_native as native


def main():
    rng = np.random.default_rng(2026)
    n = 2000
    x = rng.uniform(0.0, 1.0, size=(n, 1))
    f = np.sin(2 * np.pi * x[:, 0])
    data = {
        "poisson": rng.poisson(np.exp(1.0 + f)).astype(float),
        "gaussian": f + 0.3 * rng.normal(size=n),
    }
    grid = np.array([[0.1], [0.25], [0.5], [0.75], [0.9]])
    for family, y in data.items():
        g = native.fit(family, x, y, k=10)
        print(f"{family}: n={g.n}, converged={g.converged}, outer iterations={g.n_iters}")
        print(f"  edf total={g.edf_total:.3f}, edf of the smooth={g.edf_per_term[0]:.3f}")
        print(f"  smoothing parameter lambda={getattr(g, 'lambda')[0]:.4g} (rho={g.rho[0]:.3f}), scale={g.scale:.4g}")
        print(f"  REML criterion={g.reml_value:.4f}")
        print(f"  fit statistics: {g.fit_stats}")
        mean, lo, hi = g.predict_ci(grid)
        for xv, m, a, b in zip(grid[:, 0], mean, lo, hi):
            print(f"  x={xv:.2f}: fitted mean {m:.3f}  95% interval [{a:.3f}, {b:.3f}]")


if __name__ == "__main__":
    main()
