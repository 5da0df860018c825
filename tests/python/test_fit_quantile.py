# Quantile (ELF) fits: intervals of the fitted quantile curve.
import math

import numpy as np

import zolvi._zolvi_native as native


def test_median_intervals_cover_the_true_median_at_the_nominal_rate():
    # With σ = sd/√(2π) the ELF density at its mode equals the normal density at the median, so the
    # posterior of the median curve is calibrated and its 95% intervals should cover the truth at
    # close to 95% (as they do for the Gaussian fit of the mean).
    def truth(t):
        return np.sin(2 * np.pi * t) + 0.5 * t

    n, sd = 500, 0.5
    grid = np.linspace(0.02, 0.98, 50)[:, None]
    rates = []
    for rep in range(40):
        rng = np.random.default_rng(1000 + rep)
        x = rng.uniform(size=(n, 1))
        y = truth(x[:, 0]) + rng.normal(scale=sd, size=n)
        g = native.fit("elf", x, y, tau=0.5, elf_sigma=sd / math.sqrt(2 * math.pi))
        assert g.converged
        _, lo, hi = g.predict_ci(grid)
        rates.append(np.mean((lo <= truth(grid[:, 0])) & (truth(grid[:, 0]) <= hi)))
    assert 0.9 < np.mean(rates) < 0.99
