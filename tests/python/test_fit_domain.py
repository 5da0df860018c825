# Whatever the weights and however close the response sits to the edge of its domain, a fit has
# means its family admits, and one that says it converged a finite scale, criterion and covariance.
import numpy as np
import pytest

import zolvi._zolvi_native as native

TERMS = [(0, "cr", 10), (1, "cr", 5), (2, "re")]

# The means each family admits: where its deviance is finite, not stricter.
POSITIVE = ("Gamma", "gamma", "inverse_gaussian")
NONNEGATIVE = ("poisson", "quasipoisson", "tweedie", "negbin")
UNIT = ("binomial", "quasibinomial")


def means_admitted(family, g, x):
    mu = g.predict_response(x)
    if not np.isfinite(mu).all():
        return False
    if family == "Gamma" and not (g.predict(x) > 0).all():
        # The inverse link maps η = 0 to a finite mean of 1e300, which is no fit.
        return False
    if family in POSITIVE:
        return bool((mu > 0).all())
    if family in NONNEGATIVE:
        return bool((mu >= 0).all())
    return bool(((mu >= 0) & (mu <= 1)).all())


def assert_sound(family, g, x):
    """Means inside the domain always (every step the inner fit takes stays there); finite
    statistics where the fit says it converged."""
    mu = g.predict_response(x)
    assert means_admitted(family, g, x), (mu.min(), mu.max())
    if not g.converged:
        return
    assert np.isfinite(g.scale), g.scale
    assert np.isfinite(g.reml_value), g.reml_value
    assert np.isfinite(g.vcov()).all()


def covariates(rng, n):
    x = rng.uniform(size=(n, 3))
    x[:, 2] = rng.integers(0, 5, n)
    return x, np.sin(2 * np.pi * x[:, 0]) + 0.5 * x[:, 1]


def response(family, rng, f, edge):
    """A draw of the family's response; at the edge, one that crowds the boundary of its domain."""
    n = len(f)
    if family in POSITIVE:
        # Shape 0.1: a mass of responses a long way below their mean, down to 1e-30 and less.
        shape = 0.1 if edge else 4.0
        return rng.gamma(shape, np.exp(f) / shape)
    if family in NONNEGATIVE:
        mean = np.exp(f - 4.0) if edge else np.exp(1.0 + f)
        if family == "tweedie":
            counts = rng.poisson(mean)
            return np.array([rng.gamma(2.0, 0.5, size=c).sum() for c in counts])
        return rng.poisson(mean).astype(float)
    if edge:
        # Separated by x₀ but for a few rows.
        y = (f > 0.3).astype(float)
        flip = rng.choice(n, 3, replace=False)
        y[flip] = 1.0 - y[flip]
        return y
    return (rng.uniform(size=n) < 1.0 / (1.0 + np.exp(-f))).astype(float)


def fit_or_none(family, x, y, **kw):
    # A clear error is an admissible outcome where no valid fit is reached; only a silent success is not.
    try:
        return native.fit_additive(family, x, y, TERMS, **kw)
    except RuntimeError:
        return None


def test_gamma_inverse_link_under_extreme_weights_is_sound_or_unconverged():
    rng = np.random.default_rng(1)
    x, f = covariates(rng, 200)
    # Draws made before y's, kept so that y is the response this fit went wrong on.
    rng.poisson(np.exp(1 + f))
    rng.poisson(np.exp(f))
    rng.standard_normal(200)
    rng.uniform(size=200)
    y = rng.gamma(4, np.exp(f) / 4)
    g = native.fit_additive("Gamma", x, y, TERMS, weights=10.0 ** np.linspace(-12, 12, 200))
    assert_sound("Gamma", g, x)


FAMILIES = POSITIVE + NONNEGATIVE + UNIT


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("case", ["extreme weights", "edge of the domain", "both"])
def test_converged_fits_are_sound(family, seed, case):
    rng = np.random.default_rng(seed)
    n = 200
    x, f = covariates(rng, n)
    y = response(family, rng, f, edge=case != "extreme weights")
    kw = {} if case == "edge of the domain" else {"weights": 10.0 ** np.linspace(-12, 12, n)}
    g = fit_or_none(family, x, y, **kw)
    if g is not None:
        assert_sound(family, g, x)


@pytest.mark.parametrize("family", FAMILIES)
def test_ordinary_fits_still_converge(family):
    rng = np.random.default_rng(3)
    x, f = covariates(rng, 400)
    y = response(family, rng, f, edge=False)
    g = native.fit_additive(family, x, y, TERMS, weights=rng.uniform(0.5, 2.0, 400))
    assert g.converged
    assert_sound(family, g, x)
