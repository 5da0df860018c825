// The Python class ShashGamFit. Its record and bodies arrive with the sinh-arcsinh fit; until
// then the class has its full surface (members, signatures, docstrings) and nothing creates it.
#include "python/binder.hpp"
#include "python/borrow.hpp"
#include "python/classes.hpp"
#include "python/errors.hpp"

namespace zolvi::py {

namespace {

struct ShashGamFitObject {
    PyObject_HEAD
    BorrowCounter borrow;
};

PyTypeObject* g_type = nullptr;

ShashGamFitObject& as_shash(PyObject* self) {
    if (g_type == nullptr || !PyObject_TypeCheck(self, g_type)) {
        PyErr_Format(PyExc_TypeError, "descriptor requires a 'zolvi._zolvi_native.ShashGamFit' object, got '%s'",
                     Py_TYPE(self)->tp_name);
        throw PyErrorSet{};
    }
    return *reinterpret_cast<ShashGamFitObject*>(self);
}

void dealloc(PyObject* self) {
    reinterpret_cast<ShashGamFitObject*>(self)->borrow.~BorrowCounter();
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

template <const char* Name>
PyObject* pending_getter(PyObject* self, void*) {
    return boundary([&]() -> PyObject* {
        ShashGamFitObject& obj = as_shash(self);
        SharedBorrow borrow(obj.borrow);
        not_available(Name);
    });
}

constexpr char kRho[] = "ShashGamFit.rho";
constexpr char kBlockP[] = "ShashGamFit.block_p";
constexpr char kEdf[] = "ShashGamFit.edf";
constexpr char kLaml[] = "ShashGamFit.laml";
constexpr char kB[] = "ShashGamFit.b";
constexpr char kConverged[] = "ShashGamFit.converged";
constexpr char kInnerConverged[] = "ShashGamFit.inner_converged";

PyGetSetDef g_getset[] = {
    {"rho", pending_getter<kRho>, nullptr,
     "Final log smoothing parameters, one per penalised block in the order mu, tau, eps, phi (a new array; empty "
     "when no predictor has a smooth).",
     nullptr},
    {"block_p", pending_getter<kBlockP>, nullptr,
     "Column counts (p_mu, p_tau, p_eps, p_phi) of the four predictor designs.", nullptr},
    {"edf", pending_getter<kEdf>, nullptr, "Effective degrees of freedom of the final inner solve.", nullptr},
    {"laml", pending_getter<kLaml>, nullptr, "Criterion (LAML) value of the final inner solve.", nullptr},
    {"b", pending_getter<kB>, nullptr, "The bound of the logeb scale link used in the fit.", nullptr},
    {"converged", pending_getter<kConverged>, nullptr, "Whether the outer REML fit met its convergence test.",
     nullptr},
    {"inner_converged", pending_getter<kInnerConverged>, nullptr,
     "Whether the final inner Newton solve converged.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr Param kXParams[] = {{"x", true}};
constexpr Param kQuantileParams[] = {{"x", true}, {"p", true}};
constexpr Signature kPredictEta{"ShashGamFit.predict_eta", kXParams, true};
constexpr Signature kPredictParams{"ShashGamFit.predict_params", kXParams, true};
constexpr Signature kPredictQuantile{"ShashGamFit.predict_quantile", kQuantileParams, true};

template <const Signature& Sig>
PyObject* pending_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
        const BoundArgs a = bind_args(Sig, args, nargs, kwnames);
        ShashGamFitObject& obj = as_shash(self);
        SharedBorrow borrow(obj.borrow);
        arg_array(a[0], "x", 2);
        if (Sig.params.size() > 1) arg_f64(a[1], "p");
        not_available(Sig.qualname);
    });
}

using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
#define ZOLVI_FAST(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(static_cast<FastMethod>(f)))
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef g_methods[] = {
    {"predict_eta", ZOLVI_FAST(pending_method<kPredictEta>), kFast,
     "predict_eta($self, x)\n--\n\n"
     "The linear predictors on the new covariates x as an (n, 4) array, columns (eta_mu, eta_tau, eta_eps, "
     "eta_phi)."},
    {"predict_params", ZOLVI_FAST(pending_method<kPredictParams>), kFast,
     "predict_params($self, x)\n--\n\nThe distribution parameters (mu, sigma, eps, delta) on the new covariates x, "
     "as a tuple of four arrays."},
    {"predict_quantile", ZOLVI_FAST(pending_method<kPredictQuantile>), kFast,
     "predict_quantile($self, x, p)\n--\n\nThe p-quantile of the fitted distribution for each row of x; p must lie "
     "in (0, 1)."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kClassDoc =
    "A fitted sinh-arcsinh (`shash`) GAMLSS model: the NATIVE joint fit over four\n"
    "linear predictors (μ, log σ via the `logeb` link, skewness ε, log-kurtosis\n"
    "φ), fitted by the dense block-Newton inner solve under outer REML. Exposes\n"
    "`predict_eta` / `predict_params` / `predict_quantile` plus REML diagnostics.\n"
    "\n"
    "Distinct from the two-stage per-residual `fit_quantile_lss(shape=\"shash\")`\n"
    "helper (`zolvi._shash`): this is the genuine joint GAMLSS MLE.";

}  // namespace

PyTypeObject* shash_gam_fit_type() {
    if (g_type != nullptr) return g_type;
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
        {Py_tp_methods, g_methods},
        {Py_tp_getset, g_getset},
        {Py_tp_doc, const_cast<char*>(kClassDoc)},
        {0, nullptr},
    };
    PyType_Spec spec = {
        "zolvi._zolvi_native.ShashGamFit",
        static_cast<int>(sizeof(ShashGamFitObject)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    g_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    return g_type;
}

}  // namespace zolvi::py
