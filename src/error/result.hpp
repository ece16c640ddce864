/*
 * Carries either a value or an AppError, so failures travel as return values. A function can
 * return a plain value, an AppError or fail(error), and each converts implicitly. Callers test
 * ok() or the bool conversion before calling value() or error(). Result<void>, named Status, holds
 * only an optional error. HV_TRY returns a failed call's error from the enclosing function.
 */
#pragma once
// A value or an AppError: errors are values across the whole program.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "error/app_error.hpp"

namespace homvale {

struct Unexpected {
    AppError error;
};

// Lets a function write return fail(e) for any Result<T> it returns.
inline Unexpected fail(AppError e) { return Unexpected{std::move(e)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    Result(Unexpected u) : v_(std::in_place_index<1>, std::move(u.error)) {}  // NOLINT
    Result(AppError e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT

    // Builds the value from anything T accepts, e.g. a Result<std::string> from a string literal.
    // The exclusions leave T, AppError, Unexpected and Result itself to their own constructors.
    template <class U>
        requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                 !std::is_same_v<std::decay_t<U>, AppError> && !std::is_same_v<std::decay_t<U>, Unexpected> &&
                 !std::is_same_v<std::decay_t<U>, Result>)
    Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // The asserts fire only in builds without NDEBUG. Otherwise std::get on the wrong alternative
    // throws std::bad_variant_access.
    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    // Moves the value out, so after std::move(r).value() the T inside r is left moved-from.
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }

    const AppError& error() const& { assert(!ok()); return std::get<1>(v_); }
    AppError&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
    // Index 0 is the value and index 1 the error, and ok() depends on that order.
    std::variant<T, AppError> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    // A default-built Status is success.
    Result() = default;
    Result(Unexpected u) : e_(std::move(u.error)) {}  // NOLINT
    Result(AppError e) : e_(std::move(e)) {}  // NOLINT

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    const AppError& error() const& { assert(!ok()); return *e_; }
    AppError&& error() && { assert(!ok()); return std::move(*e_); }

private:
    std::optional<AppError> e_;
};

using Status = Result<void>;

}  // namespace homvale

// Propagates the error of an expression returning Result<...>.
#define HV_TRY(expr)                                          \
    do {                                                      \
        auto&& hv_try_result_ = (expr);                       \
        if (!hv_try_result_.ok()) return std::move(hv_try_result_).error(); \
    } while (0)
