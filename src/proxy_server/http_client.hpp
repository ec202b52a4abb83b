#pragma once
// The forwarding HTTP client on libcurl, driven by the Asio runtime through
// curl's multi-socket interface: no runtime thread ever blocks on it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
    std::string reason;  ///< the status line's reason phrase
    HeaderList headers;  ///< of the final response (interim answers skipped)
    std::string body;
};

/// How long the client waits: for a connection (name resolution, TCP, the
/// proxy's handshake) and, once connected, for the next bytes from the
/// origin or upstream while it has nothing to pass on.
struct HttpLimits {
    std::chrono::milliseconds connect{30'000};
    std::chrono::milliseconds idle{120'000};
};

/// How the request body is framed towards the origin.
enum class BodyFraming {
    none,     ///< no body
    sized,    ///< `body_size` bytes follow
    chunked,  ///< of unknown length until the client says it is done
};

/// A request whose body is handed over piece by piece while it runs.
struct StreamedRequest {
    std::string method;  ///< GET, POST, PUT, DELETE, HEAD, PATCH
    std::string url;     ///< absolute URL
    HeaderList headers;
    BodyFraming body = BodyFraming::none;
    std::uint64_t body_size = 0;
};

class HttpSession;

/// One request in flight on a session, streamed both ways. The caller waits
/// for events, passes the answer on as it comes, and feeds the request body.
/// Memory stays bounded: the origin is paused while the caller holds a full
/// buffer, and the body is asked for only when the last piece has gone out.
class HttpExchange {
public:
    struct Event {
        bool head = false;           ///< the response head has just become known
        std::string data;            ///< response body bytes (possibly empty)
        bool wants_body = false;     ///< the request body piece handed over has been sent
        bool done = false;           ///< the exchange is over (see `error`)
    };

    ~HttpExchange();
    HttpExchange(const HttpExchange&) = delete;
    HttpExchange& operator=(const HttpExchange&) = delete;

    /// Waits for the next event; several may be reported at once.
    boost::asio::awaitable<Event> next();
    /// The response head, once an event reported it.
    const HttpResponse& head() const noexcept;
    /// Hands over the next piece of the request body; `last` ends it.
    void give_body(std::string piece, bool last);
    /// The error text once done; nothing when the exchange succeeded.
    const std::optional<std::string>& error() const noexcept;
    /// True when the error is a time-out (connect or idle).
    bool timed_out() const noexcept;
    /// Abandons the exchange: the connection it used is closed.
    void abandon();
    /// While the caller waits in `next()` with nothing held for it, answer
    /// bytes go straight to `sink` (a write that never waits), which returns
    /// how many it took; the rest is held as usual. Saves a copy and a wake-up
    /// per piece of a bulk answer.
    void direct_body(std::function<std::size_t(const char*, std::size_t)> sink);

private:
    friend class HttpClient;
    struct State;
    explicit HttpExchange(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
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
    /// blocking it, gathering the whole answer; redirects are answers like
    /// any other; only http and https URLs. The error text is the client's
    /// message. Pass a named request (`co_await client.send(std::move(req))`):
    /// g++ 12 mishandles a temporary passed by value to a coroutine inside a
    /// co_await expression.
    boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request) const;
    /// The same on the connections of `session` (one request at a time).
    boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request, HttpSession& session) const;

    /// Starts a streamed request on the connections of `session`; the error
    /// text when it cannot be set up.
    boost::asio::awaitable<Result<std::unique_ptr<HttpExchange>>> start(StreamedRequest request,
                                                                        HttpSession& session) const;

    /// The time limits of this client's requests.
    void limits(HttpLimits limits) noexcept { limits_ = limits; }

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
    HttpLimits limits_;
};

/// A client whose every request goes through `upstream_url`; errors:
/// the URL parser's message, "SOCKS4 should be handled manually",
/// "Unsupported proxy scheme: {}".
Result<HttpClient> build_http_client_with_proxy(std::string_view upstream_url);

}  // namespace vespra::proxy_server
