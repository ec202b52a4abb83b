#pragma once
// The error vocabulary of the VPN subsystem: a kind with a fixed display
// prefix and the payload's own text.

#include <string>
#include <utility>
#include <variant>

#include "common/result.hpp"

namespace vespra::vpn {

/// One failure of the VPN subsystem; `display()` gives the text for people.
struct VpnError {
    enum class Kind {
        UnknownFormat,    ///< "Unknown VPN config format"
        InvalidConfig,    ///< "Invalid WireGuard config: {}"
        StorageError,     ///< "Storage error: {}"
        ConnectionError,  ///< "Connection error: {}"
        EncryptionError,  ///< "Encryption error: {}"
        IoError,          ///< "IO error: {}"
        NotFound,         ///< "VPN not found: {}"
        TunnelError,      ///< "Tunnel error: {}"
    };

    Kind kind = Kind::UnknownFormat;
    /// The payload's display text (empty for UnknownFormat).
    std::string detail;

    /// The full text shown to people.
    std::string display() const;

    static VpnError unknown_format() { return {Kind::UnknownFormat, {}}; }
    static VpnError invalid_config(std::string m) { return {Kind::InvalidConfig, std::move(m)}; }
    static VpnError storage(std::string m) { return {Kind::StorageError, std::move(m)}; }
    static VpnError connection(std::string m) { return {Kind::ConnectionError, std::move(m)}; }
    static VpnError encryption(std::string m) { return {Kind::EncryptionError, std::move(m)}; }
    static VpnError io(std::string m) { return {Kind::IoError, std::move(m)}; }
    static VpnError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
    static VpnError tunnel(std::string m) { return {Kind::TunnelError, std::move(m)}; }

    /// The same failure as the project-wide error value.
    Error to_error() const { return Error{display()}; }
};

/// Either a T or a VpnError.
template <class T>
class [[nodiscard]] VpnResult {
public:
    VpnResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    VpnResult(VpnError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const VpnError& error() const& { return std::get<1>(v_); }
    VpnError&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, VpnError> v_;
};

/// Success or a VpnError.
template <>
class [[nodiscard]] VpnResult<void> {
public:
    VpnResult() = default;
    VpnResult(VpnError error) : error_(std::move(error)), failed_(true) {}

    bool has_value() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return has_value(); }
    const VpnError& error() const& { return error_; }

private:
    VpnError error_;
    bool failed_ = false;
};

}  // namespace vespra::vpn
