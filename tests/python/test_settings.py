import threading

import numpy as np
import pytest

import zolvi._zolvi_native as native


@pytest.fixture(autouse=True)
def clear_settings():
    yield
    native.set_outer_algorithm()
    native.set_outer_tuning_override()


@pytest.mark.parametrize("algorithm", ["REML", "Newton", "fREML", "FellnerSchall", "fellner-schall", None])
def test_accepted_algorithms(algorithm):
    assert native.set_outer_algorithm(algorithm) is None
    assert native.set_outer_algorithm(algorithm=algorithm) is None


@pytest.mark.parametrize("algorithm,shown", [
    ("reml", '"reml"'), ("newton", '"newton"'), ("FREML", '"FREML"'), ("", '""'), ('a"b', '"a\\"b"'),
])
def test_unknown_algorithms_are_refused(algorithm, shown):
    with pytest.raises(ValueError) as e:
        native.set_outer_algorithm(algorithm)
    assert str(e.value) == f"algorithm must be 'REML' or 'fREML' (got {shown})"


def test_algorithm_of_another_type_is_an_argument_error():
    with pytest.raises(TypeError, match="^argument 'algorithm': ") as e:
        native.set_outer_algorithm(1)
    assert e.value.__cause__ is not None


@pytest.mark.parametrize("kw", [
    {}, {"grad_tol": 1e-6}, {"reml_tol": 1e-4}, {"grad_tol": 5e-324, "reml_tol": 1e300},
    {"grad_tol": None, "reml_tol": None}, {"grad_tol": 1},
])
def test_tuning_override_accepts_positive_finite_floats(kw):
    assert native.set_outer_tuning_override(**kw) is None


def test_a_refused_tolerance_leaves_the_earlier_override_in_place():
    x, y = _data()
    native.set_outer_tuning_override(grad_tol=1e3, reml_tol=1e3)
    loose = native.fit("gaussian", x, y)
    with pytest.raises(ValueError):
        native.set_outer_tuning_override(grad_tol=0.0)
    assert native.fit("gaussian", x, y).fit_stats == loose.fit_stats


def test_tuning_values_that_are_not_floats_name_their_argument():
    with pytest.raises(TypeError, match="^argument 'grad_tol': "):
        native.set_outer_tuning_override("1e-6")
    with pytest.raises(TypeError, match="^argument 'reml_tol': "):
        native.set_outer_tuning_override(1e-6, reml_tol=[1])


def _data(n=200, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 1))
    y = np.sin(2 * np.pi * x[:, 0]) + 0.3 * rng.normal(size=n)
    return x, y


def test_a_setting_made_on_one_thread_does_not_reach_another():
    x, y = _data()
    baseline = native.fit("gaussian", x, y)
    native.set_outer_tuning_override(grad_tol=1e3, reml_tol=1e3)
    loose = native.fit("gaussian", x, y)
    results = {}

    def other():
        results["fit"] = native.fit("gaussian", x, y)

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert np.array_equal(results["fit"].beta, baseline.beta)
    assert loose.fit_stats["outer_iterations"] <= baseline.fit_stats["outer_iterations"]


def test_the_interpreter_lock_is_released_during_a_fit():
    x, y = _data(n=20000)
    counts = np.round(np.exp(y))
    done = threading.Event()
    results = []

    def work():
        results.append(native.fit("poisson", x, counts))
        done.set()

    worker = threading.Thread(target=work)
    ticks = 0
    worker.start()
    while not done.is_set():
        ticks += 1
    worker.join()
    assert results and results[0].converged
    # Had the fit kept the lock, this thread would not have run while it lasted.
    assert ticks > 1000
