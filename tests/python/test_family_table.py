import math

import numpy as np
import pytest

import zolvi._zolvi_native as native

RNG = np.random.default_rng(2)
X = RNG.uniform(size=(30, 1))
Y = RNG.integers(1, 4, size=30).astype(float)

UNKNOWN = (
    'unknown family {}; supported: gaussian, bernoulli, poisson, quasipoisson, quasibinomial, gamma, Gamma, '
    "inverse_gaussian, negbin, tdist, tweedie, ocat, elf"
)

SPELLINGS = [
    ("gaussian", {}), ("bernoulli", {}), ("binomial", {}), ("poisson", {}), ("quasipoisson", {}),
    ("quasibinomial", {}), ("Gamma", {}), ("gamma", {}), ("inverse_gaussian", {}), ("inverse.gaussian", {}),
    ("negbin", {}), ("nb", {}), ("tdist", {}), ("scat", {}), ("tweedie", {}), ("tw", {}), ("ocat", {"r": 3}),
    ("elf", {}), ("quantile", {}),
]


def test_nineteen_spellings():
    assert len(SPELLINGS) == 19


@pytest.mark.parametrize("name,kw", SPELLINGS)
def test_every_spelling_is_accepted(name, kw):
    # A bad design is reported only after the family and its settings passed.
    with pytest.raises(ValueError) as e:
        native.fit(name, X, Y, design="CR", **kw)
    assert str(e.value) == "design must be 'cr', 're', or 'cr_stable'; got \"CR\""


@pytest.mark.parametrize("name,shown", [
    ("GAMMA", '"GAMMA"'), ("Gaussian", '"Gaussian"'), ("", '""'), ("gamma ", '"gamma "'),
    ('q"uote\\', '"q\\"uote\\\\"'), ("tab\t", '"tab\\t"'), ("Poisson", '"Poisson"'),
])
def test_unknown_families_are_refused_with_the_name_quoted(name, shown):
    with pytest.raises(ValueError) as e:
        native.fit(name, X, Y)
    assert str(e.value) == UNKNOWN.format(shown)


SETTINGS_ERRORS = [
    ("nb", {"theta": 0.0}, "negbin theta must be > 0; got theta=0"),
    ("negbin", {"theta": -1.0}, "negbin theta must be > 0; got theta=-1"),
    ("negbin", {"theta": -math.inf}, "negbin theta must be > 0; got theta=-inf"),
    ("tw", {"tweedie_p": 1.0}, "tweedie fixed p must be in (1, 2); got tweedie_p=1"),
    ("tweedie", {"tweedie_p": 2.0}, "tweedie fixed p must be in (1, 2); got tweedie_p=2"),
    ("tweedie", {"tweedie_p": math.nan}, "tweedie fixed p must be in (1, 2); got tweedie_p=NaN"),
    ("tweedie", {"tweedie_phi": -5.0}, "tweedie phi must be positive and finite; got tweedie_phi=-5"),
    ("ocat", {}, "family='ocat' requires r=K (number of ordered categories, K >= 3)"),
    ("ocat", {"r": None}, "family='ocat' requires r=K (number of ordered categories, K >= 3)"),
    ("ocat", {"r": 2}, "ocat requires r >= 3, got r=2"),
    ("ocat", {"r": 0}, "ocat requires r >= 3, got r=0"),
    ("quantile", {"tau": 0.0}, "elf/quantile tau must be in (0, 1); got tau=0"),
    ("elf", {"tau": 1.0}, "elf/quantile tau must be in (0, 1); got tau=1"),
    ("elf", {"tau": math.nan}, "elf/quantile tau must be in (0, 1); got tau=NaN"),
    ("elf", {"tau": 1e-7 - 1}, "elf/quantile tau must be in (0, 1); got tau=-0.9999999"),
]


@pytest.mark.parametrize("name,kw,message", SETTINGS_ERRORS)
def test_settings_are_checked_before_the_design(name, kw, message):
    with pytest.raises(ValueError) as e:
        native.fit(name, X, Y, design="CR", **kw)
    assert str(e.value) == message


@pytest.mark.parametrize("name,kw", [
    ("nb", {"theta": math.nan}),           # NaN passes on to the fit entry
    ("tdist", {"nu": -1.0, "sigma2": -1.0}),
    ("elf", {"elf_sigma": -1.0, "elf_lambda": math.nan}),
    ("gaussian", {"theta": -1.0, "r": 0, "tau": 7.0}),  # unused shape arguments are ignored
])
def test_values_left_to_the_fit_entry_pass(name, kw):
    with pytest.raises(ValueError, match="^design must be"):
        native.fit(name, X, Y, design="CR", **kw)


def test_family_is_checked_before_settings_and_design():
    with pytest.raises(ValueError, match="^unknown family"):
        native.fit("NB", X, Y, theta=-1.0, design="CR")


def test_design_names_are_case_sensitive():
    for design in ["CR", "Re", "cr-stable", ""]:
        with pytest.raises(ValueError, match="^design must be"):
            native.fit("gaussian", X, Y, design=design)


def test_k_is_read_only_by_the_cr_designs():
    with pytest.raises(ValueError, match=r"^CR spline needs k ≥ 3 \(got 2\)$"):
        native.fit("gaussian", X, Y, k=2, design="cr_stable")
    # With "re" the same k is ignored: the call gets past the design builder.
    try:
        native.fit("gaussian", X, Y, k=2, design="re")
    except ValueError as e:
        assert "CR spline" not in str(e)


def test_x_without_columns_is_refused():
    with pytest.raises(ValueError):
        native.fit("gaussian", np.zeros((30, 0)), Y)
