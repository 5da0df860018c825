# Prior weights count rows: weights of 2 give the fit of every row duplicated.
import numpy as np
import pytest

import zolvi._zolvi_native as native

TERMS = [(0, "cr", 10), (1, "cr", 6)]


def data(family, seed, n=300):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 2))
    f = np.sin(2 * np.pi * x[:, 0]) + 0.5 * x[:, 1]
    if family == "tdist":
        y = 3.0 * f + 1.5 * rng.standard_t(5, size=n)
    elif family == "elf":
        y = f + 0.3 * rng.normal(size=n)
    elif family == "gaussian":
        y = f + 0.3 * rng.normal(size=n)
    elif family == "quasibinomial":
        y = (rng.uniform(size=n) < 1.0 / (1.0 + np.exp(-f))).astype(float)
    elif family in ("gamma", "Gamma"):
        y = rng.gamma(3.0, np.exp(f) / 3.0)
    elif family == "tweedie":
        counts = rng.poisson(np.exp(f))
        y = np.array([rng.gamma(2.0, 0.5, size=c).sum() for c in counts])
    else:
        y = rng.poisson(np.exp(1.0 + f)).astype(float)
    return x, y


@pytest.mark.parametrize("family,kw", [("tdist", {}), ("elf", {"tau": 0.3}), ("poisson", {}), ("tweedie", {})])
def test_weights_of_two_equal_duplicated_rows(family, kw):
    x, y = data(family, 1)
    w2 = native.fit_additive(family, x, y, TERMS, weights=np.full(len(y), 2.0), **kw)
    dup = native.fit_additive(family, np.vstack([x, x]), np.concatenate([y, y]), TERMS, **kw)
    assert w2.converged and dup.converged
    # Equal up to the outer tolerance: the two fits may take different roads to the same optimum.
    np.testing.assert_allclose(w2.beta, dup.beta, rtol=1e-5, atol=1e-5 * np.abs(dup.beta).max())
    np.testing.assert_allclose(w2.vcov(), dup.vcov(), rtol=1e-4, atol=1e-5 * np.abs(dup.vcov()).max())
    np.testing.assert_allclose(w2.edf_per_term, dup.edf_per_term, atol=1e-4)
    np.testing.assert_allclose(w2.shape_params, dup.shape_params, rtol=1e-5, atol=1e-6)
    assert w2.scale == pytest.approx(dup.scale, rel=1e-5)
    # A ρ far out on a flat stretch of the criterion is only pinned loosely; edf pins it above.
    finite = dup.rho < 10.0
    np.testing.assert_allclose(w2.rho[finite], dup.rho[finite], atol=1e-4)
    if family != "poisson":
        # The Poisson criterion leaves its saturated term unweighted, a constant in ρ.
        assert w2.reml_value == pytest.approx(dup.reml_value, rel=1e-7)


@pytest.mark.parametrize("seed", range(4))
def test_weighted_scaled_t_fits_converge(seed):
    x, y = data("tdist", seed)
    rng = np.random.default_rng(seed + 10)
    for w in (np.full(len(y), 2.0), rng.uniform(0.2, 3.0, size=len(y))):
        g = native.fit_additive("tdist", x, y, TERMS, weights=w)
        assert g.converged
        assert 3.0 < 3.0 + np.exp(g.shape_params[1]) < 15.0


# Where the scale is estimated, weights are precisions, as in mgcv: a weight of 2 halves a row's
# variance, so weights of 2 give the unweighted fit with the scale doubled (and λ doubled, ρ + ln 2).
# (The inverse Gaussian keeps this too, but its criterion here is too flat in ρ₂ to pin edf to 1e-4.)
@pytest.mark.parametrize("family", ["gaussian", "quasipoisson", "quasibinomial", "gamma", "Gamma"])
def test_weights_of_two_double_the_estimated_scale(family):
    x, y = data(family, 2)
    native.set_outer_tuning_override(1e-7, 1e-7)
    try:
        one = native.fit_additive(family, x, y, TERMS)
        two = native.fit_additive(family, x, y, TERMS, weights=np.full(len(y), 2.0))
    finally:
        native.set_outer_tuning_override()
    assert one.converged and two.converged
    assert two.scale == pytest.approx(2.0 * one.scale, rel=1e-5)
    np.testing.assert_allclose(two.edf_per_term, one.edf_per_term, atol=1e-4)
    np.testing.assert_allclose(two.beta, one.beta, rtol=1e-5, atol=1e-5 * np.abs(one.beta).max())
    np.testing.assert_allclose(two.vcov(), one.vcov(), rtol=1e-4, atol=1e-5 * np.abs(one.vcov()).max())
    finite = one.rho < 10.0
    np.testing.assert_allclose(two.rho[finite], one.rho[finite] + np.log(2.0), atol=1e-4)
