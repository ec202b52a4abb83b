#pragma once
// The Shadowsocks connector: a stream to a target through a Shadowsocks
// server, as an AsyncStream. Connectors never log; their callers do.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "proxy_server/proxy_server.hpp"
#include "proxy_server/shadowsocks_codec.hpp"
#include "proxy_server/upstream_url.hpp"

namespace vespra::proxy_server {

/// Why opening a Shadowsocks stream failed; each user words it itself.
struct ShadowsocksFailure {
    enum class Kind {
        missing_credentials,  ///< tunnel user only: method or password empty
        cipher,               ///< cipher name not in the table (`text` is the method as decoded)
        settings,             ///< server settings refused
        connect,              ///< resolving, connecting or sending the header failed
    };
    Kind kind;
    std::string text;
};

using ShadowsocksOpen = std::variant<std::unique_ptr<AsyncStream>, ShadowsocksFailure>;

/// Opens a stream to (target_host, target_port) through the server of
/// `url`. `require_credentials` is the tunnel user's check that both method
/// and password are given.
asio::awaitable<ShadowsocksOpen> open_shadowsocks(const UpstreamUrl& url, std::string target_host,
                                                  std::uint16_t target_port, bool require_credentials);

/// The tunnel user's error text for a failure.
std::string tunnel_message(const ShadowsocksFailure& failure);

}  // namespace vespra::proxy_server
