#pragma once
// The forwarding HTTP client on libcurl, driven by the Asio runtime through
// curl's multi-socket interface: no runtime thread ever blocks on it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"

namespace vespra::proxy_server {

/// Header list in order; names as given, several values per name allowed.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;  ///< GET, POST, PUT, DELETE, HEAD, PATCH
    std::string url;     ///< absolute URL
    HeaderList headers;
    std::string body;    ///< attached only when not empty
};

struct HttpResponse {
    unsigned status = 0;
    HeaderList headers;  ///< of the final response (after redirects)
    std::string body;
};

/// Connections kept between requests sent one after another (those of one
/// browser connection): the first request opens them, later ones to the
/// same origin or proxy reuse them. Closes them when destroyed.
class HttpSession {
public:
    HttpSession();
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    /// Abandons the running request, which fails at once, and closes the
    /// kept connections; later requests fail. Call on the thread that sends.
    void close();

private:
    friend class HttpClient;
    struct State;
    std::unique_ptr<State> state_;
};

/// One configured client: a proxy rule (or none) plus library defaults.
/// Cheap to build; a new one is made per forwarded request.
class HttpClient {
public:
    /// No upstream: library defaults, proxy from the environment allowed.
    static HttpClient direct();

    /// Performs the request on the calling coroutine's executor without
    /// blocking it; follows up to 10 redirects; only http and https URLs.
    /// The error text is the client's message.
    /// Pass a named request (`co_await client.send(std::move(req))`): g++ 12
    /// mishandles a temporary passed by value to a coroutine inside a
    /// co_await expression.
    boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request) const;
    /// The same on the connections of `session` (one request at a time).
    boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request, HttpSession& session) const;

    /// The proxy URL every request goes through (after the socks5h rewrite),
    /// or nothing for a direct client.
    const std::optional<std::string>& proxy_url() const noexcept { return proxy_url_; }

    /// `ignore_proxy_certificate`: the certificate of an https proxy is not
    /// checked (neither against the store nor against its name).
    void ignore_proxy_certificate(bool ignore) noexcept { ignore_proxy_certificate_ = ignore; }

private:
    friend Result<HttpClient> build_http_client_with_proxy(std::string_view upstream_url);
    std::optional<std::string> proxy_url_;
    /// Port used when the proxy URL names none (0: curl's own default).
    long proxy_port_ = 0;
    bool ignore_proxy_certificate_ = false;
};

/// A client whose every request goes through `upstream_url`; errors:
/// the URL parser's message, "SOCKS4 should be handled manually",
/// "Unsupported proxy scheme: {}".
Result<HttpClient> build_http_client_with_proxy(std::string_view upstream_url);

}  // namespace vespra::proxy_server
