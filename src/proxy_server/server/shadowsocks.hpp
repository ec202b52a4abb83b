#pragma once
// The Shadowsocks connector: a stream to a target through a Shadowsocks
// server, as an AsyncStream. Connectors never log; their callers do.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "common/result.hpp"
#include "proxy_server/server/failure.hpp"
#include "proxy_server/proxy_server.hpp"
#include "proxy_server/shadowsocks_codec.hpp"
#include "proxy_server/upstream/upstream_url.hpp"

namespace vespra::proxy_server {

/// Opens a stream to (target_host, target_port) through the server of
/// `url`. `require_credentials`: both method and password must be given.
/// Failures are the `ss_*` kinds.
asio::awaitable<Result<std::unique_ptr<AsyncStream>, Failure>> open_shadowsocks(const UpstreamUrl& url,
                                                                                std::string target_host,
                                                                                std::uint16_t target_port,
                                                                                bool require_credentials);

}  // namespace vespra::proxy_server
