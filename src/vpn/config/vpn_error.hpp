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
using VpnResult = Result<T, VpnError>;

}  // namespace vespra::vpn
