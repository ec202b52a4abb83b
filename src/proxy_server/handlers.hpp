#pragma once
// Internal entry points shared by the server's translation units.

#include <optional>
#include <string>

#include "proxy_server/proxy_server.hpp"

namespace vespra::proxy_server {

/// A CONNECT connection whose head has been gathered: parse, filter, open
/// the upstream side, answer 200 and relay until the first direction ends.
/// The error text is logged by the caller ("CONNECT tunnel ended with error: {}").
asio::awaitable<Result<void>> handle_connect_from_buffer(tcp::socket client, std::string head,
                                                         std::optional<std::string> upstream, BypassHandle bypass,
                                                         BlocklistHandle blocklist);

/// Serves a plain HTTP/1.1 connection whose first bytes are `prefix`.
asio::awaitable<void> serve_http(tcp::socket client, std::string prefix, std::optional<std::string> upstream,
                                 BypassHandle bypass, BlocklistHandle blocklist);

}  // namespace vespra::proxy_server
