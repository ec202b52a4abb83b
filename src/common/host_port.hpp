#pragma once
// A host and a port that travel together (a proxy's address, a target).

#include <cstdint>
#include <string>

namespace vespra {

/// A host name or address literal (IPv6 without brackets) and a port.
struct HostPort {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const HostPort&) const = default;
};

}  // namespace vespra
