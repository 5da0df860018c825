import math
import pickle

import numpy as np
import pytest

import zolvi._zolvi_native as native
from conftest import linear_terms, record_json

ARRAYS = ["beta", "rho", "lambda", "edf_per_term", "shape_params"]


def test_attributes_read_the_record(make_gam):
    g = make_gam(beta=(1.0, -2.0, 0.25), rho=(0.5, -1.0), edf_per_term=(2.5, 1.5), scale=0.75, edf_total=5.0,
                 n=123, n_iters=7, converged=False, reml_value=-3.5, shape_params=(0.1,))
    assert g.beta.tolist() == [1.0, -2.0, 0.25]
    assert g.rho.tolist() == [0.5, -1.0]
    assert getattr(g, "lambda").tolist() == np.exp([0.5, -1.0]).tolist()
    assert g.edf_per_term.tolist() == [2.5, 1.5]
    assert (g.scale, g.edf_total, g.reml_value) == (0.75, 5.0, -3.5)
    assert (g.n, g.n_iters) == (123, 7) and type(g.n) is int
    assert g.converged is False
    assert g.shape_params.tolist() == [0.1]
    for name in ARRAYS:
        a = getattr(g, name)
        assert a.dtype == np.float64 and a.ndim == 1
    v = g.vcov()
    assert v.shape == (3, 3) and v.dtype == np.float64
    assert v.tolist() == (np.arange(1.0, 10.0).reshape(3, 3) / 8.0).tolist()


def test_shape_params_of_a_family_without_them_is_an_empty_array(make_gam):
    g = make_gam()
    assert g.shape_params.shape == (0,)
    assert g.converged is True


@pytest.mark.parametrize("name", ARRAYS)
def test_every_array_read_is_a_fresh_copy(make_gam, name):
    g = make_gam(rho=(0.5,), edf_per_term=(1.0,), shape_params=(3.0,))
    first = getattr(g, name)
    second = getattr(g, name)
    assert first is not second and not np.shares_memory(first, second)
    before = second.copy()
    first[:] = 99.0
    assert np.array_equal(getattr(g, name), before)


def test_vcov_is_a_fresh_copy(make_gam):
    g = make_gam()
    v = g.vcov()
    v[:] = 0.0
    assert g.vcov()[0, 0] == 1.0 / 8.0


@pytest.mark.parametrize("name", ARRAYS + ["scale", "n", "converged", "fit_stats"])
def test_attributes_are_read_only(make_gam, name):
    g = make_gam()
    with pytest.raises(AttributeError):
        setattr(g, name, 1)
    with pytest.raises(AttributeError):
        delattr(g, name)


def test_fit_stats_keys_values_and_order(make_gam):
    stats = make_gam(stats=(4, 9, 8, 2, 10, 35)).fit_stats
    assert list(stats) == [
        "outer_iterations", "line_search_trials", "no_refresh_attempts", "no_refresh_hits", "inner_pirls_calls",
        "inner_pirls_iterations_total", "pirls_iters_per_call", "no_refresh_hit_rate",
    ]
    assert [stats[k] for k in list(stats)[:6]] == [4, 9, 8, 2, 10, 35]
    assert stats["pirls_iters_per_call"] == 3.5
    assert stats["no_refresh_hit_rate"] == 0.25


def test_fit_stats_ratios_are_zero_without_denominator(make_gam):
    stats = make_gam(stats=(3, 0, 0, 0, 0, 0)).fit_stats
    assert stats["pirls_iters_per_call"] == 0.0 and stats["no_refresh_hit_rate"] == 0.0
    assert type(stats["pirls_iters_per_call"]) is float


def test_counters_beyond_int64_arrive_unsigned(make_gam):
    big = 2**64 - 1
    stats = make_gam(stats=(big, 0, 0, 0, 1, big)).fit_stats
    assert stats["outer_iterations"] == big
    assert stats["pirls_iters_per_call"] == float(big)


def test_term_col_ranges_of_a_single_term_design(make_gam):
    assert make_gam(beta=(0.0, 1.0)).term_col_ranges() == [(1, 2)]


def test_term_col_ranges_of_an_additive_design(make_gam):
    g = make_gam(beta=(0.5, 1.0, 2.0, 3.0), predictor=linear_terms(3))
    assert g.term_col_ranges() == [(1, 2), (2, 3), (3, 4)]


def test_shift_intercept_moves_only_the_intercept(make_gam):
    g = make_gam(beta=(1.0, -2.0))
    vcov, reml, edf = g.vcov(), g.reml_value, g.edf_total
    assert g.shift_intercept(0.5) is None
    g.shift_intercept(delta=0.5)
    assert g.beta.tolist() == [2.0, -2.0]
    assert np.array_equal(g.vcov(), vcov) and g.reml_value == reml and g.edf_total == edf


def test_shift_intercept_accepts_what_float_accepts(make_gam):
    g = make_gam(beta=(1.0, -2.0))
    g.shift_intercept(1)
    g.shift_intercept(np.float32(0.25))

    class Half:
        def __float__(self):
            return 0.5

    g.shift_intercept(Half())
    assert g.beta[0] == 2.75


BIG = str(int(1e308))  # as messages write it: every digit, no exponent


@pytest.mark.parametrize("intercept, delta, error, message", [
    *[(1.0, d, TypeError, "argument 'delta': ") for d in ("0.5", None, [0.5])],
    # Finite, but the sum is not: every later prediction would be infinite.
    (1e308, 1e308, ValueError, f"shift_intercept: delta must leave the intercept ({BIG}) finite; got delta={BIG}"),
    (-1e308, -1e308, ValueError, f"shift_intercept: delta must leave the intercept (-{BIG}) finite; got delta=-{BIG}"),
])
def test_shift_intercept_refuses_and_changes_nothing(make_gam, intercept, delta, error, message):
    g = make_gam(beta=(intercept, -2.0))
    with pytest.raises(error) as e:
        g.shift_intercept(delta)
    if error is TypeError:
        assert str(e.value).startswith(message) and e.value.__cause__ is not None
    else:
        assert str(e.value) == message
    assert g.beta.tolist() == [intercept, -2.0]
    g.shift_intercept(-intercept)  # the borrow was given back
    assert g.beta[0] == 0.0


def test_reentrant_read_during_shift_intercept_is_refused(make_gam):
    g = make_gam(beta=(1.0, -2.0))

    class Sneaky:
        def __float__(self):
            g.beta  # a shared borrow while the exclusive one is held
            return 1.0

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        g.shift_intercept(Sneaky())
    assert g.beta.tolist() == [1.0, -2.0]


def test_reentrant_shift_during_shift_intercept_is_refused(make_gam):
    g = make_gam(beta=(1.0, -2.0))

    class Nested:
        def __float__(self):
            g.shift_intercept(1.0)
            return 1.0

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        g.shift_intercept(Nested())
    assert g.beta.tolist() == [1.0, -2.0]


# ---- persistence ------------------------------------------------------------------------------


def attributes(g):
    return (
        [getattr(g, name).tobytes() for name in ARRAYS]
        + [g.vcov().tobytes(), g.term_col_ranges(), g.fit_stats]
        + [np.float64(v).tobytes() for v in (g.scale, g.edf_total, g.reml_value)]
        + [g.n, g.n_iters, g.converged]
    )


def test_binary_round_trip_is_bit_for_bit(make_gam):
    g = make_gam(beta=(1.0 / 3.0, -0.0), rho=(0.1,), edf_per_term=(1.25,), shape_params=(7.5,))
    frame = g.serialize()
    assert type(frame) is bytes and frame[:5] == b"ZOLVI"
    assert attributes(native.FittedGam.deserialize(frame)) == attributes(g)
    assert native.FittedGam.deserialize(bytes=frame).serialize() == frame


def test_binary_round_trip_keeps_nan(make_gam):
    frame = make_gam(scale=0.8125, reml_value=-0.40625).serialize()
    for value in (0.8125, -0.40625):
        assert frame.count(np.float64(value).tobytes()) == 1
        frame = frame.replace(np.float64(value).tobytes(), np.float64(math.nan).tobytes())
    g = native.FittedGam.deserialize(frame)
    assert math.isnan(g.scale) and math.isnan(g.reml_value)
    assert native.FittedGam.deserialize(g.serialize()).serialize() == frame
    with pytest.raises(ValueError):
        native.FittedGam.deserialize_json(g.serialize_json())


def test_pickle_goes_through_the_binary_form(make_gam):
    g = make_gam(beta=(1.0, -2.0))
    g.shift_intercept(0.5)
    loader, args = g.__reduce__()
    assert loader == native.FittedGam.deserialize
    assert args == (g.serialize(),)
    h = pickle.loads(pickle.dumps(g))
    assert type(h) is native.FittedGam
    assert h.beta.tolist() == [1.5, -2.0]
    assert attributes(h) == attributes(g)


def test_json_round_trip(make_gam):
    g = make_gam(beta=(0.1, 1e-300), rho=(-2.0,), edf_per_term=(3.0,))
    text = g.serialize_json()
    assert type(text) is str
    assert attributes(native.FittedGam.deserialize_json(s=text)) == attributes(g)


@pytest.mark.parametrize("data,message", [
    (b"", "FittedGam::deserialize: buffer too short (0 < 17 header bytes)"),
    (b"abc", "FittedGam::deserialize: buffer too short (3 < 17 header bytes)"),
])
def test_deserialize_refuses_short_buffers(data, message):
    with pytest.raises(ValueError) as e:
        native.FittedGam.deserialize(data)
    assert str(e.value) == message


def test_deserialize_of_json_text_is_a_bad_magic(make_gam):
    with pytest.raises(ValueError, match="^FittedGam::deserialize: bad magic"):
        native.FittedGam.deserialize(make_gam().serialize_json().encode())


def test_deserialize_json_of_an_empty_object():
    with pytest.raises(ValueError) as e:
        native.FittedGam.deserialize_json("{}")
    assert str(e.value) == (
        "FittedGam::deserialize_json: parse failed at line 1, column 2: missing field `beta` at line 1 column 2"
    )


@pytest.mark.parametrize("data", ["text", bytearray(b"abc"), memoryview(b"abc"), None])
def test_deserialize_takes_only_bytes(data):
    with pytest.raises(TypeError, match="^argument 'bytes': "):
        native.FittedGam.deserialize(data)


def test_bytes_subclass_is_accepted(make_gam):
    class Frame(bytes):
        pass

    g = make_gam()
    assert native.FittedGam.deserialize(Frame(g.serialize())).serialize() == g.serialize()


def test_deserialize_json_takes_only_str():
    with pytest.raises(TypeError, match="^argument 's': "):
        native.FittedGam.deserialize_json(b"{}")
    with pytest.raises(UnicodeEncodeError):
        native.FittedGam.deserialize_json("\ud800")


def test_serialize_writes_the_shifted_intercept(make_gam):
    g = make_gam(beta=(1.0, -2.0))
    g.shift_intercept(0.25)
    assert native.FittedGam.deserialize(g.serialize()).beta[0] == 1.25
    assert native.FittedGam.deserialize_json(g.serialize_json()).beta[0] == 1.25


def test_inconsistent_records_are_refused():
    with pytest.raises(ValueError):
        native.FittedGam.deserialize_json(record_json(beta=(1.0, 2.0), vcov=np.eye(3)))
