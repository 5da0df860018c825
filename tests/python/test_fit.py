# End-to-end fits through `fit`.
import numpy as np
import pytest

import zolvi._zolvi_native as native


def simulated(family, n, seed=7):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 1))
    f = np.sin(2 * np.pi * x[:, 0])
    if family == "gaussian":
        y = f + 0.3 * rng.normal(size=n)
    elif family in ("poisson", "quasipoisson"):
        y = rng.poisson(np.exp(1.0 + f)).astype(float)
    elif family in ("bernoulli", "binomial", "quasibinomial"):
        y = (rng.uniform(size=n) < 1.0 / (1.0 + np.exp(-f))).astype(float)
    elif family in ("Gamma", "gamma"):
        y = rng.gamma(5.0, np.exp(1.0 + 0.5 * f) / 5.0)
    elif family in ("inverse_gaussian", "inverse.gaussian"):
        y = rng.wald(np.exp(0.5 + 0.3 * f), 20.0)
    elif family in ("elf", "quantile"):
        y = f + 0.3 * rng.normal(size=n)
    else:
        raise AssertionError(family)
    return x, y


def true_mean(family, x):
    f = np.sin(2 * np.pi * x)
    if family in ("gaussian", "elf", "quantile"):
        return f  # the median of symmetric noise is the mean
    if family in ("poisson", "quasipoisson"):
        return np.exp(1.0 + f)
    if family in ("bernoulli", "binomial", "quasibinomial"):
        return 1.0 / (1.0 + np.exp(-f))
    if family in ("Gamma", "gamma"):
        return np.exp(1.0 + 0.5 * f)
    return np.exp(0.5 + 0.3 * f)


NO_SHAPE = ["gaussian", "bernoulli", "poisson", "quasipoisson", "quasibinomial", "Gamma", "gamma",
            "inverse_gaussian", "elf"]


@pytest.mark.parametrize("n", [400, 10000])
@pytest.mark.parametrize("family", NO_SHAPE)
def test_families_without_shape_parameters_fit(family, n):
    x, y = simulated(family, n)
    g = native.fit(family, x, y)
    assert type(g) is native.FittedGam
    assert g.converged is True
    assert g.n == n
    assert g.rho.shape == (1,) and g.shape_params.shape == (0,)
    assert g.beta.shape == (10,) and g.vcov().shape == (10, 10)
    assert g.term_col_ranges() == [(1, 10)]
    assert 1.0 < g.edf_total < 10.0
    # The fitted curve follows the true mean function.
    grid = np.linspace(0.05, 0.95, 50)[:, None]
    truth = true_mean(family, grid[:, 0])
    fitted = g.predict_response(grid) if family not in ("elf", "quantile") else g.predict(grid)
    tol = 0.25 if n == 400 else 0.1
    assert np.max(np.abs(fitted - truth)) < tol * (np.max(truth) - np.min(truth))


def test_a_response_reproduced_exactly_has_a_scale_not_below_zero():
    # The penalty's share of the scale is a quadratic form that cancels to rounding at an exact
    # fit; about half of these data sets once reported a scale, and variances, just below zero.
    for seed in range(50):
        rng = np.random.default_rng(seed)
        x = rng.uniform(size=(100, 1))
        y = 1.0 + 2.0 * x[:, 0]
        for design, weights in [("cr", None), ("cr_stable", rng.uniform(0.5, 2.0, size=100))]:
            g = native.fit("gaussian", x, y, weights, design=design)
            assert g.scale >= 0.0, (seed, design)
            assert np.all(np.diag(g.vcov()) >= 0.0), (seed, design)


def test_keyword_and_positional_calls_agree():
    x, y = simulated("poisson", 400)
    a = native.fit("poisson", x, y)
    b = native.fit(y=y, family_name="poisson", x=x)
    c = native.fit("poisson", x, y, None)
    assert a.serialize() == b.serialize() == c.serialize()


def test_any_layout_of_x_gives_the_same_fit():
    x, y = simulated("gaussian", 400)
    wide = np.column_stack([x[:, 0], np.zeros(400)])
    transposed = np.ascontiguousarray(wide.T).T
    assert not transposed.flags.c_contiguous
    assert native.fit("gaussian", transposed, y).serialize() == native.fit("gaussian", wide.copy(), y).serialize()


def test_gamma_spellings_fit_different_links():
    x, y = simulated("gamma", 400)
    inverse = native.fit("Gamma", x, y)
    log = native.fit("gamma", x, y)
    assert not np.allclose(inverse.beta, log.beta)
    assert inverse.beta[0] > 0 and abs(log.beta[0] - np.log(np.mean(y))) < 0.2


@pytest.mark.parametrize("family,y,message", [
    ("Gamma", [1.0, 0.0, -2.0], "Gamma requires y > 0; got y=0 at row 1"),
    ("poisson", [0.0, 3.0, -0.5], "Poisson requires y ≥ 0; got y=-0.5 at row 2"),
    ("bernoulli", [0.0, 1.0, 1.5], "Bernoulli requires y in [0, 1]; got y=1.5 at row 2"),
])
def test_response_domain_messages(family, y, message):
    x = np.array([[0.0], [0.0], [1.0]])  # two levels and the intercept: as many columns as rows
    with pytest.raises(ValueError) as e:
        native.fit(family, x, np.array(y), design="re")
    assert str(e.value) == message


def test_row_count_mismatch_is_reported_before_weight_length():
    x, y = simulated("gaussian", 5)
    with pytest.raises(ValueError) as e:
        native.fit("gaussian", x, y[:4], weights=np.ones(3), k=5)
    assert str(e.value) == "x and y must have the same number of rows; got x.nrows()=5, y.len()=4"
    with pytest.raises(ValueError) as e:
        native.fit("gaussian", np.round(x), y, weights=np.ones(4), design="re")
    assert str(e.value) == "prior_weights length must match x rows; got weights.len()=4, x.nrows()=5"
