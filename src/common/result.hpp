#pragma once
// A value or an error whose display text is the message for people.
// Used on every module edge instead of exceptions.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vespra {

/// An error value; `message` is the text shown to people.
struct Error {
    std::string message;
    const std::string& display() const noexcept { return message; }
};

/// Builds an Error from a message.
inline Error make_error(std::string message) { return Error{std::move(message)}; }

/// Either a T or an error value (by default an Error).
template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    /// An error "no result": Asio's co_spawn needs default-constructible results.
    Result()
        requires std::is_default_constructible_v<E>
        : v_(std::in_place_index<1>, no_result()) {}
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    static E no_result() {
        E e{};
        if constexpr (requires { e.message = std::string(); }) e.message = "no result";
        return e;
    }
    std::variant<T, E> v_;
};

/// Success or an error value.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E error) : error_(std::move(error)), failed_(true) {}

    bool has_value() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return has_value(); }
    const E& error() const& { return error_; }

private:
    E error_{};
    bool failed_ = false;
};

}  // namespace vespra
