# Whatever the weights and however close the response sits to the edge of its domain, a fit has
# means its family admits, edf a model can have (or NaN) and no interval it cannot vouch for, and one
# that says it converged a finite scale, criterion and covariance.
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
    if family == "gaussian":
        return True
    if family in POSITIVE:
        return bool((mu > 0).all())
    if family in NONNEGATIVE:
        return bool((mu >= 0).all())
    return bool(((mu >= 0) & (mu <= 1)).all())


def assert_reports_readable(g, x):
    """Converged or not: every edf in [0, p] or NaN, and Wald bounds NaN exactly where the variance
    they need is not finite."""
    p = len(g.beta)
    for edf in np.append(g.edf_per_term, g.edf_total):
        assert np.isnan(edf) or 0.0 <= edf <= p, (g.edf_total, g.edf_per_term, p)
    lp = g.evaluate_lpmatrix(x)
    with np.errstate(invalid="ignore", over="ignore"):
        known = np.isfinite(np.einsum("ij,jk,ik->i", lp, g.vcov(), lp))
    mid, lo, hi = g.predict_ci(x, scale="link")
    assert np.isnan(lo[~known]).all() and np.isnan(hi[~known]).all()
    assert (lo[known] <= mid[known]).all() and (mid[known] <= hi[known]).all()
    d = lp[1:] - lp[0]
    with np.errstate(invalid="ignore", over="ignore"):
        known = np.isfinite(np.einsum("ij,jk,ik->i", d, g.vcov(), d))
    mid, lo, hi = g.predict_diff(x[1:], x[:1])
    assert np.isnan(lo[~known]).all() and np.isnan(hi[~known]).all()
    assert (lo[known] <= mid[known]).all() and (mid[known] <= hi[known]).all()


def assert_sound(family, g, x):
    """Means inside the domain always (every step the inner fit takes stays there), as predictions
    recompute them from β; readable reports; finite statistics where the fit says it converged."""
    mu = g.predict_response(x)
    assert means_admitted(family, g, x), (mu.min(), mu.max())
    assert_reports_readable(g, x)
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


def issue_data():
    """The covariates, smooth truth and Gamma response of the extreme-weight call above, and a
    normal draw made on the way."""
    rng = np.random.default_rng(1)
    x, f = covariates(rng, 200)
    rng.poisson(np.exp(1 + f))
    rng.poisson(np.exp(f))
    noise = rng.standard_normal(200)
    rng.uniform(size=200)
    return x, f, rng.gamma(4, np.exp(f) / 4), noise


def _separated(fit_with):
    x, _, _, _ = issue_data()
    return "binomial", fit_with("binomial", x, (x[:, 0] > 0.5) * 1.0), x


# Fits that cannot converge, each of which once reported an edf of 1e74 to 1e274, means outside its
# family's domain, or intervals of width 0 where the covariance was not finite.
UNCONVERGED = {
    "separated, one smooth": lambda: _separated(lambda fam, x, y: native.fit(fam, x, y)),
    "separated, additive": lambda: _separated(lambda fam, x, y: native.fit_additive(fam, x, y, TERMS)),
    "Gamma, weights reversed": lambda: (lambda x, f, y, e: (
        "Gamma", native.fit_additive("Gamma", x, y, TERMS, weights=10.0 ** np.linspace(12, -12, 200)), x))(*issue_data()),
    "gaussian, y·1e200": lambda: (lambda x, f, y, e: (
        "gaussian", native.fit("gaussian", x, (f + 0.3 * e) * 1e200), x))(*issue_data()),
    "tweedie, one weight 1e12": lambda: (lambda x, f, y, e: (
        "tweedie", native.fit_additive("tweedie", x, y, TERMS, weights=np.where(np.arange(200) == 17, 1e12, 1.0)), x))(
        *issue_data()),
    **{f"{fam}, weights 1e±100": (lambda fam=fam: (lambda x, f, y, e: (
        fam, native.fit_additive(fam, x, (x[:, 0] > 0.3) * 1.0 if "binomial" in fam else
                                 np.random.default_rng(5).poisson(np.exp(f)).astype(float),
                                 TERMS, weights=10.0 ** np.linspace(-100, 100, 200)), x))(*issue_data()))
       for fam in ("binomial", "quasibinomial", "poisson")},
    "inverse gaussian, y·1e-150": lambda: (lambda x, f, y, e: (
        "inverse_gaussian", native.fit_additive("inverse_gaussian", x, y * 1e-150, TERMS), x))(*issue_data()),
}


@pytest.mark.parametrize("case", list(UNCONVERGED))
def test_what_a_fit_reports_when_it_cannot_converge(case):
    family, g, x = UNCONVERGED[case]()
    assert not g.converged
    assert_sound(family, g, x)


def test_separated_data_have_the_linear_limit_edf():
    # mgcv gives the separated fit the edf of its linear limit, 2, as this does.
    _, g, _ = UNCONVERGED["separated, one smooth"]()
    assert g.edf_total == pytest.approx(2.0, abs=1e-6)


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
