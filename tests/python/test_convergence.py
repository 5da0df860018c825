"""Where the outer search stops: in the criterion's own units, whatever n or the constants in V."""
import pathlib

import numpy as np
import pytest

from zolvi import _zolvi_native as native

DATA = pathlib.Path(__file__).parent / "data"


def _gaussian_additive():
    d = np.loadtxt(DATA / "gaussian_additive.csv", delimiter=",", skiprows=1)
    return d[:, :4], d[:, 4], [(j, "cr", 10) for j in range(4)]


# Measuring y in other units adds n ln(scale) to the Gaussian criterion and changes nothing else: a
# stopping rule that counts |V| in its tolerances stops earlier the larger that constant (the fourth
# smooth, whose truth is linear, kept an edf of 1.014 at 1e50).
@pytest.mark.parametrize("scale", [1e6, 1e50])
def test_gaussian_fit_does_not_depend_on_the_units_of_y(scale):
    x, y, terms = _gaussian_additive()
    base = native.fit_additive("gaussian", x, y, terms)
    g = native.fit_additive("gaussian", x, y * scale, terms)
    assert base.converged and g.converged
    np.testing.assert_allclose(g.edf_per_term, base.edf_per_term, atol=1e-4)
    np.testing.assert_allclose(g.rho, base.rho, atol=1e-2)
    np.testing.assert_allclose(g.predict(x[:20]) / scale, base.predict(x[:20]), rtol=1e-6, atol=1e-6)
