import pickle

import numpy as np
import pytest

import zolvi._zolvi_native as native


@pytest.fixture(scope="module")
def sim():
    rng = np.random.default_rng(17)
    n = 1200
    x = rng.uniform(size=(n, 2))
    f = np.sin(2 * np.pi * x[:, 0]) + 0.5 * x[:, 1]
    mu = np.exp(1.0 + f)
    counts = rng.negative_binomial(2.0, 2.0 / (2.0 + mu)).astype(float)
    latent = 2.0 * f + rng.logistic(size=n)
    ordered = 1.0 + np.searchsorted([-1.0, 0.5, 2.0], latent).astype(float)
    return x, f, counts, ordered


@pytest.mark.parametrize("name", ["negbin", "nb"])
def test_negative_binomial_recovers_theta_and_curve(sim, name):
    x, f, counts, _ = sim
    g = native.fit_additive(name, x, counts, [(0, "cr", 10), (1, "cr", 10)])
    assert g.converged and g.shape_params.shape == (1,)
    assert np.exp(g.shape_params[0]) == pytest.approx(2.0, rel=0.3)
    truth = 1.0 + f
    assert np.corrcoef(g.predict(x), truth)[0, 1] > 0.97
    h = pickle.loads(pickle.dumps(g))
    assert h.shape_params.tobytes() == g.shape_params.tobytes()
    np.testing.assert_array_equal(h.predict(x[:20]), g.predict(x[:20]))


def test_ordered_categorical_recovers_the_cut_points(sim):
    x, f, _, ordered = sim
    g = native.fit_additive("ocat", x, ordered, [(0, "cr", 10), (1, "cr", 10)], r=4)
    assert g.converged and g.shape_params.shape == (2,)
    # The first cut point is fixed at -1 and the intercept takes up the offset, so the gaps between
    # the fitted cut points estimate the true gaps (1.5 and 1.5).
    cuts = -1.0 + np.cumsum(np.exp(g.shape_params))
    np.testing.assert_allclose(np.diff(np.concatenate([[-1.0], cuts])), [1.5, 1.5], atol=0.3)
    eta = g.predict(x)
    assert np.corrcoef(eta, 2.0 * f)[0, 1] > 0.95


def test_ordered_categorical_needs_its_category_count(sim):
    x, _, _, ordered = sim
    with pytest.raises(ValueError):
        native.fit_additive("ocat", x, ordered, [(0, "cr", 10)])
