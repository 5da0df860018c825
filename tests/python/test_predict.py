import numpy as np
import pytest

import zolvi._zolvi_native as native

Z95 = 1.959963986120195


@pytest.fixture(scope="module")
def poisson_fit():
    rng = np.random.default_rng(3)
    x = rng.uniform(size=(500, 1))
    y = rng.poisson(np.exp(1.0 + np.sin(2 * np.pi * x[:, 0]))).astype(float)
    return native.fit("poisson", x, y), x


def test_lpmatrix_predict_and_response_agree(poisson_fit):
    g, x = poisson_fit
    X = g.evaluate_lpmatrix(x[:20])
    assert X.shape == (20, len(g.beta))
    assert np.all(X[:, 0] == 1.0)
    eta = g.predict(x[:20])
    assert np.allclose(X @ g.beta, eta, rtol=0, atol=1e-12)
    assert np.allclose(g.predict_response(x[:20]), np.exp(eta), rtol=1e-15)


def test_intervals_on_both_scales(poisson_fit):
    g, x = poisson_fit
    eta, lo, hi = g.predict_ci(x[:30], scale="link")
    se = np.sqrt(np.einsum("ij,jk,ik->i", g.evaluate_lpmatrix(x[:30]), g.vcov(), g.evaluate_lpmatrix(x[:30])))
    assert np.allclose(hi - eta, Z95 * se, rtol=1e-10)
    assert np.allclose(eta - lo, Z95 * se, rtol=1e-10)
    mu, mlo, mhi = g.predict_ci(x[:30])
    assert np.allclose(mu, np.exp(eta)) and np.allclose(mlo, np.exp(lo)) and np.allclose(mhi, np.exp(hi))
    _, lo99, hi99 = g.predict_ci(x[:30], 0.99, "link")
    assert np.all(hi99 - lo99 > hi - lo)


@pytest.mark.parametrize("kwargs,message", [
    ({"scale": "Link"}, "scale must be 'link' or 'response', got \"Link\""),
    ({"scale": "x", "level": 2.0}, "scale must be 'link' or 'response', got \"x\""),
    ({"level": 1.0}, "level must be in (0, 1); got level=1"),
    ({"level": 0.0}, "level must be in (0, 1); got level=0"),
    ({"level": -0.5}, "level must be in (0, 1); got level=-0.5"),
    ({"level": float("nan")}, "level must be in (0, 1); got level=NaN"),
])
def test_predict_ci_messages_and_order(poisson_fit, kwargs, message):
    g, x = poisson_fit
    with pytest.raises(ValueError) as e:
        g.predict_ci(x[:3], **kwargs)
    assert str(e.value) == message


def test_level_just_below_one_is_an_error_not_an_abort(poisson_fit):
    g, x = poisson_fit
    with pytest.raises(ValueError):
        g.predict_ci(x[:3], level=1.0 - 1e-17 + 1e-16 * 0.9)


@pytest.mark.parametrize("bad", [{"level": None}, {"scale": None}])
def test_none_is_a_type_error_not_the_default(poisson_fit, bad):
    g, x = poisson_fit
    with pytest.raises(TypeError):
        g.predict_ci(x[:3], **bad)


def test_predict_diff(poisson_fit):
    g, x = poisson_fit
    d, lo, hi = g.predict_diff(x[:5], x[:5])
    assert np.all(d == 0) and np.all(lo == 0) and np.all(hi == 0)
    d, lo, hi = g.predict_diff(x[:1], x[:5])
    assert d.shape == (5,)
    assert np.allclose(d, g.predict(x[:1])[0] - g.predict(x[:5]))
    assert np.all(lo <= d) and np.all(d <= hi)
    with pytest.raises(ValueError) as e:
        g.predict_diff(x[:2], x[:3])
    assert str(e.value) == "predict_diff: row counts must match or one must be 1 (broadcast); got a=2, b=3"
    assert g.predict_diff(x[:1], x[:0])[0].shape == (0,)


def test_shift_intercept_moves_predictions(poisson_fit):
    g, x = poisson_fit
    g2 = native.FittedGam.deserialize(g.serialize())
    before = g2.predict(x[:4])
    g2.shift_intercept(0.5)
    g2.shift_intercept(0.5)
    assert np.allclose(g2.predict(x[:4]), before + 1.0)
    assert np.array_equal(g2.vcov(), g.vcov())


def test_column_errors(make_gam):
    g = make_gam(beta=(1.0, 2.0, 3.0, 4.0))  # linear terms on columns 0, 1, 2
    with pytest.raises(ValueError) as e:
        g.predict(np.zeros((2, 2)))
    assert str(e.value) == "AdditivePredictor: term 2 expects column 2 but x has only 2 columns"
    assert g.predict(np.zeros((0, 3))).shape == (0,)


def test_inverse_and_logit_links(make_gam):
    inv = make_gam(beta=(0.0, 1.0), vcov=np.eye(2) * 1e-4, link_kind="Inverse")
    assert inv.predict_response(np.zeros((1, 1)))[0] == 1.0 / 1e-300
    mu, lo, hi = inv.predict_ci(np.full((1, 1), 2.0))
    assert lo[0] > hi[0]
    logit = make_gam(beta=(0.0, 1.0), link_kind="Logit")
    p = logit.predict_response(np.array([[-800.0], [0.0], [800.0]]))
    assert np.array_equal(p, [0.0, 0.5, 1.0])


def test_coverage_of_the_true_mean():
    """95% pointwise intervals of a Gaussian smooth cover the truth at about 95% of points."""
    covered = []
    grid = np.linspace(0.02, 0.98, 100)[:, None]
    truth = np.sin(2 * np.pi * grid[:, 0])
    for seed in range(4):
        rng = np.random.default_rng(100 + seed)
        x = rng.uniform(size=(1000, 1))
        y = np.sin(2 * np.pi * x[:, 0]) + 0.4 * rng.normal(size=1000)
        g = native.fit("gaussian", x, y, k=12)
        _, lo, hi = g.predict_ci(grid, scale="link")
        covered.append(np.mean((lo <= truth) & (truth <= hi)))
    assert 0.85 <= np.mean(covered) <= 1.0


def test_random_effect_levels_in_predictions():
    # The design keeps an re term as one level index per row: predictions, intervals and the
    # written-out matrix must agree, and a level not seen in the fit (or NaN) contributes nothing.
    rng = np.random.default_rng(21)
    n = 400
    x = np.column_stack([rng.uniform(size=n), rng.integers(0, 12, n).astype(float)])
    y = np.sin(4 * x[:, 0]) + 0.3 * (x[:, 1] % 3) + rng.normal(0, 0.2, n)
    g = native.fit_additive("gaussian", x, y, [(0, "cr", 8), (1, "re")])
    new = np.array([[0.2, 3.0], [0.5, 11.0], [0.5, 12.0], [0.7, np.nan], [0.7, -1.0]])
    X = g.evaluate_lpmatrix(new)
    (first, last), = [r for r in g.term_col_ranges() if r[1] - r[0] == 12]
    assert np.array_equal(X[:, first:last].sum(axis=1), [1, 1, 0, 0, 0])
    eta = g.predict(new)
    np.testing.assert_allclose(eta, X @ g.beta, rtol=0, atol=1e-12)
    seen = X.copy()
    seen[:, first:last] = 0.0
    np.testing.assert_allclose(eta[2:], (seen @ g.beta)[2:], rtol=0, atol=1e-12)
    mid, lo, hi = g.predict_ci(new, scale="link")
    se = np.sqrt(np.einsum("ij,jk,ik->i", X, g.vcov(), X))
    np.testing.assert_allclose(hi - mid, Z95 * se, rtol=1e-10)
    np.testing.assert_allclose(mid - lo, Z95 * se, rtol=1e-10)
