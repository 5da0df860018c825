"""The sinh-arcsinh GAMLSS fit: fit_shash and the ShashGamFit class."""
import math
import pathlib

import numpy as np
import pytest

import zolvi._zolvi_native as native
from conftest import flush_c_stdio

NAN = float("nan")


def simulate(n, seed, eps=0.4, delta=1.25):
    """mu = sin(2 pi x0) + x0/2, sigma = 0.4 exp(0.9 x1 - 0.4), constant eps and delta."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 2))
    mu = np.sin(2 * np.pi * x[:, 0]) + 0.5 * x[:, 0]
    sigma = 0.4 * np.exp(0.9 * x[:, 1] - 0.4)
    z = rng.normal(size=n)
    y = mu + delta * sigma * np.sinh((np.arcsinh(z) + eps) / delta)
    return x, y


@pytest.fixture(scope="module")
def smooth_fit():
    x, y = simulate(2000, 7)
    return native.fit_shash([(0, "cr", 10)], [(1, "cr", 10)], [], [], x, y)


def test_intercept_only_model():
    x, y = simulate(300, 1)
    g = native.fit_shash([], [], [], [], x, y)
    assert g.block_p == (1, 1, 1, 1)
    assert g.edf == 4.0
    assert g.rho.shape == (0,) and g.rho.dtype == np.float64
    assert g.converged and g.inner_converged
    assert math.isfinite(g.laml)
    params = g.predict_params(x[:5])
    assert len(params) == 4
    for arr in params:
        assert arr.shape == (5,)
        assert np.all(arr == arr[0])
    # One distribution for every row: its median is close to the sample's.
    assert g.predict_quantile(x[:1], 0.5)[0] == pytest.approx(np.median(y), abs=0.1)


def test_smooth_fit_surface(smooth_fit):
    g = smooth_fit
    assert g.converged and g.inner_converged
    assert g.block_p == (10, 10, 1, 1)
    assert g.rho.shape == (2,)
    r1, r2 = g.rho, g.rho
    assert r1 is not r2 and np.array_equal(r1, r2)
    assert 4.0 < g.edf < 22.0
    x_new = np.random.default_rng(3).uniform(size=(7, 2))
    eta = g.predict_eta(x_new)
    assert eta.shape == (7, 4)
    mu, sigma, eps, delta = g.predict_params(x_new)
    np.testing.assert_array_equal(mu, eta[:, 0])
    np.testing.assert_allclose(sigma, np.exp(eta[:, 1]) + 0.01, rtol=1e-14)
    np.testing.assert_array_equal(eps, eta[:, 2])
    np.testing.assert_allclose(delta, np.exp(eta[:, 3]), rtol=1e-15)
    q = [g.predict_quantile(x_new, p) for p in (0.1, 0.5, 0.9)]
    assert np.all(q[0] < q[1]) and np.all(q[1] < q[2])
    # Strided input gives the same predictions as its contiguous copy.
    wide = np.asfortranarray(np.column_stack([x_new[:, 0], np.zeros(7), x_new[:, 1]]))[:, ::2]
    np.testing.assert_array_equal(g.predict_eta(wide), eta)


def test_b_default_and_given():
    x, y = simulate(200, 2)
    for kw, b in [({}, 0.01), ({"b": None}, 0.01), ({"b": 0.05}, 0.05)]:
        g = native.fit_shash([], [], [], [], x, y, **kw)
        assert g.b == b
        sigma = g.predict_params(x[:1])[1][0]
        assert sigma > b


@pytest.mark.parametrize(
    "b, shown", [(0.0, "0"), (-0.01, "-0.01"), (NAN, "NaN"), (math.inf, "inf"), (-math.inf, "-inf")]
)
def test_b_must_be_positive_and_finite(b, shown):
    # Refused before any work: the x here is one no design could be built from.
    with pytest.raises(ValueError) as e:
        native.fit_shash([(0, "cr", 5)], [], [], [], np.zeros((3, 1)), np.zeros(3), b=b)
    assert str(e.value) == f"fit_shash: b must be positive and finite; got b={shown}"


def test_median_is_mu_when_eps_is_zero():
    # Responses mirrored about a line the mu design holds: by symmetry the fitted skewness is zero,
    # and the median of a symmetric fitted distribution is mu.
    rng = np.random.default_rng(3)
    x0 = rng.uniform(size=300)
    v = np.abs(rng.standard_t(4, size=300))
    x = np.column_stack([np.concatenate([x0, x0]), np.zeros(600)])
    y = 1.0 + 2.0 * x[:, 0] + np.concatenate([v, -v])
    g = native.fit_shash([(0, "linear")], [], [], [], x, y)
    mu, sigma, eps, delta = g.predict_params(x[:20])
    assert np.max(np.abs(eps)) < 1e-9
    np.testing.assert_allclose(g.predict_quantile(x[:20], 0.5), mu, rtol=0, atol=1e-8)


@pytest.mark.parametrize("p,shown", [(0.0, "0"), (1.0, "1"), (NAN, "NaN"), (-0.5, "-0.5"), (1.5, "1.5")])
def test_quantile_level_outside_the_unit_interval(p, shown):
    x, y = simulate(100, 4)
    g = native.fit_shash([], [], [], [], x, y)
    with pytest.raises(ValueError) as e:
        g.predict_quantile(x, p)
    assert str(e.value) == f"shash quantile p must be in (0, 1); got {shown}"


REFUSALS = [
    # (mu, tau, eps, phi, x, y) -> exception, message
    ([], [], [], [], np.zeros((4, 1)), np.zeros(0), ValueError, "fit_shash: empty response"),
    ([], [], [], [], np.zeros((10, 1)), np.zeros(9), ValueError, "fit_shash: x has 10 rows but y has 9 entries"),
    ([], [(0, "cr", 5), (1, "cr", 5)], [], [], None, None, ValueError,
     "fit_shash: the tau predictor has 2 smooths; v1 supports at most one smooth per predictor "
     "(multi-smooth-per-predictor is a documented follow-up)"),
    # A tensor product is one smooth with a penalty per margin (ti: beside a line in x1, a te would
    # repeat that line, which the design refuses first).
    ([(1, "linear"), ((0, 1), "ti", (4, 4))], [], [], [], None, None, ValueError,
     "fit_shash: term 1 of the mu predictor is a tensor product with 2 penalties; v1 supports at most one "
     "penalty per predictor"),
    ([], [], [], [((0, 1), "ti", (4, 4))], None, None, ValueError,
     "fit_shash: term 0 of the phi predictor is a tensor product with 2 penalties; v1 supports at most one "
     "penalty per predictor"),
    ([((0, 1), "ti", (4, 4)), (0, "cr", 5)], [], [], [], None, None, ValueError,
     "fit_shash: the mu predictor has 2 smooths; v1 supports at most one smooth per predictor "
     "(multi-smooth-per-predictor is a documented follow-up)"),
    ([], [], [(5, "cr", 5)], [], None, None, ValueError, "Additive term 0 reads column 5 but x has only 2 columns"),
]


@pytest.mark.parametrize("mu,tau,eps,phi,x,y,exc,message", REFUSALS)
def test_refusals(mu, tau, eps, phi, x, y, exc, message):
    if x is None:
        x, y = simulate(60, 5)
    with pytest.raises(exc) as e:
        native.fit_shash(mu, tau, eps, phi, x, y)
    assert str(e.value) == message


def test_argument_types():
    x, y = simulate(30, 6)
    # A tuple is not a list, and it is refused before x is looked at.
    with pytest.raises(TypeError, match=r"^argument 'eps_terms': "):
        native.fit_shash([], [], (), [], "not an array", y)
    with pytest.raises(TypeError, match=r"^argument 'x': "):
        native.fit_shash([], [], [], [], x.tolist(), y)
    with pytest.raises(TypeError, match=r"^argument 'b': "):
        native.fit_shash([], [], [], [], x, y, b="0.1")
    # Term tuples are checked with fit_additive's rules.
    with pytest.raises(ValueError):
        native.fit_shash([(0, "nope")], [], [], [], x, y)


@pytest.fixture(scope="module")
def mixed_fit():
    # A cubic smooth, a thin-plate smooth, a linear term and an intercept-only block.
    x, y = simulate(300, 5)
    return native.fit_shash([(0, "cr", 6)], [((0, 1), "tp", 6)], [(1, "linear")], [], x, y)


@pytest.mark.parametrize("call, shapes", [
    (lambda g, x: g.predict_eta(x), [(0, 4)]),
    (lambda g, x: g.predict_params(x), [(0,)] * 4),
    (lambda g, x: g.predict_quantile(x, 0.3), [(0,)]),
])
def test_zero_row_predictions_are_empty_and_silent(mixed_fit, call, shapes, capfd):
    capfd.readouterr()
    out = call(mixed_fit, np.zeros((0, 2)))
    flush_c_stdio()
    assert [a.shape for a in (out if isinstance(out, tuple) else (out,))] == shapes
    assert capfd.readouterr() == ("", "")


def test_missing_column_at_prediction(smooth_fit):
    for method, args in [("predict_eta", ()), ("predict_params", ()), ("predict_quantile", (0.5,))]:
        with pytest.raises(ValueError):
            getattr(smooth_fit, method)(np.zeros((3, 1)), *args)


@pytest.mark.parametrize("where,bad,message", [
    ("y", NAN, "y must be finite; got NaN at row 11"),
    ("y", -math.inf, "y must be finite; got -inf at row 11"),
    ("x", math.inf, "x must be finite in the columns the terms read; got inf at row 11, column 1"),
])
def test_non_finite_data_is_refused(where, bad, message):
    # Never a fit, let alone a converged one; a column no term reads may hold anything.
    x, y = simulate(200, 8)
    x = np.column_stack([x, np.full(200, np.nan)])
    if where == "y":
        y[11] = bad
    else:
        x[11, 1] = bad
    with pytest.raises(ValueError) as e:
        native.fit_shash([(0, "cr", 6)], [], [], [(1, "linear")], x, y)
    assert str(e.value) == message


def test_unread_column_may_hold_anything():
    x, y = simulate(200, 8)
    x = np.column_stack([x, np.full(200, np.nan)])
    g = native.fit_shash([(0, "cr", 6)], [], [], [], x, y)
    assert g.converged


def test_read_only_and_not_constructible(smooth_fit):
    with pytest.raises(AttributeError):
        smooth_fit.edf = 1.0
    with pytest.raises(TypeError):
        native.ShashGamFit()


def test_fit_shash_docstring():
    assert native.fit_shash.__doc__ == "\n".join([
        "Fit a sinh-arcsinh (`shash`) GAMLSS model end-to-end: four predictor term",
        "lists (μ, τ, ε, φ), a covariate matrix `x` (`n × d`) and response `y`. Each",
        "term list uses the SAME tuple form as `fit_additive` (parsed by",
        "`build_term_specs`); an EMPTY list is an intercept-only predictor (handled",
        "by `src/gamlss/shash`). `b` is the τ-link `logeb` bound (default 1e-2).",
        "Returns a `ShashGamFit`.",
    ])


def test_quantile_curves_cover_fresh_data(smooth_fit):
    # Fresh data from the model the fit was simulated from: each fitted quantile curve should have
    # about its level of the new responses below it.
    x_new, y_new = simulate(40_000, 99)
    for p in (0.1, 0.5, 0.9):
        below = np.mean(y_new <= smooth_fit.predict_quantile(x_new, p))
        assert below == pytest.approx(p, abs=0.015), p


def test_agrees_with_mgcv_shash():
    """data/shash_data.csv fitted by mgcv 1.8-41 (data/shash_mgcv.R):
    gam(list(y ~ s(x0, bs = "cr", k = 10), ~ s(x1, bs = "cr", k = 10), ~ 1, ~ 1), family = shash(),
    method = "REML"); its curves on a grid, constants and edf are in data/shash_mgcv.csv.

    mgcv's logeb link for the scale and its ridge phiPen = 1e-3 on the log tail weight are the
    ones fitted here, so the two fits differ only by their stopping rules. Measured: mu and sigma
    curves within 3e-7 and 2e-6 sd(y), eps and delta within 2e-7 relative, total edf within 1e-3.
    Neither piece is idle on these data: without the ridge (phiPen = 0) mgcv's delta moves by
    0.3% and eps by 0.25%, and the bound b = 0.01 is 2-4% of the fitted sigma.
    The log-scale smooth is linear in truth and both fits drive its smoothing parameter into the
    flat region (mgcv rho 19.2, here about 20 to 22.5), so that parameter is compared by its
    effect only; the location smoothing parameter agrees to 1e-4.
    """
    here = pathlib.Path(__file__).parent / "data"
    d = np.loadtxt(here / "shash_data.csv", delimiter=",", skiprows=1)
    ref = np.loadtxt(here / "shash_mgcv.csv", delimiter=",", skiprows=1)
    g = native.fit_shash([(0, "cr", 10)], [(1, "cr", 10)], [], [], d[:, :2], d[:, 2])
    assert g.converged and g.inner_converged
    sd = d[:, 2].std()
    mu, sigma, eps, delta = g.predict_params(np.column_stack([ref[:, 0], ref[:, 0]]))
    assert np.max(np.abs(mu - ref[:, 1])) < 1e-4 * sd
    assert np.max(np.abs(sigma - ref[:, 2])) < 1e-4 * sd
    np.testing.assert_allclose(eps, ref[:, 3], rtol=1e-4)
    np.testing.assert_allclose(delta, ref[:, 4], rtol=1e-4)
    assert g.edf == pytest.approx(ref[0, 5], abs=0.01)
    assert g.rho[0] == pytest.approx(ref[0, 6], abs=1e-3)
    assert g.rho[1] > 15.0


# (data set, covariate columns, the rho compared with mgcv's log smoothing parameters)
SMOOTH_EACH = [
    # Normal errors: the scale, skewness and tail weight smooths are all in their null spaces, where
    # the criterion is flat in their smoothing parameters; only the location's is compared.
    ("normal", 3, [0]),
    # t5 errors with a scale that grows in x1: every smoothing parameter has an interior optimum.
    ("t5", 2, [0, 1, 2, 3]),
]


@pytest.mark.parametrize("name, columns, compared", SMOOTH_EACH)
def test_smooth_in_every_predictor(name, columns, compared):
    """data/shash_smooth_each_{normal,t5}.csv fitted by mgcv 1.8-41 (data/shash_smooth_each_mgcv.R)
    with a cr smooth in each of the four predictors; its curves on a grid, edf and log smoothing
    parameters are in data/shash_smooth_each_mgcv.json.

    Both searches once ended unconverged, climbing towards a fold of the inner optima where the
    Laplace approximation has a pole (edf -2.8 and -877). Measured: curves within 1e-5 sd(y) and
    eps, delta within 4e-5 relative; smoothing parameters within 1e-5; total edf within 1e-4 on the
    normal data. On the t5 data mgcv reports an edf of 17.21 for the same fit, 17.09 here: its
    log-likelihood Hessian is indefinite there (not on the normal data), and mgcv counts the edf of
    such a fit differently; the edf here is P - tr(H^-1 S), as everywhere in fit_shash.
    """
    import json

    here = pathlib.Path(__file__).parent / "data"
    d = np.loadtxt(here / f"shash_smooth_each_{name}.csv", delimiter=",", skiprows=1)
    ref = json.loads((here / "shash_smooth_each_mgcv.json").read_text())[name]
    x, y = d[:, :columns], d[:, columns]
    k = ref["k"]
    g = native.fit_shash([(0, "cr", k[0])], [(1, "cr", k[1])], [(0, "cr", k[2])], [(1, "cr", k[3])], x, y)
    assert g.converged and g.inner_converged
    assert 0.0 <= g.edf <= sum(g.block_p)
    t = np.array(ref["t"])
    grid = np.column_stack([t, t, np.zeros((t.size, columns - 2))])
    mu, sigma, eps, delta = g.predict_params(grid)
    sd = y.std()
    assert np.max(np.abs(mu - ref["mu"])) < 1e-4 * sd
    assert np.max(np.abs(sigma - ref["sigma"])) < 1e-4 * sd
    np.testing.assert_allclose(eps, ref["eps"], rtol=2e-4)
    np.testing.assert_allclose(delta, ref["delta"], rtol=1e-4)
    np.testing.assert_allclose(g.rho[compared], np.array(ref["log_sp"])[compared], atol=1e-3)
    if name == "normal":
        assert g.edf == pytest.approx(ref["edf"], abs=2e-3)


@pytest.fixture(scope="module")
def t5_fit():
    d = np.loadtxt(pathlib.Path(__file__).parent / "data" / "shash_smooth_each_t5.csv", delimiter=",", skiprows=1)
    x, y = d[:, :2], d[:, 2]
    return x, y, fit_four_smooths(x, y)


def fit_four_smooths(x, y, **kw):
    return native.fit_shash([(0, "cr", 8)], [(1, "cr", 6)], [(0, "cr", 5)], [(1, "cr", 5)], x, y, **kw)


@pytest.mark.parametrize("c", [1e-12, 1e-8, 1e-4, 1e4, 1e8, 1e12])
def test_a_rescaled_response_gives_the_rescaled_fit(t5_fit, c):
    # c·y with the bound b·c is the same model in other units: the same fit, its location and scale
    # times c, the location's log smoothing parameter moved by −2 ln c (λ carries the units of the
    # curvature, 1/y²) and the others unmoved. A search started and bounded at fixed ρ, and
    # tolerances and Newton shifts of one size for every coefficient, each once gave a different
    # fit, some of them marked converged.
    x, y, g0 = t5_fit
    g = fit_four_smooths(x, y * c, b=0.01 * c)
    assert g.converged == g0.converged
    assert g.edf == pytest.approx(g0.edf, abs=2e-3)
    spread = 1e-4 * y.std()
    mu0, sigma0, eps0, delta0 = g0.predict_params(x)
    mu, sigma, eps, delta = g.predict_params(x)
    np.testing.assert_allclose(mu / c, mu0, rtol=1e-4, atol=spread)
    np.testing.assert_allclose(sigma / c, sigma0, rtol=1e-4)
    np.testing.assert_allclose(eps, eps0, rtol=1e-4, atol=1e-6)
    np.testing.assert_allclose(delta, delta0, rtol=1e-4)
    for p in (0.1, 0.5, 0.9):
        np.testing.assert_allclose(g.predict_quantile(x, p) / c, g0.predict_quantile(x, p), rtol=1e-4, atol=spread)
    np.testing.assert_allclose(g.rho, g0.rho + np.array([-2.0 * math.log(c), 0.0, 0.0, 0.0]), atol=2e-3)
