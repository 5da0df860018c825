// The Python class FittedGam: read-only views of one fitted record, owned by value.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/checks.hpp"
#include "common/format.hpp"
#include "fit/criterion_diagnostics.hpp"
#include "fit/persistence/binary.hpp"
#include "fit/persistence/json.hpp"
#include "fit/predict.hpp"
#include "python/binder.hpp"
#include "python/borrow.hpp"
#include "python/classes.hpp"
#include "python/errors.hpp"
#include "python/record_class.hpp"
#include "python/term_specs.hpp"

namespace zolvi::py {

namespace {

// A named array, because a string literal cannot be a template argument.
constexpr char kQualifiedName[] = "zolvi._zolvi_native.FittedGam";
using Class = RecordClass<FittedGam, kQualifiedName>;

// ---- attributes -------------------------------------------------------------------------------

template <auto Field>
PyObject* get_u64(PyObject* self, void*) {
    // Field is a member pointer fixed at compile time, so each attribute gets its own plain
    // function with the signature PyGetSetDef needs.
    return Class::with_shared(self, [](const FittedGam& r) {
        return check(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(r.*Field)));
    });
}

// A zero denominator gives 0.0 instead of NaN or infinity; 12 iterations over 4 calls give 3.0.
double ratio_or_zero(std::uint64_t num, std::uint64_t den) {
    return den == 0 ? 0.0 : static_cast<double>(num) / static_cast<double>(den);
}

PyObject* get_fit_stats(PyObject* self, void*) {
    return Class::with_shared(self, [](const FittedGam& r) {
        const FitStatsSnapshot& s = r.stats;
        // The dict is built from the counters at the time of the read, so changing it in Python
        // leaves the fit as it was.
        PyRef dict = own(PyDict_New());
        auto put = [&](const char* key, PyObject* value) {
            PyRef v = own(value);
            // PyDict_SetItemString takes a reference of its own, so the one held by v is given up
            // when put returns.
            if (PyDict_SetItemString(dict.get(), key, v.get()) < 0) throw PyErrorSet{};
        };
        auto count = [](std::uint64_t c) { return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(c)); };
        put("outer_iterations", count(s.outer_iterations));
        put("line_search_trials", count(s.line_search_trials));
        put("no_refresh_attempts", count(s.no_refresh_attempts));
        put("no_refresh_hits", count(s.no_refresh_hits));
        put("inner_pirls_calls", count(s.inner_pirls_calls));
        put("inner_pirls_iterations_total", count(s.inner_pirls_iterations_total));
        put("pirls_iters_per_call",
            PyFloat_FromDouble(ratio_or_zero(s.inner_pirls_iterations_total, s.inner_pirls_calls)));
        put("no_refresh_hit_rate", PyFloat_FromDouble(ratio_or_zero(s.no_refresh_hits, s.no_refresh_attempts)));
        return dict.release();
    });
}

// The third field, the setter, is null in each entry, so assigning to these attributes from Python
// fails. The all-null entry ends the table and must stay last.
PyGetSetDef g_getset[] = {
    {"beta", Class::get_array<&FittedGam::beta>, nullptr, nullptr, nullptr},
    {"rho", Class::get_array<&FittedGam::rho>, nullptr,
     "Log smoothing parameters chosen by the outer optimisation, one per penalty (a new array).", nullptr},
    {"lambda", Class::get_array<&FittedGam::lambda>, nullptr,
     "Smoothing parameters exp(rho), one per penalty (a new array). Read it with getattr(fit, \"lambda\").",
     nullptr},
    {"edf_per_term", Class::get_array<&FittedGam::edf_per_term>, nullptr,
     "Effective degrees of freedom per penalty, in the order of rho (a tensor term has one penalty per margin): "
     "the number of coefficients the penalty touches less lambda * tr(H^-1 S) (a new array).",
     nullptr},
    {"scale", Class::get_f64<&FittedGam::scale>, nullptr, nullptr, nullptr},
    {"edf_total", Class::get_f64<&FittedGam::edf_total>, nullptr, nullptr, nullptr},
    {"n", get_u64<&FittedGam::n>, nullptr, nullptr, nullptr},
    {"n_iters", get_u64<&FittedGam::n_iters>, nullptr, nullptr, nullptr},
    {"converged", Class::get_bool<&FittedGam::converged>, nullptr, nullptr, nullptr},
    {"reml_value", Class::get_f64<&FittedGam::reml_value>, nullptr, nullptr, nullptr},
    {"shape_params", Class::get_array<&FittedGam::shape_params>, nullptr,
     "Fitted shape parameters of the family on the scale they are estimated on (a new array): scaled t "
     "[log sigma2, log(nu - 3)]; Tweedie [log phi], followed by log((p - 1) / (2 - p)) when p is estimated; "
     "negative binomial [log theta]; ordered categorical the r - 2 log gaps log(c[j+1] - c[j]) between "
     "neighbouring cut points above c[1] = -1. Empty for the families without shape parameters.",
     nullptr},
    {"fit_stats", get_fit_stats, nullptr,
     "Counters of the fit as a new dict: outer_iterations, line_search_trials, no_refresh_attempts, "
     "no_refresh_hits, inner_pirls_calls, inner_pirls_iterations_total, and the derived pirls_iters_per_call and "
     "no_refresh_hit_rate (0.0 when their denominator is 0).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- methods ----------------------------------------------------------------------------------

using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

constexpr Param kDeltaParams[] = {{"delta", true}};
// The last value counts self, so calling the method with two arguments reports that it takes 2
// positional arguments but 3 were given.
constexpr Signature kShiftIntercept{"FittedGam.shift_intercept", kDeltaParams, true};

// Changes the record in place, unlike the other methods here. All checks come before the single
// write to beta(0), so a refused call leaves the fit untouched.
PyObject* shift_intercept(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
        const BoundArgs a = bind_args(kShiftIntercept, args, nargs, kwnames);
        Class::Object& obj = Class::as_object(self);
        // Refused while any other borrow is active, shared or exclusive. The destructor sets the
        // counter back to 0 on every way out, thrown errors included.
        ExclusiveBorrow borrow(obj.borrow);
        // The conversion may run Python code that reads this object: the borrow refuses it.
        const double delta = arg_f64(a[0], "delta");
        // A non-finite intercept would make every later prediction NaN or infinite.
        raise_if_failed(require_value(delta, is_finite, "shift_intercept: delta must be finite", "delta="));
        // Without coefficients there is no intercept to move, and beta(0) would be out of range; a
        // finite delta then has no effect.
        if (obj.record.beta.size() == 0) Py_RETURN_NONE;
        // Two finite values can still sum past the largest double.
        const double intercept = obj.record.beta(0);
        // The sum is tested before it is stored: 1e308 + 1e308 overflows to infinity although both
        // terms pass a finiteness check.
        const double shifted = delta + intercept;
        if (!std::isfinite(shifted)) {
            raise_value_error(
                format("shift_intercept: delta must leave the intercept ({}) finite; got delta={}", intercept, delta));
        }
        obj.record.beta(0) = shifted;
        Py_RETURN_NONE;
    });
}

PyObject* vcov(PyObject* self, PyObject*) {
    // new_array copies the matrix, so writing to the result in Python does not reach the stored
    // covariance.
    return Class::with_shared(self, [](const FittedGam& r) { return new_array(r.vcov); });
}

PyObject* term_col_ranges(PyObject* self, PyObject*) {
    return Class::with_shared(self, [](const FittedGam& r) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
        // An additive predictor carries its own ranges. Any other predictor is treated as one term
        // that owns every column after the intercept: with 10 coefficients the result is [(1,
        // 10)], the end being exclusive.
        if (r.predictor.holds<AdditivePredictor>()) {
            ranges = r.predictor.get<AdditivePredictor>().term_col_ranges;
        } else {
            ranges.emplace_back(1, static_cast<std::uint64_t>(r.beta.size()));
        }
        PyRef list = own(PyList_New(static_cast<Py_ssize_t>(ranges.size())));
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            // Each K reads an unsigned long long from a variable argument list, where no
            // conversion to the expected type takes place, hence the explicit casts.
            PyObject* t = check(Py_BuildValue("(KK)", static_cast<unsigned long long>(ranges[i].first),
                                              static_cast<unsigned long long>(ranges[i].second)));
            // PyList_SET_ITEM steals the reference to the tuple, so t needs no owner. If a later
            // tuple fails, the list is released with its remaining slots still null, which CPython
            // allows.
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
        }
        return list.release();
    });
}

// The position in these tables is the index used on BoundArgs: k_per_term is a[4] here but a[3] in
// the table below, which has no n_cats. Reordering a table means changing the matching indices
// too.
constexpr Param kOcatParams[] = {{"y", true}, {"x", true}, {"theta", true}, {"n_cats", true}, {"k_per_term", true}};
constexpr Param kRemlParams[] = {{"y", true}, {"x", true}, {"theta", true}, {"k_per_term", true}};
// These objects have static storage, which lets diagnostic_method take them by reference as
// template arguments.
constexpr Signature kRemlOcat{"FittedGam.evaluate_reml_at_ocat", kOcatParams, true};
constexpr Signature kRemlTweedie{"FittedGam.evaluate_reml_at_tweedie", kRemlParams, true};
constexpr Signature kRemlScat{"FittedGam.evaluate_reml_at_scat", kRemlParams, true};
constexpr Signature kRemlNegbin{"FittedGam.evaluate_reml_at_negbin", kRemlParams, true};

// A dict filled in the order of the calls; every value is a new reference handed over.
class DictBuilder {
public:
    // The dict is owned from the start, so an error thrown while it is being filled releases it
    // with the values already stored.
    DictBuilder() : dict_(own(PyDict_New())) {}
    void put(const char* key, PyObject* value) {
        // Takes ownership before the insertion, so the value is released whether or not the
        // insertion succeeds.
        PyRef v = own(value);
        if (PyDict_SetItemString(dict_.get(), key, v.get()) < 0) throw PyErrorSet{};
    }
    void f64(const char* key, double v) { put(key, PyFloat_FromDouble(v)); }
    void u64(const char* key, std::uint64_t v) {
        put(key, PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)));
    }
    void flag(const char* key, bool v) { put(key, PyBool_FromLong(v ? 1 : 0)); }
    void array(const char* key, const Eigen::VectorXd& v) { put(key, new_array(v)); }
    // Produces a Python list of floats, where array produces a NumPy array; the choice is part of
    // what callers receive under each key.
    void list(const char* key, const Eigen::VectorXd& v) {
        PyRef l = own(PyList_New(v.size()));
        // The list takes over each new float, so no separate owner is kept. For an empty vector
        // the loop does not run and the key holds an empty list.
        for (Eigen::Index i = 0; i < v.size(); ++i) PyList_SET_ITEM(l.get(), i, check(PyFloat_FromDouble(v(i))));
        put(key, l.release());
    }
    // Hands the dict to the caller and must be the last use of the builder, which owns nothing
    // afterwards.
    PyObject* release() { return dict_.release(); }

private:
    PyRef dict_;
};

// The keys every method shares, from "beta" to "ls"; `mu` and `dp` where the method lists them.
void put_fit_pieces(DictBuilder& d, const CriterionComponents& c, bool with_mu_and_dp, bool with_ls) {
    // Python dicts keep insertion order, so the order of these calls is the key order that callers
    // see. The ordinal method passes false for both flags; the Tweedie, scaled-t and
    // negative-binomial methods pass true.
    d.array("beta", c.beta);
    d.array("eta", c.eta);
    if (with_mu_and_dp) d.array("mu", c.mu);
    d.f64("deviance", c.deviance);
    d.f64("bsb_total", c.bsb_total);
    d.list("bsb_per_term", c.bsb_per_term);
    if (with_mu_and_dp) d.f64("dp", c.dp);
    d.f64("log_det_h", c.log_det_h);
    d.f64("log_det_lambda_s", c.log_det_lambda_s);
    if (with_ls) d.f64("ls", c.ls);
}

void put_fit_state(DictBuilder& d, const CriterionComponents& c) {
    // Kept apart from put_fit_pieces so that a method can place its own parameters, such as phi
    // and p, between the two groups.
    d.u64("mp", c.mp);
    d.u64("iters", c.iters);
    d.flag("converged", c.converged);
}

// Every diagnostic: bind, check self and borrow, convert y, x and theta (the method's further
// arguments in `evaluate`), evaluate with the lock held, then build the dict from the result.
template <const Signature& Sig, typename Evaluate, typename ToDict>
PyObject* diagnostic_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                            Evaluate evaluate, ToDict to_dict) {
    return boundary([&]() -> PyObject* {
        const BoundArgs a = bind_args(Sig, args, nargs, kwnames);
        Class::Object& obj = Class::as_object(self);
        // The stored record is not passed to the evaluation, whose inputs all come from the
        // arguments; the borrow still refuses the call while the object is held exclusively.
        SharedBorrow borrow(obj.borrow);
        // y, x and theta are converted in signature order, so when several are wrong the first one
        // is named. The copies are owned, so later writes to the caller's arrays cannot affect the
        // evaluation.
        const Eigen::VectorXd y = copy_vector(arg_array(a[0], "y", 1));
        const Eigen::MatrixXd x = copy_matrix(arg_array(a[1], "x", 2));
        const Eigen::VectorXd theta = copy_vector(arg_array(a[2], "theta", 1));
        auto result = evaluate(a, x, y, theta);
        // An invalid parameter reported by the core becomes a ValueError and any other kind of
        // core error a RuntimeError.
        if (!result) raise_zolvi_error(std::move(result).error());
        return to_dict(result.value());
    });
}

using Mat = Eigen::MatrixXd;
using Vec = Eigen::VectorXd;

PyObject* evaluate_reml_at_ocat(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return diagnostic_method<kRemlOcat>(
        self, args, nargs, kw,
        [](const BoundArgs& a, const Mat& x, const Vec& y, const Vec& theta) {
            // Runs after y, x and theta have been converted, so a bad n_cats is reported only when
            // those three are valid, and before k_per_term is looked at.
            const std::uint64_t n_cats = arg_u64(a[3], "n_cats");
            const std::vector<std::uint64_t> k = extract_k_per_term(a[4]);
            return ocat_criterion_at({x, y, theta, k}, n_cats);
        },
        [](const OcatCriterion& r) {
            DictBuilder d;
            d.f64("score", r.components.score);
            // This dict has no "mu", "dp" or "ls" keys, and only here is "grad_rho" added, after
            // the state keys.
            put_fit_pieces(d, r.components, false, false);
            put_fit_state(d, r.components);
            d.list("grad_rho", r.grad_rho);
            return d.release();
        });
}

PyObject* evaluate_reml_at_tweedie(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return diagnostic_method<kRemlTweedie>(
        self, args, nargs, kw,
        [](const BoundArgs& a, const Mat& x, const Vec& y, const Vec& theta) {
            // Index 3 follows kRemlParams, where k_per_term comes directly after theta.
            const std::vector<std::uint64_t> k = extract_k_per_term(a[3]);
            return tweedie_criterion_at({x, y, theta, k});
        },
        [](const TweedieCriterion& r) {
            DictBuilder d;
            d.f64("score", r.components.score);
            put_fit_pieces(d, r.components, true, true);
            // The family's own values go between "ls" and "mp", which fixes their place in the
            // dict.
            d.f64("phi", r.phi);
            d.f64("p", r.p);
            put_fit_state(d, r.components);
            return d.release();
        });
}

PyObject* evaluate_reml_at_scat(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return diagnostic_method<kRemlScat>(
        self, args, nargs, kw,
        [](const BoundArgs& a, const Mat& x, const Vec& y, const Vec& theta) {
            const std::vector<std::uint64_t> k = extract_k_per_term(a[3]);
            return scat_criterion_at({x, y, theta, k});
        },
        [](const ScatCriterion& r) {
            DictBuilder d;
            d.f64("score", r.components.score);
            // The gradient is a Result of its own, so its failure does not fail the call: the dict
            // then has "grad_error" with the text in place of "grad". Callers find exactly one of
            // the two keys.
            if (r.gradient) {
                d.list("grad", r.gradient.value());
            } else {
                const std::string text = r.gradient.error().fmt_display();
                // The length is passed explicitly, so the text is decoded as UTF-8 in full, even
                // if it contains a null character.
                d.put("grad_error", PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
            }
            put_fit_pieces(d, r.components, true, true);
            d.f64("nu", r.nu);
            d.f64("sigma2", r.sigma2);
            put_fit_state(d, r.components);
            return d.release();
        });
}

PyObject* evaluate_reml_at_negbin(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return diagnostic_method<kRemlNegbin>(
        self, args, nargs, kw,
        [](const BoundArgs& a, const Mat& x, const Vec& y, const Vec& theta) {
            const std::vector<std::uint64_t> k = extract_k_per_term(a[3]);
            return negbin_criterion_at({x, y, theta, k});
        },
        [](const NegBinCriterion& r) {
            DictBuilder d;
            d.f64("score", r.components.score);
            put_fit_pieces(d, r.components, true, true);
            // A single number, r.theta, and not the vector argument of the same name, which also
            // holds the log smoothing parameters.
            d.f64("theta", r.theta);
            put_fit_state(d, r.components);
            return d.release();
        });
}

constexpr Param kXNewParams[] = {{"x_new", true}};
// An optional parameter that is omitted leaves a null slot, and the method body supplies the
// default; the table only says that omission is allowed. The defaults in the docstrings must
// therefore match the bodies.
constexpr Param kCiParams[] = {{"x_new", true}, {"level", false}, {"scale", false}};
constexpr Param kDiffParams[] = {{"x_a", true}, {"x_b", true}, {"level", false}};
constexpr Signature kLpmatrix{"FittedGam.evaluate_lpmatrix", kXNewParams, true};
constexpr Signature kPredict{"FittedGam.predict", kXNewParams, true};
constexpr Signature kPredictResponse{"FittedGam.predict_response", kXNewParams, true};
constexpr Signature kPredictCi{"FittedGam.predict_ci", kCiParams, true};
constexpr Signature kPredictDiff{"FittedGam.predict_diff", kDiffParams, true};

// Every prediction method: bind, check self and borrow, convert in signature order, then run.
template <const Signature& Sig, typename Body>
PyObject* prediction_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Body body) {
    // Sig is a template argument, so each method names its signature once and the body receives
    // only the record and the bound arguments.
    return Class::method(Sig, self, args, nargs, kwnames, body);
}

template <typename T>
T take(Result<T> r) {
    // Converts a failed Result into a raised Python error, so method bodies can nest core calls
    // without checking each one. The value is moved out, which avoids copying large matrices.
    if (!r) raise_zolvi_error(std::move(r).error());
    return std::move(r).value();
}

PyObject* interval_tuple(const Interval& iv) {
    // Each array has an owner before the next is created, so a failed allocation releases the
    // earlier ones. PyTuple_Pack adds its own references, and the owners then drop theirs.
    PyRef mid = own(new_array(iv.mid));
    PyRef lo = own(new_array(iv.lo));
    PyRef hi = own(new_array(iv.hi));
    return check(PyTuple_Pack(3, mid.get(), lo.get(), hi.get()));
}

// Shared by the methods that take x_new. A one-dimensional array is refused, so a single row must
// be passed with shape (1, number of columns).
Eigen::MatrixXd x_new_of(const BoundArgs& a) { return copy_matrix(arg_array(a[0], "x_new", 2)); }

PyObject* evaluate_lpmatrix(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return prediction_method<kLpmatrix>(self, args, nargs, kw, [](const FittedGam& r, const BoundArgs& a) {
        // The argument is converted before prediction_design runs, so a wrong dtype or dimension
        // is reported as a TypeError naming x_new.
        return new_array(take(prediction_design(r, x_new_of(a))));
    });
}
PyObject* predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return prediction_method<kPredict>(self, args, nargs, kw, [](const FittedGam& r, const BoundArgs& a) {
        // predict_link gives values on the link scale; predict_response differs only in calling
        // predict_mean.
        return new_array(take(predict_link(r, x_new_of(a))));
    });
}
PyObject* predict_response(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return prediction_method<kPredictResponse>(self, args, nargs, kw, [](const FittedGam& r, const BoundArgs& a) {
        return new_array(take(predict_mean(r, x_new_of(a))));
    });
}
PyObject* predict_ci(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return prediction_method<kPredictCi>(self, args, nargs, kw, [](const FittedGam& r, const BoundArgs& a) {
        // x_new is converted first, then level, then scale, so the first bad argument in signature
        // order is the one reported.
        const Eigen::MatrixXd x = x_new_of(a);
        // Only omission selects the default. An explicit None is not null, so it reaches arg_f64
        // and raises a TypeError naming level.
        const double level = a[1] != nullptr ? arg_f64(a[1], "level") : 0.95;
        const std::string scale = a[2] != nullptr ? arg_str(a[2], "scale") : std::string("response");
        PredictScale which;
        // The comparison is exact, so "Link" or an empty string falls through to the ValueError.
        // That branch does not return, so which is set whenever the interval is computed.
        if (scale == "response") {
            which = PredictScale::Response;
        } else if (scale == "link") {
            which = PredictScale::Link;
        } else {
            raise(PyExc_ValueError, format("scale must be 'link' or 'response', got {:?}", scale).c_str());
        }
        return interval_tuple(take(predict_interval(r, x, level, which)));
    });
}
PyObject* predict_diff(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return prediction_method<kPredictDiff>(self, args, nargs, kw, [](const FittedGam& r, const BoundArgs& a) {
        // Both inputs are copied before the level is converted, and each is named separately in an
        // error, so the caller learns which side was wrong.
        const Eigen::MatrixXd xa = copy_matrix(arg_array(a[0], "x_a", 2));
        const Eigen::MatrixXd xb = copy_matrix(arg_array(a[1], "x_b", 2));
        // Index 2 here, since two arrays come before level; in predict_ci it is index 1.
        const double level = a[2] != nullptr ? arg_f64(a[2], "level") : 0.95;
        return interval_tuple(take(predict_contrast(r, xa, xb, level)));
    });
}

// ---- persistence ------------------------------------------------------------------------------

PyObject* frame_bytes(const FittedGam& r) {
    const std::vector<std::uint8_t> frame = serialize_fitted_gam(r);
    // PyBytes_FromStringAndSize copies the frame, so the vector may be destroyed on return. The
    // explicit size keeps the zero bytes that binary data can contain.
    return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(frame.data()),
                                           static_cast<Py_ssize_t>(frame.size())));
}

// frame_bytes takes only the record, so the pickle support can reuse it and both produce the same
// bytes.
PyObject* serialize(PyObject* self, PyObject*) { return Class::with_shared(self, frame_bytes); }

PyObject* serialize_json(PyObject* self, PyObject*) {
    return Class::with_shared(self, [](const FittedGam& r) {
        const std::string text = serialize_fitted_gam_json(r);
        // The text must be valid UTF-8; otherwise decoding fails and the call ends with a Python
        // error.
        return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    });
}

PyObject* reduce(PyObject* self, PyObject*) {
    return Class::with_shared(self, [](const FittedGam& r) {
        PyRef frame = own(frame_bytes(r));
        // Always the class's own loader, whatever the class of self.
        PyRef loader = own(PyObject_GetAttrString(reinterpret_cast<PyObject*>(fitted_gam_type()), "deserialize"));
        // The format gives a pair of the loader and a one-element argument tuple, the form pickle
        // expects: on loading it calls the loader with the frame. O adds references, so both
        // owners still release theirs.
        return check(Py_BuildValue("(O(O))", loader.get(), frame.get()));
    });
}

constexpr Param kBytesParams[] = {{"bytes", true}};
constexpr Param kJsonParams[] = {{"s", true}};
// For these class methods the last value counts cls, as it counts self elsewhere: one argument too
// many reads "takes 2 positional arguments but 3 were given".
constexpr Signature kDeserialize{"FittedGam.deserialize", kBytesParams, true};
constexpr Signature kDeserializeJson{"FittedGam.deserialize_json", kJsonParams, true};

PyObject* wrap_loaded(Result<FittedGam> loaded) {
    // A rejected buffer or text is raised before any Python object is created; on success the
    // record is moved into the new object, not copied.
    if (!loaded) raise_zolvi_error(std::move(loaded).error());
    return wrap_fitted_gam(std::move(loaded).value());
}

// The class argument is unnamed and unused, so calling this through a subclass still returns a
// plain FittedGam.
PyObject* deserialize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
        const BoundArgs a = bind_args(kDeserialize, args, nargs, kwnames);
        PyObject* bytes = arg_bytes(a[0], "bytes");
        // The span looks straight into the bytes object without a copy. This holds because bytes
        // are immutable and the caller keeps the argument alive during the call.
        const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes)),
                                                 static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
        return wrap_loaded(deserialize_fitted_gam(data));
    });
}

PyObject* deserialize_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
        const BoundArgs a = bind_args(kDeserializeJson, args, nargs, kwnames);
        // The text is copied out of the str object, and one that cannot be encoded as UTF-8, such
        // as a lone surrogate, is refused here before parsing.
        const std::string text = arg_str(a[0], "s");
        return wrap_loaded(deserialize_fitted_gam_json(text));
    });
}

// The inner static_cast makes the compiler reject a function with the wrong signature, which the
// reinterpret_casts alone would accept. Going through void (*)(void) is the customary way to avoid
// a warning about incompatible function types.
#define ZOLVI_FAST(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(static_cast<FastMethod>(f)))
#define ZOLVI_NOARGS(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(static_cast<PyCFunction>(f)))
// With these flags the interpreter passes an argument array, a positional count and a tuple of
// keyword names, the form bind_args takes. An entry made with ZOLVI_FAST must carry them, because
// the flags alone decide how the pointer is called.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// The first line of each docstring, up to the "--" line, is read by CPython as the text signature
// and shown by inspect and help, so a changed parameter table needs a matching change here.
// METH_CLASS passes the class in place of an instance. The null entry ends the table.
PyMethodDef g_methods[] = {
    {"shift_intercept", ZOLVI_FAST(shift_intercept), kFast,
     "shift_intercept($self, delta)\n--\n\n"
     "Add `delta` to the intercept, beta[0], in place, so that every later prediction on the link scale moves by "
     "`delta`. Nothing else of the fit changes (vcov, edf, scale and the counters keep their values); shifts add "
     "up, and a persisted model carries the shifted intercept. A delta that is not finite, or that would make the "
     "intercept so, raises ValueError and changes nothing."},
    {"vcov", ZOLVI_NOARGS(vcov), METH_NOARGS,
     "vcov($self)\n--\n\nThe posterior covariance of beta stored by the fit, as a new (p, p) float64 array."},
    {"evaluate_reml_at_ocat", ZOLVI_FAST(evaluate_reml_at_ocat), kFast,
     "evaluate_reml_at_ocat($self, y, x, theta, n_cats, k_per_term)\n--\n\n"
     "Evaluate the ordered-categorical criterion at theta = [rho_1..rho_T, thresholds...] for the data given, "
     "with one cubic regression term per entry of k_per_term, and return its components as a dict."},
    {"evaluate_reml_at_tweedie", ZOLVI_FAST(evaluate_reml_at_tweedie), kFast,
     "evaluate_reml_at_tweedie($self, y, x, theta, k_per_term)\n--\n\n"
     "Evaluate the Tweedie criterion at theta = [rho_1..rho_T, log_phi, p_transform] for the data given, with "
     "one cubic regression term per entry of k_per_term, and return its components as a dict."},
    {"evaluate_reml_at_scat", ZOLVI_FAST(evaluate_reml_at_scat), kFast,
     "evaluate_reml_at_scat($self, y, x, theta, k_per_term)\n--\n\n"
     "Evaluate the scaled-t criterion at theta = [rho_1..rho_T, log_sigma2, nu_transform] for the data given, with "
     "one cubic regression term per entry of k_per_term, and return its components and gradient as a dict."},
    {"evaluate_reml_at_negbin", ZOLVI_FAST(evaluate_reml_at_negbin), kFast,
     "evaluate_reml_at_negbin($self, y, x, theta, k_per_term)\n--\n\n"
     "Evaluate the negative-binomial criterion at theta = [rho_1..rho_T, log_theta] for the data given, with "
     "one cubic regression term per entry of k_per_term, and return its components as a dict."},
    {"term_col_ranges", ZOLVI_NOARGS(term_col_ranges), METH_NOARGS,
     "term_col_ranges($self)\n--\n\n"
     "Column ranges (first, last_exclusive) of each term in the design matrix [1 | C_1 | C_2 | ...] that "
     "evaluate_lpmatrix returns; column 0, the intercept, lies outside every range."},
    {"evaluate_lpmatrix", ZOLVI_FAST(evaluate_lpmatrix), kFast,
     "evaluate_lpmatrix($self, x_new)\n--\n\n"
     "The design matrix of the fitted terms on the covariates x_new, shape (n_new, p), column 0 all ones."},
    {"predict", ZOLVI_FAST(predict), kFast,
     "predict($self, x_new)\n--\n\nThe linear predictor X @ beta on the covariates x_new."},
    {"predict_response", ZOLVI_FAST(predict_response), kFast,
     "predict_response($self, x_new)\n--\n\nThe mean on the response scale: the inverse link of predict(x_new)."},
    {"predict_ci", ZOLVI_FAST(predict_ci), kFast,
     "predict_ci($self, x_new, level=0.95, scale=\"response\")\n--\n\n"
     "Wald confidence intervals (mean, lo, hi) at `level` on the \"link\" or \"response\" scale."},
    {"serialize", ZOLVI_NOARGS(serialize), METH_NOARGS,
     "serialize($self)\n--\n\n"
     "Write the fit to a length-framed binary buffer (magic, version, compact binary body). It round-trips bit "
     "for bit through deserialize, so predictions are identical after a reload; the wire format is described in "
     "src/fit/persistence."},
    {"deserialize", ZOLVI_FAST(deserialize), kFast | METH_CLASS,
     "deserialize($cls, bytes)\n--\n\n"
     "Rebuild a FittedGam from the bytes produced by serialize. Raises ValueError on a bad magic, a bad version, "
     "a truncated body or a body that cannot be decoded."},
    {"serialize_json", ZOLVI_NOARGS(serialize_json), METH_NOARGS,
     "serialize_json($self)\n--\n\n"
     "Write the fit as a plain UTF-8 JSON string, unframed and readable for debugging. It carries the same fitted "
     "state as serialize (beta, vcov, knots, centring, reparam), so predictions after a JSON round trip agree up "
     "to the round trip of each float through its decimal text."},
    {"deserialize_json", ZOLVI_FAST(deserialize_json), kFast | METH_CLASS,
     "deserialize_json($cls, s)\n--\n\n"
     "Rebuild a FittedGam from a JSON string produced by serialize_json. Raises ValueError on input it cannot "
     "parse."},
    {"__reduce__", ZOLVI_NOARGS(reduce), METH_NOARGS,
     "__reduce__($self)\n--\n\n"
     "Support for pickle: returns (FittedGam.deserialize, (bytes,)), so the pickle stream holds the compact "
     "binary frame of serialize."},
    {"predict_diff", ZOLVI_FAST(predict_diff), kFast,
     "predict_diff($self, x_a, x_b, level=0.95)\n--\n\n"
     "Wald intervals (diff, lo, hi) on the link scale for the difference of the linear predictors at x_a and x_b; "
     "a single row on either side is paired with every row of the other."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Defined after both tables because it hands them to the class; they have static storage, so the
// pointers stay valid for the life of the process.
PyTypeObject* fitted_gam_type() { return Class::type(g_methods, g_getset, nullptr); }

// The record is moved in, so the caller's FittedGam should not be used afterwards.
PyObject* wrap_fitted_gam(FittedGam&& record) { return Class::wrap(fitted_gam_type(), std::move(record)); }

}  // namespace zolvi::py
