import inspect

import pytest

import zolvi._zolvi_native as native

NAMES = [
    "FittedGam",
    "ShashGamFit",
    "fit",
    "fit_additive",
    "fit_gaulss",
    "fit_shash",
    "set_outer_tuning_override",
    "set_outer_algorithm",
]


def test_all_lists_the_eight_names_in_order():
    assert native.__all__ == NAMES
    assert all(hasattr(native, n) for n in NAMES)


@pytest.mark.parametrize("cls", [native.FittedGam, native.ShashGamFit])
def test_classes_cannot_be_constructed(cls):
    assert cls.__module__ == "zolvi._zolvi_native"
    with pytest.raises(TypeError):
        cls()


def test_class_docstrings():
    assert native.FittedGam.__doc__ is None
    assert native.ShashGamFit.__doc__ == "\n".join(
        [
            "A fitted sinh-arcsinh (`shash`) GAMLSS model: the NATIVE joint fit over four",
            "linear predictors (μ, log σ via the `logeb` link, skewness ε, log-kurtosis",
            "φ), fitted by the dense block-Newton inner solve under outer REML. Exposes",
            "`predict_eta` / `predict_params` / `predict_quantile` plus REML diagnostics.",
            "",
            'Distinct from the two-stage per-residual `fit_quantile_lss(shape="shash")`',
            "helper (`zolvi._shash`): this is the genuine joint GAMLSS MLE.",
        ]
    )


E = inspect.Parameter.empty
SIGNATURES = [
    (
        native.fit,
        [("family_name", E), ("x", E), ("y", E), ("weights", None), ("k", 10), ("design", "cr"), ("theta", None),
         ("nu", None), ("sigma2", None), ("tweedie_p", None), ("tweedie_phi", None), ("r", None), ("tau", None),
         ("elf_sigma", None), ("elf_lambda", None)],
    ),
    (
        native.fit_additive,
        [("family_name", E), ("x", E), ("y", E), ("terms", E), ("weights", None), ("theta", None), ("nu", None),
         ("sigma2", None), ("tweedie_p", None), ("tweedie_phi", None), ("r", None), ("tau", None),
         ("elf_sigma", None), ("elf_lambda", None)],
    ),
    (native.fit_gaulss, [("x", E), ("y", E), ("mu_terms", E), ("sigma_terms", E), ("max_iter", 50), ("tol", 1e-6)]),
    (
        native.fit_shash,
        [("mu_terms", E), ("tau_terms", E), ("eps_terms", E), ("phi_terms", E), ("x", E), ("y", E), ("b", None)],
    ),
    (native.set_outer_tuning_override, [("grad_tol", None), ("reml_tol", None)]),
    (native.set_outer_algorithm, [("algorithm", None)]),
    (native.FittedGam.shift_intercept, [("self", E), ("delta", E)]),
    (native.FittedGam.vcov, [("self", E)]),
    (native.FittedGam.evaluate_reml_at_ocat,
     [("self", E), ("y", E), ("x", E), ("theta", E), ("n_cats", E), ("k_per_term", E)]),
    (native.FittedGam.evaluate_reml_at_tweedie, [("self", E), ("y", E), ("x", E), ("theta", E), ("k_per_term", E)]),
    (native.FittedGam.evaluate_reml_at_scat, [("self", E), ("y", E), ("x", E), ("theta", E), ("k_per_term", E)]),
    (native.FittedGam.evaluate_reml_at_negbin, [("self", E), ("y", E), ("x", E), ("theta", E), ("k_per_term", E)]),
    (native.FittedGam.term_col_ranges, [("self", E)]),
    (native.FittedGam.evaluate_lpmatrix, [("self", E), ("x_new", E)]),
    (native.FittedGam.predict, [("self", E), ("x_new", E)]),
    (native.FittedGam.predict_response, [("self", E), ("x_new", E)]),
    (native.FittedGam.predict_ci, [("self", E), ("x_new", E), ("level", 0.95), ("scale", "response")]),
    (native.FittedGam.serialize, [("self", E)]),
    (native.FittedGam.deserialize, [("bytes", E)]),
    (native.FittedGam.serialize_json, [("self", E)]),
    (native.FittedGam.deserialize_json, [("s", E)]),
    (native.FittedGam.__reduce__, [("self", E)]),
    (native.FittedGam.predict_diff, [("self", E), ("x_a", E), ("x_b", E), ("level", 0.95)]),
    (native.ShashGamFit.predict_eta, [("self", E), ("x", E)]),
    (native.ShashGamFit.predict_params, [("self", E), ("x", E)]),
    (native.ShashGamFit.predict_quantile, [("self", E), ("x", E), ("p", E)]),
]


@pytest.mark.parametrize("func,params", SIGNATURES, ids=lambda v: getattr(v, "__qualname__", ""))
def test_signatures_and_defaults(func, params):
    sig = inspect.signature(func)
    assert [(p.name, p.default) for p in sig.parameters.values()] == params


def test_attributes_of_the_classes():
    fitted = ["beta", "rho", "lambda", "edf_per_term", "scale", "edf_total", "n", "n_iters", "converged",
              "reml_value", "shape_params", "fit_stats"]
    for name in fitted:
        assert isinstance(native.FittedGam.__dict__[name], type(native.FittedGam.beta))
    for name in ["rho", "block_p", "edf", "laml", "b", "converged", "inner_converged"]:
        assert isinstance(native.ShashGamFit.__dict__[name], type(native.FittedGam.beta))
    undocumented = {"beta", "scale", "edf_total", "n", "n_iters", "converged", "reml_value"}
    for name in fitted:
        assert (native.FittedGam.__dict__[name].__doc__ is None) == (name in undocumented), name


def test_fit_shash_and_fit_gaulss_docstrings():
    assert native.fit_gaulss.__doc__.endswith("`zolvi.fit_gaulss` wrapper composes them into quantiles.")
    shash_lines = native.fit_shash.__doc__.split("\n")
    assert shash_lines[0].startswith("Fit a sinh-arcsinh (`shash`) GAMLSS model end-to-end")
    assert shash_lines[-1] == "Returns a `ShashGamFit`."
    assert len(shash_lines) == 6


CALL_ERRORS = [
    (lambda: native.fit("gaussian"), "fit() missing 2 required positional arguments: 'x' and 'y'"),
    (lambda: native.fit(), "fit() missing 3 required positional arguments: 'family_name', 'x', and 'y'"),
    (lambda: native.fit("a", 1, 2, *range(13)), "fit() takes from 3 to 15 positional arguments but 16 were given"),
    (lambda: native.fit("a", 1, 2, family_name="b"), "fit() got multiple values for argument 'family_name'"),
    (lambda: native.fit("a", 1, 2, kk=3), "fit() got an unexpected keyword argument 'kk'"),
    (lambda: native.set_outer_algorithm("REML", "x"),
     "set_outer_algorithm() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda: native.FittedGam.deserialize(), "FittedGam.deserialize() missing 1 required positional argument: 'bytes'"),
    (lambda: native.FittedGam.deserialize(b"", b""),
     "FittedGam.deserialize() takes 2 positional arguments but 3 were given"),
]


@pytest.mark.parametrize("call,message", CALL_ERRORS)
def test_call_errors_read_as_for_python_functions(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_method_call_errors(make_gam):
    g = make_gam()
    with pytest.raises(TypeError):
        g.vcov(1)
    with pytest.raises(TypeError, match=r"^FittedGam.shift_intercept\(\) takes 2 positional arguments but 3 were given$"):
        g.shift_intercept(1.0, 2.0)
    with pytest.raises(TypeError, match=r"^FittedGam.shift_intercept\(\) missing 1 required positional argument: 'delta'$"):
        g.shift_intercept()
    with pytest.raises(TypeError):
        native.FittedGam.shift_intercept(object(), 1.0)
