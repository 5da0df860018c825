import json

import numpy as np
import pytest

import zolvi._zolvi_native as native


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    n = 300
    x = rng.uniform(size=(n, 3))
    x[:, 2] = rng.integers(0, 4, n)
    y = np.sin(2 * np.pi * x[:, 0]) + 0.5 * x[:, 1] + 0.2 * x[:, 2] + 0.3 * rng.normal(size=n)
    return x, y


def term_record(fit, i=0):
    return json.loads(fit.serialize_json())["predictor"]["Additive"]["term_predictors"][i]


def dims(arr):
    return arr["dim"]


@pytest.mark.parametrize(
    "term, check",
    [
        ((0, "cr"), lambda r: dims(r["Cr"]["knots"]) == [10]),
        ((0, "cr", 12), lambda r: dims(r["Cr"]["knots"]) == [12]),
        (((0, 1), "te"), lambda r: dims(r["Tensor"]["knots_a"]) == [10] and dims(r["Tensor"]["knots_b"]) == [10]),
        (((0, 1), "te", (4, 6)), lambda r: dims(r["Tensor"]["knots_a"]) == [4] and dims(r["Tensor"]["knots_b"]) == [6]),
        (((0, 1), "tp"), lambda r: dims(r["Tps"]["knots"]) == [20, 2]),
        (((0, 1), "tp", 15), lambda r: dims(r["Tps"]["knots"]) == [15, 2]),
        (((0, 1, 2), "te_multi"), lambda r: [dims(k) for k in r["TensorMulti"]["knots"]] == [[5]] * 3),
    ],
)
def test_term_defaults_reach_the_design(data, term, check):
    x, y = data
    assert check(term_record(native.fit_additive("gaussian", x, y, [term])))


def test_equivalent_term_spellings(data):
    x, y = data
    same = [
        ([(0, "cr", 12, None)], [(0, "cr", 12)]),
        ([(0, "linear")], [(0, "parametric")]),
        # Elements past those a basis reads are ignored, and named tuples and list subclasses work.
        ([(2, "re", "ignored", None, 5)], [(2, "re")]),
        ([(np.int64(0), "cr", np.uint8(8))], [(0, "cr", 8)]),
    ]
    from collections import namedtuple

    Term = namedtuple("Term", "col basis k")

    class Terms(list):
        pass

    same.append((Terms([Term(0, "cr", 8)]), [(0, "cr", 8)]))
    for a, b in same:
        fa = native.fit_additive("gaussian", x, y, a)
        fb = native.fit_additive("gaussian", x, y, b)
        np.testing.assert_array_equal(fa.beta, fb.beta)


def test_ti_drops_the_main_effects(data):
    x, y = data
    te = native.fit_additive("gaussian", x, y, [((0, 1, 2), "te_multi")])
    ti = native.fit_additive("gaussian", x, y, [((0, 1, 2), "ti")])
    # 5*5*5 - 1 columns, against (4*4*4) - 1 after each margin is centred too.
    assert te.term_col_ranges() == [(1, 125)]
    assert ti.term_col_ranges() == [(1, 64)]


def test_constraint_point_pins_the_smooth(data):
    x, y = data
    g = native.fit_additive("gaussian", x, y, [(0, "cr", 12, 0.5)])
    at = g.predict(np.array([[0.5, 0.0, 0.0]]))
    assert at[0] == pytest.approx(g.beta[0], abs=1e-10)
    centred = native.fit_additive("gaussian", x, y, [(0, "cr", 12)])
    assert centred.predict(np.array([[0.5, 0.0, 0.0]]))[0] != pytest.approx(centred.beta[0], abs=1e-6)


def test_two_terms_in_list_order(data):
    x, y = data
    g = native.fit_additive("gaussian", x, y, [(0, "cr", 10), (2, "re")])
    assert g.rho.shape == (2,)
    ranges = g.term_col_ranges()
    assert len(ranges) == 2 and ranges[0][0] == 1 and ranges[0][1] == ranges[1][0]
    assert ranges[1][1] == len(g.beta)
    assert g.converged


BASIS = ("fit_additive: term 0 basis must be 'cr', 'cr_stable', 're', 'parametric' (alias 'linear'), "
         "'te', 'te_multi', 'ti', or 'tp'; got ")
UNIVARIATE = "fit_additive: univariate term 0 first element must be an integer column index"


@pytest.mark.parametrize(
    "terms, exc, message",
    [
        ([[0, "cr"]], ValueError, "fit_additive: term 0 must be a tuple; got [0, 'cr']"),
        ([(0, "cr"), "x"], ValueError, "fit_additive: term 1 must be a tuple; got 'x'"),
        ([(0,)], ValueError, "fit_additive: term 0 tuple must have at least 2 elements"),
        ([((0,), "tp")], ValueError, "fit_additive: tps term 0 cols tuple must have at least 2 elements"),
        ([(0, "tp")], ValueError, "fit_additive: tps term 0 first element must be a tuple of column indices"),
        ([(0, "te")], ValueError, "fit_additive: tensor term 0 first element must be a (col_a, col_b) tuple"),
        ([((0, 1, 2), "te")], ValueError, "fit_additive: tensor term 0 cols tuple must have exactly 2 elements"),
        ([((0, 1), "te", 8)], ValueError, "fit_additive: tensor term 0 k must be a (k_a, k_b) tuple"),
        ([((0, 1), "te", (8,))], ValueError, "fit_additive: tensor term 0 k tuple must have exactly 2 elements"),
        ([(0, "ti")], ValueError, "fit_additive: term 0 first element must be a tuple of column indices"),
        ([((0,), "te_multi")], ValueError, "fit_additive: term 0 cols tuple must have at least 2 elements"),
        ([((0, 1), "ti", 4)], ValueError, "fit_additive: term 0 k must be a tuple of marginal basis dims"),
        ([((0, 1, 2), "ti", (4, 4))], ValueError,
         "fit_additive: term 0 k tuple length (2) must match cols length (3)"),
        ([(0, "CR")], ValueError, BASIS + '"CR"'),
        ([(0, "")], ValueError, BASIS + '""'),
        ([(0.0, "cr")], ValueError, UNIVARIATE),
        ([((0, 1), "CR")], ValueError, UNIVARIATE),
        ([(-1, "cr")], ValueError, UNIVARIATE),
        ([(2**64, "re")], ValueError, UNIVARIATE),
        ([], ValueError, "fit_additive: terms list must be non-empty"),
    ],
)
def test_term_errors(data, terms, exc, message):
    x, y = data
    # An unknown family is reported only once every term parsed.
    with pytest.raises(exc) as info:
        native.fit_additive("no-such-family", x, y, terms)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "terms, exc",
    [
        ([(0, 5)], TypeError),  # the basis name is not a str
        ([((0, -1), "te")], OverflowError),  # conversion errors pass unchanged
        ([((0, 1.5), "tp")], TypeError),
        ([(0, "cr", -3)], OverflowError),
        ([(0, "cr", 10, "here")], TypeError),
        ([((0, 1), "te", (4, 2**64))], OverflowError),
    ],
)
def test_conversion_errors_pass_unchanged(data, terms, exc):
    x, y = data
    with pytest.raises(exc) as info:
        native.fit_additive("gaussian", x, y, terms)
    assert type(info.value) is exc
    assert "fit_additive: term" not in str(info.value) or exc is TypeError


def test_terms_must_be_a_list(data):
    x, y = data
    with pytest.raises(TypeError, match="argument 'terms'"):
        native.fit_additive("gaussian", x, y, ((0, "cr"),))


def test_family_and_design_errors_after_the_terms(data):
    x, y = data
    with pytest.raises(ValueError, match='^unknown family "no-such-family"'):
        native.fit_additive("no-such-family", x, y, [(0, "cr")])
    with pytest.raises(ValueError, match="Additive term 0 reads column 7 but x has only 3 columns"):
        native.fit_additive("gaussian", x, y, [(7, "cr")])


@pytest.mark.parametrize("k_per_term", [[10, 10], (10, 10), np.array([10, 10], dtype=np.int32)])
def test_k_per_term_converts(make_gam, k_per_term):
    g = make_gam()
    y, x, theta = np.zeros(3), np.zeros((3, 1)), np.zeros(1)
    for method in (g.evaluate_reml_at_negbin, g.evaluate_reml_at_scat, g.evaluate_reml_at_tweedie):
        try:
            method(y, x, theta, k_per_term)
        except (TypeError, OverflowError):
            raise
        except Exception:
            pass  # conversion passed; the body decides the rest


@pytest.mark.parametrize(
    "k_per_term, exc",
    [("10", TypeError), ({10}, TypeError), ({0: 10}, TypeError), (10, TypeError), ([10, 2.5], TypeError),
     ([10, -1], OverflowError)],
)
def test_k_per_term_refusals(make_gam, k_per_term, exc):
    g = make_gam()
    y, x, theta = np.zeros(3), np.zeros((3, 1)), np.zeros(1)
    with pytest.raises(exc) as info:
        g.evaluate_reml_at_negbin(y, x, theta, k_per_term)
    assert type(info.value) is exc
    if exc is TypeError:
        assert "argument 'k_per_term'" in str(info.value)
    with pytest.raises(exc):
        g.evaluate_reml_at_ocat(y, x, theta, 3, k_per_term)


def test_additive_intervals_cover_the_truth():
    """Four smooths at n = 2000: 95% intervals cover the true mean at about 95% of points."""
    fs = (
        lambda v: np.sin(np.pi * v),
        lambda v: np.exp(2 * v) / 3,
        lambda v: 0.8 * (v - 0.5) ** 2 * 4,
        lambda v: 0.0 * v,
    )

    def truth(x):
        return 1.0 + sum(f(x[:, j]) for j, f in enumerate(fs))

    covered = []
    for seed in range(3):
        rng = np.random.default_rng(300 + seed)
        x = rng.uniform(size=(2000, 4))
        y = truth(x) + 0.5 * rng.normal(size=2000)
        g = native.fit_additive("gaussian", x, y, [(j, "cr", 10) for j in range(4)])
        assert g.converged
        assert np.all(g.edf_per_term < 8.0)  # k = 10: no term uses its whole basis
        assert g.edf_per_term[3] < 2.5  # the null term keeps little more than its linear part
        grid = rng.uniform(0.02, 0.98, size=(200, 4))
        _, lo, hi = g.predict_ci(grid, scale="link")
        t = truth(grid)
        covered.append(np.mean((lo <= t) & (t <= hi)))
    assert 0.85 <= np.mean(covered) <= 1.0


def test_poisson_additive_with_tensor_and_random_effect():
    rng = np.random.default_rng(11)
    n = 1500
    x = rng.uniform(size=(n, 3))
    x[:, 2] = rng.integers(0, 6, n)
    effects = rng.normal(0, 0.3, 6)
    eta = 0.5 + np.sin(3 * x[:, 0]) * np.cos(3 * x[:, 1]) + effects[x[:, 2].astype(int)]
    y = rng.poisson(np.exp(eta)).astype(float)
    g = native.fit_additive("poisson", x, y, [((0, 1), "te", (5, 5)), (2, "re")])
    assert g.converged and g.rho.shape == (3,)
    fitted = g.predict(x)
    assert np.corrcoef(fitted, eta)[0, 1] > 0.9


def test_fits_on_several_threads_match_fits_one_after_another():
    # Each fit keeps its state to itself: run side by side (the interpreter lock is released),
    # the results are those of the same fits run in turn.
    import threading

    rng = np.random.default_rng(8)
    n = 3000
    x = np.column_stack([rng.uniform(size=n), rng.uniform(size=n), rng.integers(0, 20, n).astype(float)])
    eta = 0.5 + np.sin(3 * x[:, 0]) + 0.5 * x[:, 1] + 0.1 * (x[:, 2] % 5)
    cases = [
        ("poisson", rng.poisson(np.exp(eta)).astype(float), [(0, "cr", 10), (1, "cr", 6), (2, "re")]),
        ("binomial", (rng.uniform(size=n) < 1 / (1 + np.exp(1 - eta))).astype(float), [(0, "cr", 8), (1, "cr", 8)]),
        ("gaussian", eta + rng.normal(0, 0.3, n), [(0, "cr", 10), (2, "re")]),
        ("gamma", np.exp(eta) * rng.gamma(5.0, 0.2, n), [((0, 1), "te", (5, 5))]),
    ] * 2
    one_by_one = [native.fit_additive(f, x, y, t) for f, y, t in cases]
    together = [None] * len(cases)

    def run(i):
        f, y, t = cases[i]
        together[i] = native.fit_additive(f, x, y, t)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(cases))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for a, b in zip(one_by_one, together):
        assert np.array_equal(a.beta, b.beta)
        assert np.array_equal(a.vcov(), b.vcov())
        assert a.edf_total == b.edf_total and a.reml_value == b.reml_value
