"""Input that cannot mean anything is refused up front: non-finite data, negative weights, bases
larger than the data. Empty inputs give empty results, and the module writes nothing to the
process's output."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import zolvi._zolvi_native as native
from conftest import flush_c_stdio


def data(n=200, d=3, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, d))
    y = np.sin(2 * np.pi * x[:, 0]) + 0.3 * rng.normal(size=n)
    return x, y


def with_value(a, index, value):
    a = a.copy()
    a[index] = value
    return a


def counts(y):
    return np.floor(np.exp(1.0 + y)).astype(float)


X, Y = data()
NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: native.fit("gaussian", X, with_value(Y, 3, NAN)), "y must be finite; got NaN at row 3"),
        (lambda: native.fit("poisson", X, with_value(counts(Y), 0, INF)), "y must be finite; got inf at row 0"),
        (lambda: native.fit("scat", X, with_value(Y, 199, -INF)), "y must be finite; got -inf at row 199"),
        (
            lambda: native.fit("gaussian", with_value(X, (5, 0), NAN), Y),
            "x must be finite in the columns the terms read; got NaN at row 5, column 0",
        ),
        (
            lambda: native.fit_additive("gaussian", with_value(X, (2, 1), INF), Y, [((0, 1), "te", (4, 4))]),
            "x must be finite in the columns the terms read; got inf at row 2, column 1",
        ),
        (
            lambda: native.fit_additive("gaussian", with_value(X, (9, 2), -INF), Y, [(0, "cr"), (2, "parametric")]),
            "x must be finite in the columns the terms read; got -inf at row 9, column 2",
        ),
        # The families' own response checks keep their place and their words.
        (
            lambda: native.fit("bernoulli", X, with_value((Y > 0).astype(float), 4, NAN)),
            "Bernoulli requires y in [0, 1]; got y=NaN at row 4",
        ),
    ],
)
def test_non_finite_data_is_refused(call, message):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == message


def test_non_finite_values_in_an_unread_column_are_accepted():
    x = with_value(X, (7, 1), NAN)
    assert native.fit("gaussian", x, Y).converged
    assert native.fit_additive("poisson", x, counts(Y), [(0, "cr", 6), (2, "parametric")]).converged


TOO_EXTREME = (
    "Quantile (ELF) tau is too extreme for the data: n·min(tau, 1 − tau) must be at least 1 (a row expected on "
    "each side of the quantile); got tau={}, n=200"
)
AUTOMATIC = "must be finite (NaN or a value ≤ 0 chooses it from the data)"


@pytest.mark.parametrize(
    "call, message",
    [
        # +inf would fit with an infinite scale and a NaN criterion.
        (lambda: native.fit("elf", X, Y, elf_sigma=INF), f"Quantile (ELF) elf_sigma {AUTOMATIC}; got elf_sigma=inf"),
        (
            lambda: native.fit("quantile", X, Y, elf_lambda=INF),
            f"Quantile (ELF) elf_lambda {AUTOMATIC}; got elf_lambda=inf",
        ),
        (
            lambda: native.fit_additive("elf", X, Y, [(0, "cr", 6)], tau=0.3, elf_sigma=1.0, elf_lambda=INF),
            f"Quantile (ELF) elf_lambda {AUTOMATIC}; got elf_lambda=inf",
        ),
        # Fewer than one row expected below (or above) the quantile: nothing in the data locates it.
        (lambda: native.fit("elf", X, Y, tau=1e-9), TOO_EXTREME.format("0.000000001")),
        (lambda: native.fit("elf", X, Y, tau=0.004), TOO_EXTREME.format("0.004")),
        # The rounding of τ is forgiven, not a level measurably beyond the limit.
        (lambda: native.fit("elf", X, Y, tau=0.00499999999), TOO_EXTREME.format("0.00499999999")),
        (lambda: native.fit_additive("elf", X, Y, [(1, "cr", 6)], tau=0.999), TOO_EXTREME.format("0.999")),
        # ... and it comes before the check of σ.
        (lambda: native.fit("elf", X, Y, tau=0.996, elf_sigma=INF), TOO_EXTREME.format("0.996")),
    ],
)
def test_quantile_settings_that_cannot_fit_are_refused(call, message):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == message


# One row expected on a side: n·τ or n·(1 − τ) is 1 up to the rounding of τ itself (49·(1/49) and
# 20000·(1 − 0.99995) fall just below 1 in doubles). σ = −inf or λ = NaN choose from the data.
@pytest.mark.parametrize("n, tau", [(200, 0.005), (49, 1 / 49), (20000, 1 / 20000), (20000, 1 - 1 / 20000)])
def test_a_quantile_with_one_expected_row_on_its_side_fits(n, tau):
    x, y = (X, Y) if n == 200 else data(n)
    g = native.fit("elf", x, y, tau=tau, elf_sigma=-INF, elf_lambda=NAN)
    assert np.isfinite(g.scale) and g.scale > 0
    assert np.all(np.isfinite(g.beta))


@pytest.mark.parametrize("row, value, shown", [(4, -1.0, "-1"), (0, NAN, "NaN"), (199, INF, "inf")])
@pytest.mark.parametrize("family", ["gaussian", "poisson", "elf", "tweedie"])
def test_weights_must_be_finite_and_non_negative(family, row, value, shown):
    y = Y if family in ("gaussian", "elf") else counts(Y)
    with pytest.raises(ValueError) as e:
        native.fit(family, X, y, weights=with_value(np.ones(len(Y)), row, value))
    assert str(e.value) == f"weights must be finite and non-negative; got {shown} at row {row}"


@pytest.mark.parametrize("family", ["gaussian", "poisson", "binomial", "tweedie", "negbin", "ocat"])
def test_all_zero_weights_are_refused(family):
    y = {"gaussian": Y, "binomial": (Y > np.median(Y)).astype(float), "ocat": 1.0 + np.arange(len(Y)) % 3}.get(
        family, counts(Y)
    )
    kw = {"r": 3} if family == "ocat" else {}
    with pytest.raises(ValueError) as e:
        native.fit(family, X, y, weights=np.zeros(len(Y)), **kw)
    assert str(e.value) == "weights are all zero; a fit needs at least one row of positive weight"


def test_weight_checks_follow_the_family_checks():
    bad = with_value(np.ones(len(Y)), 1, -5.0)
    with pytest.raises(ValueError, match=r"^prior_weights length must match"):
        native.fit("gaussian", X, Y, weights=bad[:-1])
    with pytest.raises(ValueError, match=r"^Poisson requires y ≥ 0; got y=-1 at row 0"):
        native.fit("poisson", X, with_value(counts(Y), 0, -1.0), weights=bad)


def test_a_zero_weight_drops_its_row():
    w = with_value(np.ones(len(Y)), 11, 0.0)
    a = native.fit("gaussian", X, Y, weights=w, k=8)
    b = native.fit("gaussian", X, with_value(Y, 11, 1e6), weights=w, k=8)
    assert a.converged and b.converged
    np.testing.assert_allclose(a.beta, b.beta, rtol=1e-6, atol=1e-8)


# ---- arguments that cannot mean anything ----------------------------------------------------

ORDERED = 1.0 + np.arange(len(Y)) % 3
TERM = [(0, "cr", 6)]


@pytest.fixture(scope="module")
def host():
    return native.fit("gaussian", X, Y, k=5)


@pytest.fixture
def clear_tuning():
    yield
    native.set_outer_tuning_override()


def gaulss(**kw):
    return native.fit_gaulss(X, Y, TERM, TERM, **kw)


def shash(b):
    return native.fit_shash(TERM, [], [], [], X, Y, b=b)


def constrained(point, basis="cr"):
    return native.fit_additive("gaussian", X, Y, [(1, "linear"), (0, basis, 6, point)])


def ocat_reml(g, y, n_cats=3):
    return g.evaluate_reml_at_ocat(y, X, np.zeros(3), n_cats, [5, 5, 5])


@pytest.mark.parametrize(
    "call, message",
    [
        *[
            (lambda g, kw=kw: native.set_outer_tuning_override(**kw), f"set_outer_tuning_override: {m}")
            for kw, m in [
                ({"grad_tol": NAN}, "grad_tol must be positive and finite; got grad_tol=NaN"),
                ({"grad_tol": 0.0}, "grad_tol must be positive and finite; got grad_tol=0"),
                ({"grad_tol": -1e-7, "reml_tol": 1}, "grad_tol must be positive and finite; got grad_tol=-0.0000001"),
                ({"grad_tol": INF}, "grad_tol must be positive and finite; got grad_tol=inf"),
                ({"reml_tol": NAN}, "reml_tol must be positive and finite; got reml_tol=NaN"),
                ({"grad_tol": 1e-6, "reml_tol": -0.0}, "reml_tol must be positive and finite; got reml_tol=-0"),
                ({"reml_tol": INF}, "reml_tol must be positive and finite; got reml_tol=inf"),
            ]
        ],
        (lambda g: gaulss(tol=NAN), "fit_gaulss: tol must be positive and finite; got tol=NaN"),
        (lambda g: gaulss(tol=0.0), "fit_gaulss: tol must be positive and finite; got tol=0"),
        # Without the check this call would never return.
        (lambda g: gaulss(max_iter=2**64 - 1, tol=0.0), "fit_gaulss: tol must be positive and finite; got tol=0"),
        (lambda g: gaulss(tol=-1.0), "fit_gaulss: tol must be positive and finite; got tol=-1"),
        (lambda g: gaulss(tol=INF), "fit_gaulss: tol must be positive and finite; got tol=inf"),
        (lambda g: shash(0.0), "fit_shash: b must be positive and finite; got b=0"),
        (lambda g: shash(-2.0), "fit_shash: b must be positive and finite; got b=-2"),
        (lambda g: shash(NAN), "fit_shash: b must be positive and finite; got b=NaN"),
        (lambda g: shash(INF), "fit_shash: b must be positive and finite; got b=inf"),
        (
            lambda g: native.fit_additive("ocat", X, with_value(ORDERED, 5, 2.4), TERM, r=3),
            "Ocat requires y to be an integer in 1..=3; got y=2.4 at row 5",
        ),
        (
            lambda g: native.fit("ocat", X, with_value(ORDERED, 0, 0.5), r=3),
            "Ocat requires y to be an integer in 1..=3; got y=0.5 at row 0",
        ),
        *[
            (lambda g, i=i, v=v: ocat_reml(g, with_value(ORDERED, i, v)),
             f"Ocat requires y to be an integer in 1..=3; got y={shown} at row {i}")
            for i, v, shown in [(7, 2.5, "2.5"), (8, 4.0, "4"), (9, 0.0, "0")]
        ],
        (lambda g: ocat_reml(g, ORDERED + 1.0, n_cats=2), "Ocat requires R ≥ 3, got 2"),
        (lambda g: constrained(NAN), "fit_additive: term 1 constraint point must be finite; got NaN"),
        (lambda g: constrained(INF), "fit_additive: term 1 constraint point must be finite; got inf"),
        (lambda g: constrained(-INF, "cr_stable"), "fit_additive: term 1 constraint point must be finite; got -inf"),
        (
            lambda g: native.fit_shash([], [(0, "cr", 5, NAN)], [], [], X, Y),
            "fit_additive: term 0 constraint point must be finite; got NaN",
        ),
        (lambda g: g.shift_intercept(NAN), "shift_intercept: delta must be finite; got delta=NaN"),
        (lambda g: g.shift_intercept(-INF), "shift_intercept: delta must be finite; got delta=-inf"),
        (
            lambda g: native.fit("tweedie", X, counts(Y), tweedie_phi=INF),
            "tweedie phi must be positive and finite; got tweedie_phi=inf",
        ),
        (
            lambda g: native.fit_gaulss(X, Y * 1e200, TERM, TERM),
            "invalid parameter: gaulss: the spread of y overflows; its sum of squares about the mean is inf",
        ),
    ],
)
def test_arguments_that_cannot_mean_anything_are_refused(host, clear_tuning, call, message):
    beta = host.beta
    with pytest.raises(ValueError) as e:
        call(host)
    assert str(e.value) == message
    assert np.array_equal(host.beta, beta)


def test_whole_ordered_codes_and_finite_settings_are_accepted(host):
    assert native.fit_additive("ocat", X, ORDERED, TERM, r=3).converged
    assert ocat_reml(host, ORDERED)["converged"]
    assert constrained(0.5).converged
    g = native.fit("gaussian", X, Y, k=5)
    g.shift_intercept(-1e300)
    assert g.beta[0] == -1e300


# ---- empty inputs ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def fitted():
    return native.fit_additive("poisson", X, counts(Y), [(0, "cr", 6), ((1, 2), "te", (3, 3))])


EMPTY = np.zeros((0, 3))


@pytest.mark.parametrize(
    "call, shapes",
    [
        (lambda g: g.predict(EMPTY), [(0,)]),
        (lambda g: g.predict_response(EMPTY), [(0,)]),
        (lambda g: g.predict_ci(EMPTY), [(0,)] * 3),
        (lambda g: g.predict_ci(EMPTY, 0.9, "link"), [(0,)] * 3),
        (lambda g: g.predict_diff(EMPTY, EMPTY), [(0,)] * 3),
        (lambda g: g.predict_diff(X[:1], EMPTY), [(0,)] * 3),
        (lambda g: g.evaluate_lpmatrix(EMPTY), [(0, 14)]),
    ],
)
def test_zero_row_predictions_are_empty_and_silent(fitted, call, shapes, capfd):
    capfd.readouterr()
    out = call(fitted)
    flush_c_stdio()
    assert [a.shape for a in (out if isinstance(out, tuple) else (out,))] == shapes
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: native.fit("gaussian", np.zeros((0, 1)), np.zeros(0)),
            "setup_cr_design: basis dimension k=10 but x has only 0 rows",
        ),
        (lambda: native.fit("poisson", np.zeros((0, 1)), np.zeros(0), design="re"), "Re basis: x is empty"),
        (
            lambda: native.fit_additive("gaussian", np.zeros((0, 2)), np.zeros(0), [(1, "parametric")]),
            "Additive term 0 has basis dimension 1 but x has only 0 rows",
        ),
    ],
)
def test_zero_row_fits_are_refused_silently(call, message, capfd):
    capfd.readouterr()
    with pytest.raises(ValueError) as e:
        call()
    flush_c_stdio()
    assert str(e.value) == message
    assert capfd.readouterr() == ("", "")


# ---- sizes that cannot be honoured ----------------------------------------------------------

# Each call runs in a child under an address-space limit, so a size that slips through fails the
# test with a MemoryError or a crash instead of taking the machine's memory.
CHILD = textwrap.dedent(
    """
    import resource, sys
    import numpy as np
    limit = 2 << 30
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    import zolvi._zolvi_native as native
    n, d = int(sys.argv[2]), int(sys.argv[3])
    rng = np.random.default_rng(0)
    x = rng.uniform(size=(n, d))
    y = x[:, 0] + rng.normal(size=n)
    try:
        eval(sys.argv[1])
        print("no error")
    except BaseException as e:
        print(f"{type(e).__name__}: {e}")
    """
)


def run_limited(call, n=200, d=16):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    done = subprocess.run(
        [sys.executable, "-c", CHILD, call, str(n), str(d)], capture_output=True, text=True, env=env, timeout=120
    )
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


HUGE = 2**63


@pytest.mark.parametrize(
    "call, message",
    [
        ("native.fit('gaussian', x, y, k=2**63)", f"setup_cr_design: basis dimension k={HUGE} but x has only 200 rows"),
        (
            "native.fit('gaussian', x, y, k=2**63, design='cr_stable')",
            f"setup_cr_stable_design: basis dimension k={HUGE} but x has only 200 rows",
        ),
        ("native.fit('gaussian', x, y, k=12000)", "setup_cr_design: basis dimension k=12000 but x has only 200 rows"),
        ("native.fit_additive('gaussian', x, y, [(0, 'cr', 2**63)])", f"Additive term 0 has basis dimension {HUGE}"),
        (
            "native.fit_additive('gaussian', x, y, [(1, 'cr', 5), (0, 'cr_stable', 2**63)])",
            f"Additive term 1 has basis dimension {HUGE}",
        ),
        ("native.fit_additive('gaussian', x, y, [((0, 1), 'te', (2**63, 5))])", "Additive term 0 has basis dimension "),
        ("native.fit_additive('gaussian', x, y, [((0, 1), 'te', (1000, 1000))])", "Additive term 0 has basis dimension 1000000 "),
        ("native.fit_additive('gaussian', x, y, [((0, 1), 'ti', (5, 2**63))])", "Additive term 0 has basis dimension "),
        ("native.fit_additive('gaussian', x, y, [((0, 1, 2), 'te_multi', (5, 2**63, 5))])", "Additive term 0 has basis dimension "),
        (
            "native.fit_additive('gaussian', x, y, [(tuple(range(16)), 'te_multi', (3,) * 16)])",
            "Additive term 0 has basis dimension 43046721 but x has only 200 rows",
        ),
        ("native.fit_additive('gaussian', x, y, [((0, 1), 'tp', 2**63)])", f"tps term k={HUGE} cannot exceed n=200"),
        (
            "native.fit_additive('gaussian', x, y, [(0, 'cr', 100), (1, 'cr', 100), (2, 'cr', 10)])",
            "Additive design has 208 columns but x has only 200 rows (more columns than rows from term 2 on)",
        ),
    ],
)
def test_oversized_bases_are_refused_before_allocation(call, message):
    assert run_limited(call).startswith("ValueError: " + message)


def test_memory_error_names_the_allocation():
    # Within the size rules (19881 coefficients for 20000 rows), beyond the child's memory.
    out = run_limited("native.fit_additive('gaussian', x, y, [((0, 1), 'te', (141, 141))])", n=20000, d=2)
    assert out == "MemoryError: out of memory while allocating the basis of additive term 0 over 20000 rows"
