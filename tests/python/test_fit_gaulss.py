# The Gaussian location-scale fit: mean and log standard deviation by alternating block fits.
import math
import pathlib

import numpy as np
import pytest

import zolvi._zolvi_native as native

DATA = pathlib.Path(__file__).parent / "data"
# (ln 2 + Euler's γ)/2: E ln|r| = ln σ − this, for r ~ N(0, σ²).
LOG_ABS_OFFSET = 0.6351814227307389
MU_TERMS = [(0, "cr", 10)]
SIGMA_TERMS = [(1, "cr", 10)]


@pytest.fixture(autouse=True)
def clear_settings():
    yield
    native.set_outer_algorithm()


@pytest.fixture(scope="module")
def data():
    """n = 2000: μ = sin(2π x0) + x0/2 and σ = exp(−1 + 1.2 x1), x0 and x1 uniform."""
    d = np.loadtxt(DATA / "gaulss.csv", delimiter=",", skiprows=1)
    return d[:, :2], d[:, 2]


def small(n=60, seed=5):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 2))
    y = np.sin(2 * np.pi * x[:, 0]) + np.exp(-1.0 + x[:, 1]) * rng.standard_normal(n)
    return x, y


def test_docstring():
    assert native.fit_gaulss.__text_signature__ == "(x, y, mu_terms, sigma_terms, max_iter=50, tol=1e-6)"
    assert native.fit_gaulss.__doc__ == (
        "Fit a Gaussian location-scale (`gaulss`) GAMLSS model: two linear\n"
        "predictors (μ via `mu_terms`, log σ via `sigma_terms`), fit jointly by\n"
        "orthogonal alternating Fisher scoring. Returns the two block fits (`μ` and\n"
        "`log σ`, each a `FittedGam`) plus `(n_iters, converged)`. The Python\n"
        "`zolvi.fit_gaulss` wrapper composes them into quantiles.")


def test_no_rounds_returns_the_start_fits():
    x, y = small()
    mu, log_sigma, rounds, converged = native.fit_gaulss(x, y, MU_TERMS, SIGMA_TERMS, max_iter=0)
    assert (rounds, converged) == (0, False)
    # The start: an unweighted fit of y, then one of ln|residual| lifted by the normal offset.
    start_mu = native.fit_additive("gaussian", x, y, MU_TERMS)
    np.testing.assert_array_equal(mu.beta, start_mu.beta)
    z = np.log(np.abs(y - start_mu.predict(x))) + LOG_ABS_OFFSET
    start_sigma = native.fit_additive("gaussian", x, z, SIGMA_TERMS)
    np.testing.assert_allclose(log_sigma.beta, start_sigma.beta, rtol=1e-12, atol=1e-12)


def test_exact_residuals_take_the_floor():
    # y without spread: s = 1e-12, so a zero residual counts as 1e-15 in the start of log σ.
    x, _ = small()
    _, log_sigma, _, _ = native.fit_gaulss(x, np.zeros(len(x)), MU_TERMS, SIGMA_TERMS, max_iter=0)
    z = np.full(len(x), math.log(1e-15) + LOG_ABS_OFFSET)
    np.testing.assert_array_equal(log_sigma.beta, native.fit_additive("gaussian", x, z, SIGMA_TERMS).beta)


def test_recovers_the_log_sigma_line_and_stops_early(data):
    x, y = data
    mu, log_sigma, rounds, converged = native.fit_gaulss(x, y, MU_TERMS, [(1, "linear")])
    assert converged is True and 0 < rounds < 50
    assert mu.converged and log_sigma.converged
    a, b = log_sigma.beta
    # Standard errors at n = 2000 are about 0.03 (a) and 0.055 (b).
    assert a == pytest.approx(-1.0, abs=0.1)
    assert b == pytest.approx(1.2, abs=0.17)
    grid = np.column_stack([np.linspace(0.05, 0.95, 19), np.full(19, 0.5)])
    truth = np.sin(2 * np.pi * grid[:, 0]) + 0.5 * grid[:, 0]
    assert np.max(np.abs(mu.predict(grid) - truth)) < 0.1


def test_agrees_with_mgcv_gaulss(data):
    """Reference: mgcv 1.8-41, gam(list(y ~ s(x0, bs = "cr", k = 10), ~ s(x1, bs = "cr", k = 10)),
    family = gaulss(), method = "REML") on data/gaulss.csv, predicted on the grid of
    data/gaulss_mgcv.csv (σ = 1 / the second response column).

    mgcv maximises one joint penalised likelihood (with σ = e^η + 0.01); this alternation fits two
    blocks. The gaps measured when these numbers were made: μ 0.016% of sd(y), σ 0.17%.
    """
    x, y = data
    ref = np.loadtxt(DATA / "gaulss_mgcv.csv", delimiter=",", skiprows=1)
    grid = np.column_stack([ref[:, 0], ref[:, 0]])
    mu, log_sigma, _, converged = native.fit_gaulss(x, y, MU_TERMS, SIGMA_TERMS)
    assert converged is True
    assert np.max(np.abs(mu.predict(grid) - ref[:, 1])) < 0.02 * np.std(y)
    assert np.max(np.abs(np.exp(log_sigma.predict(grid)) / ref[:, 2] - 1.0)) < 0.10


def test_fellner_schall_on_the_thread_fails_the_block_fits():
    x, y = small()
    native.set_outer_algorithm("fREML")
    with pytest.raises(ValueError) as refused:
        native.fit_additive("gaussian", x, y, MU_TERMS)
    with pytest.raises(ValueError) as e:
        native.fit_gaulss(x, y, MU_TERMS, SIGMA_TERMS)
    assert "gaussian closed-form" in str(refused.value)
    assert str(e.value) == "invalid parameter: " + str(refused.value)


@pytest.mark.parametrize(
    "x, y, message",
    [
        (np.ones((5, 2)), np.zeros(0), "invalid parameter: gaulss: empty response"),
        (small()[0][:12], np.zeros(11),
         "invalid parameter: x and y must have the same number of rows; got x.nrows()=12, y.len()=11"),
        (small()[0], np.where(np.arange(60) == 7, np.nan, small()[1]),
         "invalid parameter: y must be finite; got NaN at row 7"),
        (np.where(np.arange(120).reshape(60, 2) == 9, np.inf, small()[0]), small()[1],
         "invalid parameter: x must be finite in the columns the terms read; got inf at row 4, column 1"),
    ],
    ids=["empty-y", "rows", "nan-y", "inf-x"],
)
def test_refusals_carry_the_display_text(x, y, message):
    with pytest.raises(ValueError) as e:
        native.fit_gaulss(x, y, MU_TERMS, SIGMA_TERMS)
    assert str(e.value) == message


def test_a_column_no_term_reads_may_hold_nan():
    x, y = small()
    x = np.column_stack([x, np.full(len(y), np.nan)])
    _, _, _, converged = native.fit_gaulss(x, y, MU_TERMS, SIGMA_TERMS)
    assert converged is True


@pytest.mark.parametrize("argument", ["mu_terms", "sigma_terms"])
def test_term_lists_must_be_lists(argument):
    x, y = small()
    kw = {"mu_terms": MU_TERMS, "sigma_terms": SIGMA_TERMS, argument: tuple(MU_TERMS)}
    with pytest.raises(TypeError, match=f"argument '{argument}'"):
        native.fit_gaulss(x, y, **kw)


def test_an_empty_term_list_is_refused_before_fitting():
    x, y = small()
    with pytest.raises(ValueError, match="non-empty"):
        native.fit_gaulss(x, y, [], SIGMA_TERMS)
