// The six module functions.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/checks.hpp"
#include "common/format.hpp"
#include "design/additive.hpp"
#include "design/single_smooth.hpp"
#include "gamlss/shash/fit.hpp"
#include "outer/settings.hpp"
#include "python/binder.hpp"
#include "python/classes.hpp"
#include "python/errors.hpp"
#include "python/family_choice.hpp"
#include "python/functions.hpp"
#include "python/gaulss.hpp"
#include "python/run_fit.hpp"
#include "python/term_specs.hpp"

namespace zolvi::py {

namespace {

// "{op}: {name} must be positive and finite; got {name}={value}"
Status require_positive_finite(const char* op, const char* name, double value) {
    // The message is passed in two pieces. With op "fit_gaulss" and name "tol" they read
    // "fit_gaulss: tol must be positive and finite" and "tol=". The outcome comes back as a
    // Status, so a caller has to hand it to raise_if_failed for a bad value to stop the call.
    return require_value(value, is_positive_finite, format("{}: {} must be positive and finite", op, name),
                         format("{}=", name));
}

// Reads nine consecutive slots starting at `first`, so the nine shape rows must stay adjacent and
// in this order in every parameter table that uses it. fit passes 6 and reads slots 6 to 14;
// fit_additive passes 5 and reads slots 5 to 13. Moving a row in one table without changing this
// order would put one parameter's value into another's field.
ShapeArgs shape_args(const BoundArgs& a, std::size_t first) {
    ShapeArgs s;
    s.theta = arg_opt_f64(a[first + 0], "theta");
    s.nu = arg_opt_f64(a[first + 1], "nu");
    s.sigma2 = arg_opt_f64(a[first + 2], "sigma2");
    s.tweedie_p = arg_opt_f64(a[first + 3], "tweedie_p");
    s.tweedie_phi = arg_opt_f64(a[first + 4], "tweedie_phi");
    // The one integer among the shape arguments, hence the unsigned reader where the others use
    // the double one.
    s.r = arg_opt_u64(a[first + 5], "r");
    s.tau = arg_opt_f64(a[first + 6], "tau");
    s.elf_sigma = arg_opt_f64(a[first + 7], "elf_sigma");
    s.elf_lambda = arg_opt_f64(a[first + 8], "elf_lambda");
    return s;
}

// ---- fit ----------------------------------------------------------------------------------------

constexpr Param kFitParams[] = {
    {"family_name", true}, {"x", true},          {"y", true},          {"weights", false},
    {"k", false},          {"design", false},    {"theta", false},     {"nu", false},
    {"sigma2", false},     {"tweedie_p", false}, {"tweedie_phi", false}, {"r", false},
    {"tau", false},        {"elf_sigma", false}, {"elf_lambda", false},
};
// Pairs the name with the table bind_args works from. The bound arguments are then indexed by row
// position, so a row inserted in the table shifts each later index used in the function body,
// including the start passed to shape_args.
constexpr Signature kFit{"fit", kFitParams};

// The parsed form of the `design` string. A new value needs a spelling in find_design, a case in
// build_single_smooth and a mention in the error text of fit.
enum class SingleSmooth { Cr, Re, CrStable };

// Matches the whole string, case included, so "CR" gives nullopt just as an unknown word does. It
// raises nothing itself; fit turns the empty result into the error.
std::optional<SingleSmooth> find_design(const std::string& name) {
    if (name == "cr") return SingleSmooth::Cr;
    if (name == "re") return SingleSmooth::Re;
    if (name == "cr_stable") return SingleSmooth::CrStable;
    return std::nullopt;
}

// fit calls this while the interpreter lock is released, so it must stay free of Python calls. A
// design that cannot be built is returned as an error in the Result.
Result<ModelDesign> build_single_smooth(SingleSmooth design, std::uint64_t k, const Eigen::MatrixXd& x) {
    switch (design) {
        case SingleSmooth::Cr: return setup_cr_design(k, x);
        // A random effect has no knot count to choose, so k is dropped here, whatever the caller
        // gave.
        case SingleSmooth::Re: return setup_re_design(x);
        case SingleSmooth::CrStable: return setup_cr_stable_design(k, x);
    }
    // Reached only if the enum holds a value without a case above. It is a mistake in the program,
    // not bad user input, which is why it is thrown and not returned as a Result error.
    throw ProgrammingError("build_single_smooth: unknown design");
}

// Works in three stages: read and copy the arguments with the lock held, build and fit with it
// released, then raise or wrap with it held again. The raise helpers must not return, since the
// lines after them dereference the result they have just tested.
PyObject* fit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
        // After binding, a null slot means the argument was omitted; the tests on a[4] and a[5]
        // below depend on that.
        const BoundArgs a = bind_args(kFit, args, nargs, kwnames);
        const std::string family_name = arg_str(a[0], "family_name");
        PyArrayObject* x_arr = arg_array(a[1], "x", 2);
        PyArrayObject* y_arr = arg_array(a[2], "y", 1);
        PyArrayObject* w_arr = arg_opt_array(a[3], "weights", 1);
        // An explicit None is not the default: only omission gives k = 10 and design "cr".
        const std::uint64_t k = a[4] != nullptr ? arg_u64(a[4], "k") : 10;
        const std::string design_name = a[5] != nullptr ? arg_str(a[5], "design") : std::string("cr");
        const ShapeArgs shape = shape_args(a, 6);

        // The core works on its own copies: the lock is released below.
        Eigen::MatrixXd x = copy_matrix(x_arr);
        // The response is copied before the family is chosen because choose_family reads it: some
        // shape parameters, such as sigma2 for "tdist", take their default from y.
        const Eigen::VectorXd y = copy_vector(y_arr);
        // Stays empty when no weights are given, so run_fit can tell an unweighted fit from one
        // with a weight vector.
        std::optional<Eigen::VectorXd> weights;
        if (w_arr != nullptr) weights = copy_vector(w_arr);

        // Family, then its settings, then the design: the first problem found is reported.
        Result<FamilyChoice> family = choose_family(family_name, shape, y);
        if (!family) raise_zolvi_error(std::move(family).error());
        const std::optional<SingleSmooth> design = find_design(design_name);
        if (!design) {
            raise_value_error(
                format("design must be 'cr', 're', or 'cr_stable'; got {:?}", design_name));
        }

        // The lambda sets the lifetime of `unlocked`: it is destroyed on each way out, so the lock
        // is held again before `fitted` is tested. Raising and wrapping both touch Python objects
        // and could not be done inside.
        Result<FittedGam> fitted = [&]() -> Result<FittedGam> {
            GilRelease unlocked;
            // A design error leaves the lambda here as its result, so it reaches the same check as
            // an error of the fit itself.
            ZOLVI_TRY(ModelDesign built, build_single_smooth(*design, k, x));
            // The row count has to be taken before the swap below, after which x has zero rows.
            const auto n = static_cast<std::uint64_t>(x.rows());
            // The design holds all the fit reads of x.
            Eigen::MatrixXd().swap(x);
            return run_fit(*family, std::move(built), n, y, weights);
        }();
        if (!fitted) raise_zolvi_error(std::move(fitted).error());
        return wrap_fitted_gam(std::move(fitted).value());
    });
}

// ---- fit_additive --------------------------------------------------------------------------------

constexpr Param kFitAdditiveParams[] = {
    {"family_name", true}, {"x", true},          {"y", true},           {"terms", true},
    {"weights", false},    {"theta", false},     {"nu", false},         {"sigma2", false},
    {"tweedie_p", false},  {"tweedie_phi", false}, {"r", false},        {"tau", false},
    {"elf_sigma", false},  {"elf_lambda", false},
};
// Without `k` and `design`, and with the required `terms` in slot 3, weights move to slot 4 and
// the shape arguments start at 5, one earlier than in fit.
constexpr Signature kFitAdditive{"fit_additive", kFitAdditiveParams};

// Follows the same stages as fit, but the design comes from a list of terms, each with its own
// columns and basis, so no design name or common k is read.
PyObject* fit_additive(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
        const BoundArgs a = bind_args(kFitAdditive, args, nargs, kwnames);
        const std::string family_name = arg_str(a[0], "family_name");
        PyArrayObject* x_arr = arg_array(a[1], "x", 2);
        PyArrayObject* y_arr = arg_array(a[2], "y", 1);
        PyObject* terms_list = arg_list(a[3], "terms");
        PyArrayObject* w_arr = arg_opt_array(a[4], "weights", 1);
        const ShapeArgs shape = shape_args(a, 5);

        // Left non-const, unlike y, so that its storage can be given up once the design is built.
        Eigen::MatrixXd x = copy_matrix(x_arr);
        const Eigen::VectorXd y = copy_vector(y_arr);
        std::optional<Eigen::VectorXd> weights;
        if (w_arr != nullptr) weights = copy_vector(w_arr);

        // Terms before the family: a bad term is reported even under an unknown family name.
        std::vector<TermSpec> terms = build_term_specs(terms_list);
        Result<FamilyChoice> family = choose_family(family_name, shape, y);
        if (!family) raise_zolvi_error(std::move(family).error());

        Result<FittedGam> fitted = [&]() -> Result<FittedGam> {
            GilRelease unlocked;
            // Kept as a Result and tested only after the two swaps, so the terms and the matrix
            // are freed whether or not the design succeeded.
            Result<ModelDesign> built = build_additive_design(terms, x);
            // The terms are needed only to build the design; swapping with an empty vector
            // releases their memory before the fit starts, which clear() would not promise.
            std::vector<TermSpec>().swap(terms);
            const auto n = static_cast<std::uint64_t>(x.rows());
            // The design holds all the fit reads of x.
            Eigen::MatrixXd().swap(x);
            if (!built) return std::move(built).error();
            return run_fit(*family, std::move(built).value(), n, y, weights);
        }();
        if (!fitted) raise_zolvi_error(std::move(fitted).error());
        return wrap_fitted_gam(std::move(fitted).value());
    });
}

// ---- fit_gaulss ----------------------------------------------------------------------------------

constexpr Param kFitGaulssParams[] = {
    {"x", true}, {"y", true}, {"mu_terms", true}, {"sigma_terms", true}, {"max_iter", false}, {"tol", false},
};
constexpr Signature kFitGaulss{"fit_gaulss", kFitGaulssParams};

// Takes no family name, weights or shape arguments: the model is fixed and has two predictors,
// each with its own term list. The result is a plain tuple of four: the mu fit, the log sigma fit,
// the round count and the converged flag.
PyObject* fit_gaulss(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
        const BoundArgs a = bind_args(kFitGaulss, args, nargs, kwnames);
        PyArrayObject* x_arr = arg_array(a[0], "x", 2);
        PyArrayObject* y_arr = arg_array(a[1], "y", 1);
        PyObject* mu_list = arg_list(a[2], "mu_terms");
        PyObject* sigma_list = arg_list(a[3], "sigma_terms");
        // As with k in fit, the defaults 50 and 1e-6 replace only an omitted argument; an explicit
        // None goes on to the number reader.
        const std::uint64_t max_iter = a[4] != nullptr ? arg_u64(a[4], "max_iter") : 50;
        const double tol = a[5] != nullptr ? arg_f64(a[5], "tol") : 1e-6;
        const Eigen::MatrixXd x = copy_matrix(x_arr);
        const Eigen::VectorXd y = copy_vector(y_arr);
        // Term lists are Python objects, so they are parsed while the lock is held. The mu list
        // comes first and both precede the check of tol, so with several bad arguments a bad mu
        // term is the one reported.
        const std::vector<TermSpec> mu_terms = build_term_specs(mu_list);
        const std::vector<TermSpec> sigma_terms = build_term_specs(sigma_list);
        // Δ < tol can never hold for a tol of NaN or at most 0, and would end the loop with
        // `converged` after one round for an infinite one.
        raise_if_failed(require_positive_finite("fit_gaulss", "tol", tol));

        // The core receives x and the term lists themselves, not a finished design, so they must
        // stay alive for the whole call and are not released early as in fit.
        Result<GaulssFit> fitted = [&]() -> Result<GaulssFit> {
            GilRelease unlocked;
            return fit_gaulss_blocks(x, y, mu_terms, sigma_terms, max_iter, tol);
        }();
        // Unlike the other fits, every error of the alternation reads as its full display text.
        if (!fitted) raise_value_error(fitted.error().fmt_display());
        // A reference, so that the two block fits can be moved out one by one while the round
        // count and the flag are still read from the same object.
        GaulssFit& g = fitted.value();
        // Each new object goes into a PyRef as soon as it exists, so if a later step fails the
        // earlier ones are released on the way out.
        PyRef mu = own(wrap_fitted_gam(std::move(g.mu)));
        PyRef log_sigma = own(wrap_fitted_gam(std::move(g.log_sigma)));
        PyRef rounds = own(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(g.rounds)));
        PyRef converged = own(PyBool_FromLong(g.converged ? 1 : 0));
        // PyTuple_Pack takes its own reference to each item, so the four PyRefs can drop theirs at
        // the end of the scope and the tuple keeps the objects alive.
        return check(PyTuple_Pack(4, mu.get(), log_sigma.get(), rounds.get(), converged.get()));
    });
}

// ---- fit_shash: the sinh-arcsinh GAMLSS fit of four predictors -----------------------------------

constexpr Param kFitShashParams[] = {
    {"mu_terms", true}, {"tau_terms", true}, {"eps_terms", true}, {"phi_terms", true},
    {"x", true},        {"y", true},         {"b", false},
};
// The term lists come before the data here, unlike in the other fits, so x and y are slots 4 and
// 5.
constexpr Signature kFitShash{"fit_shash", kFitShashParams};

// Fits four predictors at once and returns one wrapped object, where fit_gaulss returns a tuple.
// Errors of the fit go through raise_zolvi_error, as in fit and fit_additive.
PyObject* fit_shash(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
        const BoundArgs a = bind_args(kFitShash, args, nargs, kwnames);
        // The order mu, tau, eps, phi carries over to the index in `terms` and so to
        // fit_shash_model. Swapping two entries would still compile, but would attach a term list
        // to the wrong predictor.
        PyObject* lists[4] = {arg_list(a[0], "mu_terms"), arg_list(a[1], "tau_terms"), arg_list(a[2], "eps_terms"),
                              arg_list(a[3], "phi_terms")};
        PyArrayObject* x_arr = arg_array(a[4], "x", 2);
        PyArrayObject* y_arr = arg_array(a[5], "y", 1);
        // Read as an optional, so that an absent b becomes 0.01 by value_or, without the null test
        // used for tol in fit_gaulss.
        const double b = arg_opt_f64(a[6], "b").value_or(0.01);
        const Eigen::MatrixXd x = copy_matrix(x_arr);
        const Eigen::VectorXd y = copy_vector(y_arr);

        // An empty list is an intercept-only predictor, not a term list to parse.
        std::array<std::vector<TermSpec>, 4> terms;
        for (std::size_t k = 0; k < 4; ++k) {
            // PyList_GET_SIZE does no type check, so each entry must already be known to be a
            // list. With terms for mu only, terms[0] is filled and terms[1] to terms[3] stay empty
            // vectors.
            if (PyList_GET_SIZE(lists[k]) > 0) terms[k] = build_term_specs(lists[k]);
        }
        // σ = e^η + b must stay positive and finite whatever η.
        raise_if_failed(require_positive_finite("fit_shash", "b", b));

        Result<ShashGamFit> fitted = [&]() -> Result<ShashGamFit> {
            GilRelease unlocked;
            return fit_shash_model(terms, x, y, b);
        }();
        if (!fitted) raise_zolvi_error(std::move(fitted).error());
        return wrap_shash_gam_fit(std::move(fitted).value());
    });
}

// ---- per-thread outer settings ------------------------------------------------------------------

constexpr Param kTuningParams[] = {{"grad_tol", false}, {"reml_tol", false}};
constexpr Signature kSetTuning{"set_outer_tuning_override", kTuningParams};

// Both values are read and checked before anything is stored, so a call that raises leaves the
// earlier override in force. For example, grad_tol=1e-7 with reml_tol=0 fails on the second check
// and changes nothing.
PyObject* set_outer_tuning_override(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
        const BoundArgs a = bind_args(kSetTuning, args, nargs, kwnames);
        const std::optional<double> grad_tol = arg_opt_f64(a[0], "grad_tol");
        const std::optional<double> reml_tol = arg_opt_f64(a[1], "reml_tol");
        // A tolerance of NaN, zero or below can never be met, and an infinite one is met before
        // anything is optimised: neither can mean anything, so neither is stored.
        if (grad_tol) raise_if_failed(require_positive_finite("set_outer_tuning_override", "grad_tol", *grad_tol));
        if (reml_tol) raise_if_failed(require_positive_finite("set_outer_tuning_override", "reml_tol", *reml_tol));
        // With neither tolerance given, the call means "clear", so storing the defaults would not
        // be the same: that would still be an override.
        if (!grad_tol && !reml_tol) {
            // The zolvi:: prefix is needed because the Python-facing function of the same name
            // hides the core one in this scope.
            zolvi::set_outer_tuning_override(std::nullopt);
        } else {
            // The override replaces a path's whole default tuning; unset fields take these.
            const OuterTuning d = zolvi::kDefaultOuterTuning;
            // With only grad_tol=1e-7 given, the stored tuning is 1e-7 with the default reml_tol
            // and iteration cap. It does not build on an earlier override: a reml_tol set by a
            // previous call is lost unless it is passed again. The iteration cap cannot be set
            // from Python.
            zolvi::set_outer_tuning_override(
                OuterTuning{grad_tol.value_or(d.grad_tol), reml_tol.value_or(d.reml_tol), d.max_iter});
        }
        Py_RETURN_NONE;
    });
}

constexpr Param kAlgorithmParams[] = {{"algorithm", false}};
constexpr Signature kSetAlgorithm{"set_outer_algorithm", kAlgorithmParams};

// Maps the accepted spellings to the core's enum and stores the choice for this thread. An unknown
// name raises before any store, so the earlier choice stays.
PyObject* set_outer_algorithm(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
        const BoundArgs a = bind_args(kSetAlgorithm, args, nargs, kwnames);
        // Handled before the string is read, because None means "clear the override" here and is
        // not a name to parse.
        if (!given(a[0])) {
            set_outer_algorithm_override(std::nullopt);
            Py_RETURN_NONE;
        }
        const std::string name = arg_str(a[0], "algorithm");
        // Names are compared exactly: "REML" and "Newton" select the same algorithm, while "reml"
        // matches nothing and raises.
        if (name == "REML" || name == "Newton") {
            set_outer_algorithm_override(OuterAlgorithm::Newton);
        } else if (name == "fREML" || name == "FellnerSchall" || name == "fellner-schall") {
            set_outer_algorithm_override(OuterAlgorithm::FellnerSchall);
        } else {
            raise_value_error(format("algorithm must be 'REML' or 'fREML' (got {:?})", name));
        }
        Py_RETURN_NONE;
    });
}

using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
// PyMethodDef stores a two-argument PyCFunction, but these functions take four. The static_cast
// makes the compiler check the real signature first; the step through void (*)(void) then avoids
// warnings about casting between unlike function types.
#define ZOLVI_FAST(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(static_cast<FastFunction>(f)))
// These flags tell the interpreter to call with an argument array, a count and a tuple of keyword
// names, which is the shape of FastFunction. They must change together with it, since the cast
// hides a mismatch from the compiler.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// The interpreter keeps pointers into this table, so it needs static storage, and it finds the end
// by the all-null last row. The text before "\n--\n\n" in each docstring becomes the signature
// shown by inspection tools. It is not tied to the code: a changed default, such as k = 10 in fit,
// must be edited here as well.
PyMethodDef g_functions[] = {
    {"fit", ZOLVI_FAST(fit), kFast,
     "fit(family_name, x, y, weights=None, k=10, design=\"cr\", theta=None, nu=None, sigma2=None, "
     "tweedie_p=None, tweedie_phi=None, r=None, tau=None, elf_sigma=None, elf_lambda=None)\n--\n\n"
     "Fit a GAM with one smooth of column 0 of `x` (float64, n x d) to the response `y` (float64, length n),\n"
     "with optional prior `weights`, and return a FittedGam.\n"
     "\n"
     "This is the only string-keyed entry into the typed core: `family_name` is matched exactly (case\n"
     "matters) against these spellings:\n"
     "  \"gaussian\"                              gaussian_identity\n"
     "  \"bernoulli\", \"binomial\"                 bernoulli_logit\n"
     "  \"poisson\"                               poisson_log\n"
     "  \"quasipoisson\"                          quasipoisson_log\n"
     "  \"quasibinomial\"                         quasibinomial_logit\n"
     "  \"Gamma\"                                 gamma_inverse\n"
     "  \"gamma\"                                 gamma_log\n"
     "  \"inverse_gaussian\", \"inverse.gaussian\"  inverse_gaussian_log\n"
     "  \"negbin\", \"nb\"                          negbin_log (theta: start value, default 2.0)\n"
     "  \"tdist\", \"scat\"                         tdist_identity (nu default 5.0; sigma2 default from y)\n"
     "  \"tweedie\", \"tw\"                         Tweedie with log link: tweedie_p=None estimates p\n"
     "                                          together with phi and the smoothing parameters,\n"
     "                                          starting at 1.5; a given tweedie_p, which must lie in\n"
     "                                          (1, 2), is held constant and only phi and the\n"
     "                                          smoothing parameters are estimated (tweedie_phi,\n"
     "                                          the start of phi, default from y and the weights)\n"
     "  \"ocat\"                                  ocat_identity (r = number of ordered categories, >= 3)\n"
     "  \"elf\", \"quantile\"                       elf_identity: quantile tau (default 0.5) with an\n"
     "                                          auto-tuned warm start (elf_sigma, elf_lambda)\n"
     "Shape arguments a family does not use are ignored.\n"
     "\n"
     "`design` chooses the smooth: \"cr\" (cubic regression spline with k knots, the default), \"re\"\n"
     "(random effect over the distinct values; k is ignored) or \"cr_stable\" (\"cr\" with its penalty\n"
     "eigen-rotated)."},
    {"fit_additive", ZOLVI_FAST(fit_additive), kFast,
     "fit_additive(family_name, x, y, terms, weights=None, theta=None, nu=None, sigma2=None, tweedie_p=None, "
     "tweedie_phi=None, r=None, tau=None, elf_sigma=None, elf_lambda=None)\n--\n\n"
     "Fit an additive GAM whose terms are given as a list of tuples (col, basis[, k[, point]]):\n"
     "  (c, \"cr\"[, k=10[, constraint_point]]), (c, \"cr_stable\", ...), (c, \"re\"),\n"
     "  (c, \"parametric\") or (c, \"linear\"),\n"
     "  ((a, b), \"te\"[, (k_a, k_b)=(10, 10)]),\n"
     "  ((c1, c2, ...), \"te_multi\" or \"ti\"[, (k1, k2, ...), 5 per margin by default]),\n"
     "  ((c1, c2, ...), \"tp\"[, k=10 x number of columns]).\n"
     "The families and their spellings are those of `fit`; the families with shape parameters take the\n"
     "same shape arguments as `fit` and have their smoothing parameters and shape parameters optimised\n"
     "together."},
    {"fit_gaulss", ZOLVI_FAST(fit_gaulss), kFast,
     "fit_gaulss(x, y, mu_terms, sigma_terms, max_iter=50, tol=1e-6)\n--\n\n"
     "Fit a Gaussian location-scale (`gaulss`) GAMLSS model: two linear\n"
     "predictors (μ via `mu_terms`, log σ via `sigma_terms`), fit jointly by\n"
     "orthogonal alternating Fisher scoring. Returns the two block fits (`μ` and\n"
     "`log σ`, each a `FittedGam`) plus `(n_iters, converged)`. The Python\n"
     "`zolvi.fit_gaulss` wrapper composes them into quantiles."},
    {"fit_shash", ZOLVI_FAST(fit_shash), kFast,
     "fit_shash(mu_terms, tau_terms, eps_terms, phi_terms, x, y, b=None)\n--\n\n"
     "Fit a sinh-arcsinh (`shash`) GAMLSS model end-to-end: four predictor term\n"
     "lists (μ, τ, ε, φ), a covariate matrix `x` (`n × d`) and response `y`. Each\n"
     "term list uses the SAME tuple form as `fit_additive` (parsed by\n"
     "`build_term_specs`); an EMPTY list is an intercept-only predictor (handled\n"
     "by `src/gamlss/shash`). `b` is the τ-link `logeb` bound (default 1e-2).\n"
     "Returns a `ShashGamFit`."},
    {"set_outer_tuning_override", ZOLVI_FAST(set_outer_tuning_override), kFast,
     "set_outer_tuning_override(grad_tol=None, reml_tol=None)\n--\n\n"
     "Diagnostic: override the outer tolerances for all later fits on this thread. Both are in the\n"
     "criterion's own units (a log-likelihood), the same at any n: grad_tol bounds the Newton\n"
     "decrement, how far the criterion can still fall by the Newton model, and reml_tol its change\n"
     "over the last step (a tolerance left as None takes the default 1e-5; the iteration cap becomes\n"
     "200 and the step cap 5.0). Smaller is tighter, down to what the criterion resolves (1e-11 of its\n"
     "value). A tolerance given must be positive and finite. Passing both as None clears the override.\n"
     "Meant for tolerance sweeps, not for production callers."},
    {"set_outer_algorithm", ZOLVI_FAST(set_outer_algorithm), kFast,
     "set_outer_algorithm(algorithm=None)\n--\n\n"
     "Choose the outer smoothing-parameter algorithm for later fits on this thread: \"REML\" selects\n"
     "the default damped Newton, \"fREML\" the Fellner-Schall multiplicative updates (cheaper per\n"
     "iteration, faster on the generalized linear families at large n), and None clears the override\n"
     "and reverts to Newton."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Gives the module setup access to the table, which is otherwise hidden in the unnamed namespace.
// The pointer refers to static storage, so the caller must not free it.
PyMethodDef* module_functions() { return g_functions; }

}  // namespace zolvi::py
