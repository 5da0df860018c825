// The one error value of the numerical core, and the Result type that carries it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zolvi {

class ZolviError {
public:
    // Variant indices are fixed: the Python boundary maps errors to exceptions by them.
    enum class Kind : std::uint8_t { InvalidParameter = 0, SingularSystem = 1, NotConverged = 2, Linalg = 3 };

    static ZolviError invalid_parameter(std::string message) {
        return ZolviError(Kind::InvalidParameter, std::move(message), 0, 0.0);
    }
    static ZolviError singular_system(std::string message) {
        return ZolviError(Kind::SingularSystem, std::move(message), 0, 0.0);
    }
    static ZolviError not_converged(std::uint64_t iters, double grad_norm) {
        return ZolviError(Kind::NotConverged, {}, iters, grad_norm);
    }
    static ZolviError linalg(std::string message) { return ZolviError(Kind::Linalg, std::move(message), 0, 0.0); }

    Kind kind() const { return kind_; }
    // Payload of the three message variants (empty for NotConverged).
    const std::string& message() const { return message_; }
    std::uint64_t iters() const { return iters_; }
    double grad_norm() const { return grad_norm_; }

    // The text shown to users and carried into Python exceptions.
    std::string fmt_display() const;
    // Variant name with its payload, for diagnostics of internal-consistency failures.
    std::string fmt_debug() const;

    bool operator==(const ZolviError&) const = default;

private:
    ZolviError(Kind k, std::string m, std::uint64_t it, double g)
        : kind_(k), message_(std::move(m)), iters_(it), grad_norm_(g) {}

    Kind kind_;
    std::string message_;
    std::uint64_t iters_;
    double grad_norm_;
};

// A violated internal precondition that no input can reach. Never used for user errors.
class ProgrammingError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(ZolviError err) : v_(std::in_place_index<1>, std::move(err)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return checked_value(); }
    const T& value() const& { return const_cast<Result*>(this)->checked_value(); }
    T&& value() && { return std::move(checked_value()); }
    T& operator*() & { return value(); }
    T&& operator*() && { return std::move(checked_value()); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const ZolviError& error() const& { return const_cast<Result*>(this)->checked_error(); }
    ZolviError&& error() && { return std::move(checked_error()); }

private:
    T& checked_value() {
        if (v_.index() != 0) throw ProgrammingError("Result::value() on an error: " + std::get<1>(v_).fmt_debug());
        return std::get<0>(v_);
    }
    ZolviError& checked_error() {
        if (v_.index() != 1) throw ProgrammingError("Result::error() on a value");
        return std::get<1>(v_);
    }
    std::variant<T, ZolviError> v_;
};

// Result of an operation with no value.
struct Unit {
    bool operator==(const Unit&) const = default;
};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace zolvi

// Propagate an error to the caller, otherwise bind the value:
//   ZOLVI_TRY(auto l, cholesky(h));
#define ZOLVI_CONCAT_INNER(a, b) a##b
#define ZOLVI_CONCAT(a, b) ZOLVI_CONCAT_INNER(a, b)
#define ZOLVI_TRY_IMPL(tmp, decl, expr)          \
    auto tmp = (expr);                           \
    if (!tmp.ok()) return std::move(tmp).error(); \
    decl = std::move(tmp).value()
#define ZOLVI_TRY(decl, expr) ZOLVI_TRY_IMPL(ZOLVI_CONCAT(zolvi_try_, __LINE__), decl, expr)
// Propagate an error of an operation whose value is not needed.
#define ZOLVI_CHECK(expr)                                                        \
    do {                                                                         \
        auto ZOLVI_CONCAT(zolvi_chk_, __LINE__) = (expr);                        \
        if (!ZOLVI_CONCAT(zolvi_chk_, __LINE__).ok())                            \
            return std::move(ZOLVI_CONCAT(zolvi_chk_, __LINE__)).error();        \
    } while (0)
