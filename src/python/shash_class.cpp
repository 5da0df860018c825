// The Python class ShashGamFit: read-only views of one fitted sinh-arcsinh record, owned by value,
// and its three predictions.
#include <new>
#include <utility>

#include "common/checks.hpp"
#include "gamlss/shash/predict.hpp"
#include "python/binder.hpp"
#include "python/borrow.hpp"
#include "python/classes.hpp"
#include "python/errors.hpp"
#include "python/record_class.hpp"

namespace zolvi::py {

namespace {

// A named array rather than a literal, since a string literal cannot be a template argument.
// RecordClass uses it both as the type's name and in the self-check message.
constexpr char kQualifiedName[] = "zolvi._zolvi_native.ShashGamFit";
using Class = RecordClass<ShashGamFit, kQualifiedName>;

// ---- attributes -------------------------------------------------------------------------------

PyObject* get_block_p(PyObject* self, void*) {
    return Class::with_shared(self, [](const ShashGamFit& r) {
        // PyRef owns the tuple while it is filled. If a later item fails, the throw frees the
        // tuple with the items already stored; slots still null are skipped.
        PyRef tuple = own(PyTuple_New(4));
        for (Py_ssize_t k = 0; k < 4; ++k) {
            PyObject* v = check(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(r.block_p[k])));
            // The tuple takes over the reference to v, so v is not released here.
            PyTuple_SET_ITEM(tuple.get(), k, v);
        }
        return tuple.release();
    });
}

// The null third field of each entry means no setter, which makes the attributes read-only. The
// field to read is a template argument, fixed at compile time, so the closure pointer stays null.
// The all-null entry ends the table.
PyGetSetDef g_getset[] = {
    {"rho", Class::get_array<&ShashGamFit::rho>, nullptr,
     "Final log smoothing parameters, one per penalised block in the order mu, tau, eps, phi (a new array; empty "
     "when no predictor has a smooth).",
     nullptr},
    {"block_p", get_block_p, nullptr, "Column counts (p_mu, p_tau, p_eps, p_phi) of the four predictor designs.",
     nullptr},
    {"edf", Class::get_f64<&ShashGamFit::edf>, nullptr, "Effective degrees of freedom of the final inner solve.",
     nullptr},
    {"laml", Class::get_f64<&ShashGamFit::laml>, nullptr, "Criterion (LAML) value of the final inner solve.", nullptr},
    {"b", Class::get_f64<&ShashGamFit::b>, nullptr, "The bound of the logeb scale link used in the fit.", nullptr},
    {"converged", Class::get_bool<&ShashGamFit::converged>, nullptr,
     "Whether the outer REML fit met its convergence test.", nullptr},
    {"inner_converged", Class::get_bool<&ShashGamFit::inner_converged>, nullptr,
     "Whether the final inner Newton solve converged.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- methods ----------------------------------------------------------------------------------

constexpr Param kXParams[] = {{"x", true}};
// The order here fixes the positions in BoundArgs: predict_quantile reads x as a[0] and p as a[1].
constexpr Param kQuantileParams[] = {{"x", true}, {"p", true}};
constexpr Signature kPredictEta{"ShashGamFit.predict_eta", kXParams, true};
constexpr Signature kPredictParams{"ShashGamFit.predict_params", kXParams, true};
constexpr Signature kPredictQuantile{"ShashGamFit.predict_quantile", kQuantileParams, true};

// The bridge from the core's Result to Python errors: a failure is raised and unwinds to the
// boundary inside Class::method, a success is moved out. Callers can therefore nest it in an
// expression without testing the result.
template <typename T>
T value_or_raise(Result<T>&& r) {
    if (!r) raise_zolvi_error(std::move(r).error());
    return std::move(r).value();
}

// Read through the array's strides and byte order, as every other prediction does.
Eigen::MatrixXd covariates(PyArrayObject* a) { return copy_matrix(a); }

// The body runs inside Class::method, which has bound the arguments, checked self and taken a
// shared borrow of the record. It converts x to an Eigen matrix, so the core function sees no
// Python object.
PyObject* predict_eta(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return Class::method(kPredictEta, self, args, nargs, kwnames, [](const ShashGamFit& r, const BoundArgs& a) {
        const Eigen::MatrixXd x = covariates(arg_array(a[0], "x", 2));
        return new_array(value_or_raise(predict_eta_matrix(r, x)));
    });
}

// Fills the tuple in the order ShashParams stores its arrays. As in get_block_p, an array that
// cannot be made unwinds through PyRef, which frees the part already built.
PyObject* params_tuple(const ShashParams& params) {
    PyRef tuple = own(PyTuple_New(4));
    for (Py_ssize_t k = 0; k < 4; ++k) PyTuple_SET_ITEM(tuple.get(), k, new_array(params[static_cast<std::size_t>(k)]));
    return tuple.release();
}

// Takes the same route as predict_eta but returns the distribution's parameters instead of the
// linear predictors, as four separate arrays rather than one matrix.
PyObject* predict_params(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return Class::method(kPredictParams, self, args, nargs, kwnames, [](const ShashGamFit& r, const BoundArgs& a) {
        const Eigen::MatrixXd x = covariates(arg_array(a[0], "x", 2));
        return params_tuple(value_or_raise(predict_distribution_params(r, x)));
    });
}

// Works in two stages: the covariates give the distribution parameters for the rows of x, then
// shash_quantiles applies the one p to them. With p = 0.5 the result is the fitted median for the
// rows.
PyObject* predict_quantile(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return Class::method(kPredictQuantile, self, args, nargs, kwnames, [](const ShashGamFit& r, const BoundArgs& a) {
        PyArrayObject* x_arr = arg_array(a[0], "x", 2);
        const double p = arg_f64(a[1], "p");
        // Both ends are excluded, so p = 0 and p = 1 are errors. The test stands before the copy
        // of x and the prediction, so a bad p costs neither; the returned value itself is not
        // needed.
        value_or_raise(require_value(p, open_interval(0.0, 1.0), "shash quantile p must be in (0, 1)"));
        const Eigen::MatrixXd x = covariates(x_arr);
        const ShashParams params = value_or_raise(predict_distribution_params(r, x));
        return new_array(value_or_raise(shash_quantiles(params, p)));
    });
}

using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
// The inner static_cast makes the compiler check that f has the FastMethod signature, which the
// reinterpret_casts alone would not do. The step through void (*)(void) avoids the compiler
// warning about casting between unlike function types.
#define ZOLVI_FAST(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(static_cast<FastMethod>(f)))
// These flags tell CPython to call with the four arguments of FastMethod. Flags and signature must
// change together, since the cast hides a mismatch from the compiler.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// The opening line of each doc string, up to the "--" line, is the form CPython parses into
// __text_signature__, which inspect.signature reads; the help text follows it. The null entry ends
// the table.
PyMethodDef g_methods[] = {
    {"predict_eta", ZOLVI_FAST(predict_eta), kFast,
     "predict_eta($self, x)\n--\n\n"
     "The linear predictors on the new covariates x as an (n, 4) array, columns (eta_mu, eta_tau, eta_eps, "
     "eta_phi)."},
    {"predict_params", ZOLVI_FAST(predict_params), kFast,
     "predict_params($self, x)\n--\n\nThe distribution parameters (mu, sigma, eps, delta) on the new covariates x, "
     "as a tuple of four arrays."},
    {"predict_quantile", ZOLVI_FAST(predict_quantile), kFast,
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

// The first call creates the type and later calls return the same object. The reference is
// borrowed, so a caller that stores it must take its own, as the module initialisation does. The
// method and getter tables must live as long as the type, hence their static storage.
PyTypeObject* shash_gam_fit_type() { return Class::type(g_methods, g_getset, kClassDoc); }

// Moves the record into a new Python object and returns a new reference. It throws PyErrorSet when
// the type or the object cannot be made, so it must be called inside a boundary.
PyObject* wrap_shash_gam_fit(ShashGamFit&& record) { return Class::wrap(shash_gam_fit_type(), std::move(record)); }

}  // namespace zolvi::py
