# Quantile (ELF) fits with the σ and λ chosen from the data: where the fitted quantile lies, and
# how often its intervals cover the truth.
import math
from statistics import NormalDist

import numpy as np
import pytest

import zolvi._zolvi_native as native


def gamma2_median(scale):
    # P(X ≤ x) = 1 − e^(−x/θ)(1 + x/θ) for shape 2; bisection on x/θ.
    lo, hi = 0.0, 10.0
    for _ in range(60):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if 1 - math.exp(-mid) * (1 + mid) < 0.5 else (lo, mid)
    return scale * lo


# Noise draws and their medians.
NOISE = {
    "normal": (lambda rng, n: rng.normal(scale=0.3, size=n), 0.0),
    "gamma": (lambda rng, n: rng.gamma(2.0, 0.3, size=n), gamma2_median(0.3)),
}


@pytest.mark.parametrize("noise", sorted(NOISE))
@pytest.mark.parametrize("tau", [0.01, 0.05, 0.25, 0.5, 0.75, 0.95, 0.99])
def test_default_fit_puts_the_quantile_where_it_belongs(noise, tau):
    # The share of y below the fitted curve is τ to within half a point or a fifth of the smaller
    # tail, whatever the skew of the noise; a kink of the loss wider than the data's spacing at
    # the quantile would pull the curve toward the centre, most in the tails.
    draw, _ = NOISE[noise]
    for seed in range(3):
        rng = np.random.default_rng(seed)
        x = rng.uniform(size=(2000, 1))
        y = 2 * np.sin(np.pi * x[:, 0]) + draw(rng, 2000)
        g = native.fit("elf", x, y, k=10, tau=tau)
        assert g.converged
        share = np.mean(y < g.predict(x))
        assert abs(share - tau) <= max(0.005, 0.2 * min(tau, 1 - tau)), (seed, share)


@pytest.mark.parametrize("noise", sorted(NOISE))
def test_median_intervals_cover_the_true_median_at_the_nominal_rate(noise):
    # σ = τ(1 − τ)/f(median) makes the inverse Hessian of the loss the covariance of the median
    # curve, so its 95% intervals should cover the truth at close to 95%, as they do for the
    # Gaussian fit of the mean.
    def truth(t):
        return np.sin(2 * np.pi * t) + 0.5 * t

    draw, noise_median = NOISE[noise]
    n = 500
    grid = np.linspace(0.02, 0.98, 50)[:, None]
    rates = []
    for rep in range(40):
        rng = np.random.default_rng(1000 + rep)
        x = rng.uniform(size=(n, 1))
        g = native.fit("elf", x, truth(x[:, 0]) + draw(rng, n), tau=0.5)
        assert g.converged
        _, lo, hi = g.predict_ci(grid)
        median = truth(grid[:, 0]) + noise_median
        rates.append(np.mean((lo <= median) & (median <= hi)))
    assert 0.9 < np.mean(rates) < 0.99


def test_given_sigma_and_lambda_are_used_as_they_are():
    rng = np.random.default_rng(7)
    x = rng.uniform(size=(400, 1))
    y = np.sin(3 * x[:, 0]) + rng.normal(scale=0.3, size=400)
    auto = native.fit("elf", x, y, tau=0.2)
    # The automatic σ is τ(1 − τ)/f, f the normal density at its 0.2-quantile.
    noise = NormalDist(sigma=0.3)
    f = noise.pdf(noise.inv_cdf(0.2))
    assert auto.scale == pytest.approx(0.16 / f, rel=0.25)
    for sigma in [0.05, 2.0]:
        assert native.fit("elf", x, y, tau=0.2, elf_sigma=sigma).scale == sigma
    # NaN and values ≤ 0 ask for the automatic choice.
    for sigma in [math.nan, 0.0, -1.0, -math.inf]:
        assert native.fit("elf", x, y, tau=0.2, elf_sigma=sigma).scale == auto.scale
    # A given λ changes the fit; an automatic one is the same whatever σ is given.
    wide = native.fit("elf", x, y, tau=0.2, elf_sigma=auto.scale, elf_lambda=1.0)
    assert not np.allclose(wide.beta, auto.beta)
    same = native.fit("elf", x, y, tau=0.2, elf_sigma=auto.scale, elf_lambda=math.nan)
    np.testing.assert_array_equal(same.beta, auto.beta)
