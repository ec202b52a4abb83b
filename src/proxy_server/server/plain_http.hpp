#pragma once
// Plain HTTP forwarding: one request whose head the HTTP/1.1 side has read
// goes on to its origin over a next-hop connection opened by the same
// connectors as the tunnels (directly, or through any upstream kind), and
// its answer streams back to the browser through one writer. Next-hop
// connections are kept for the browser connection's next request and in a
// small pool per runtime thread.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "common/host_port.hpp"
#include "proxy_server/server/handlers.hpp"

namespace vespra::proxy_server {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

/// Header list in order; names as given, several values per name allowed.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// How the body of an answer is framed towards the browser.
enum class Framing {
    head_only,  ///< HEAD, 1xx, 204, 304
    sized,      ///< the origin's Content-Length
    chunked,    ///< no length, an HTTP/1.1 browser
    close,      ///< no length, an HTTP/1.0 browser: the end of the connection ends it
};
struct AnswerFraming {
    Framing framing;
    std::optional<std::uint64_t> length;  ///< the length the browser is told, if any
};
/// The one framing rule: the origin's `length` (nothing when `coded`, a
/// transfer coding beside it), else chunked for an HTTP/1.1 browser, else
/// close-delimited; HEAD, 1xx, 204 and 304 are heads only (HEAD and 304
/// keep the length of what GET would send).
AnswerFraming answer_framing(unsigned status, bool head_request, unsigned version,
                             std::optional<std::uint64_t> length, bool coded);

/// What an absolute request target names.
struct RequestTarget {
    std::string host = "unknown";  ///< as written (IPv6 keeps brackets); "unknown" when none
    bool has_host = false;
    HostPort origin{"", 80};       ///< host without brackets; port written, else the scheme's
    std::string scheme;            ///< lower case
    bool port_written = false;
    bool tls = false;              ///< https://
    std::string path_and_query = "/";
};
/// Reads an absolute request target; `has_host` is false when it is not one.
RequestTarget read_target(std::string_view target);

/// Header lines seen in place: valid while the fields they come from live.
using HeaderViews = std::vector<std::pair<std::string_view, std::string_view>>;

/// The browser's headers as they are forwarded: hop-by-hop headers, those
/// the Connection header names, every Proxy-* header and the body's framing
/// stay on their hop; values with control bytes (other than a tab) are left out.
HeaderViews forwarded_request_headers(const boost::beast::http::fields& fields);

/// Request heads beyond this are answered 431 (browsers send big cookie
/// headers; Beast's default of 8 KiB is too small). Origins' response heads
/// have the same bound.
inline constexpr std::uint32_t HEAD_SIZE_LIMIT = 64 * 1024;

/// The browser's next bytes, asked for as soon as its request is out.
/// That one read carries the next request head on a kept connection and
/// also tells, while the answer is awaited, when the browser hangs up: a
/// request costs the browser's socket no read beyond it. What it read waits
/// here until the next head is read.
class ReadAhead {
public:
    /// Room for the first bytes of the next request (most heads fit).
    static constexpr std::size_t ROOM = 4096;

    explicit ReadAhead(tcp::socket& client) : client_(client) {}
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    /// Sends the read out, unless one is out or what one read is unclaimed.
    void start();
    /// True while the read is out.
    bool out() const noexcept { return state_ && state_->out; }
    /// Waits until the read that is out has ended (at once when none is);
    /// cancellable, so that it can race a deadline. The read's completion
    /// completes the wait itself.
    template <class Token>
    auto async_wait(Token&& token) {
        return asio::async_initiate<Token, void(error_code)>(
            [](auto handler, std::shared_ptr<State> state, asio::any_io_executor ex) {
                using Handler = decltype(handler);
                if (!state || !state->out) {
                    asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(error_code{}); });
                    return;
                }
                auto slot = asio::get_associated_cancellation_slot(handler);
                state->waiter = std::make_unique<WaiterOf<Handler>>(std::move(handler));
                if (slot.is_connected()) {
                    // Weak: the waiter holds the slot, and the state the waiter.
                    // The connection's own executor: its handlers all run there.
                    slot.assign([weak = std::weak_ptr<State>(state), ex](asio::cancellation_type) {
                        auto state = weak.lock();
                        if (!state || !state->waiter) return;
                        asio::post(ex, [w = std::move(state->waiter)] {
                            w->complete(asio::error::make_error_code(asio::error::operation_aborted));
                        });
                    });
                }
            },
            token, state_, client_.get_executor());
    }
    /// Runs `on_hangup` when the read ends without bytes (the browser closed
    /// or its connection failed), at once if it has already; bytes end the
    /// watch. `unwatch` forgets it.
    void watch(std::function<void()> on_hangup);
    void unwatch() noexcept;
    /// Appends what the read brought to `buffer`: none of the error it
    /// ended with (end of stream: the browser is gone) when it brought nothing.
    error_code take(boost::beast::flat_buffer& buffer);

private:
    /// Whoever waits for the read, resumed when it ends.
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void complete(error_code ec) = 0;
    };
    template <class Handler>
    struct WaiterOf final : Waiter {
        explicit WaiterOf(Handler h) : handler(std::move(h)) {}
        void complete(error_code ec) override {
            asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)(ec);
        }
        Handler handler;
    };
    struct State {
        std::array<char, ROOM> room;
        std::size_t got = 0;
        error_code ec;
        bool out = false, done = false;
        std::function<void()> on_hangup;
        std::unique_ptr<Waiter> waiter;
    };
    tcp::socket& client_;
    std::shared_ptr<State> state_;  ///< shared with the read while it is out
};

/// The browser's connection while one plain request is served: the stream,
/// the parser's buffer and the parser, which holds the request head; the
/// body has not been read yet. `ahead` reads the next request's bytes.
struct BrowserSide {
    PrependReader<tcp::socket>& stream;
    boost::beast::flat_buffer& buffer;
    RequestParser& parser;
    ReadAhead& ahead;
};

/// What a next-hop connection serves: one origin through one upstream value
/// (so the same credentials and TLS settings). Towards an http / https
/// upstream too the origin is part of the key: some proxies relay every
/// request of a connection to the origin its first one named.
struct HopKey {
    const Upstream* via = nullptr;  ///< null: direct
    HostPort origin;
    bool tls = false;               ///< TLS of our own to an https:// origin
    bool operator==(const HopKey&) const = default;
};

/// One next-hop connection.
struct Hop {
    HopKey key;
    UpstreamHandle upstream;  ///< keeps `key.via` alive
    std::unique_ptr<AsyncStream> stream;
    unsigned version = 0;     ///< HTTP version of its last answer (10, 11); 0 before one
    bool reused = false;      ///< carried an exchange before this one
    /// An http / https proxy carries the requests: kept only when its
    /// answer says so (some close after every answer without a word).
    bool via_proxy = false;
    std::chrono::steady_clock::time_point idle_since{};
};

/// Idle next-hop connections of one runtime thread, shared by its browser
/// connections. Bounded: at most MAX_IDLE in all, MAX_IDLE_PER_KEY for one
/// next hop, each for at most IDLE_TIME (then closed by a sweep). It also
/// lends the thread's exchanges their read buffers, and keeps at most
/// MAX_SPARE_BUFFERS of those given back (so that an answer does not cost
/// two large allocations).
class HopPool {
public:
    static constexpr std::size_t MAX_IDLE = 64;
    static constexpr std::size_t MAX_IDLE_PER_KEY = 32;
    static constexpr std::chrono::seconds IDLE_TIME{15};
    static constexpr std::size_t READ_BUFFER = 64 * 1024;
    static constexpr std::size_t MAX_SPARE_BUFFERS = 16;

    explicit HopPool(asio::any_io_executor ex);
    ~HopPool();
    HopPool(const HopPool&) = delete;
    HopPool& operator=(const HopPool&) = delete;

    /// The newest idle connection for `key` that is still open, if any.
    std::optional<Hop> take(const HopKey& key);
    /// Keeps `hop` idle; the oldest go when a bound is reached.
    void give(Hop hop);
    std::size_t size() const noexcept { return idle_.size(); }

    /// A buffer of READ_BUFFER bytes (contents undefined).
    std::unique_ptr<char[]> take_buffer();
    /// Takes back a buffer of READ_BUFFER bytes.
    void give_buffer(std::unique_ptr<char[]> buffer);

private:
    void sweep();
    void arm();
    std::deque<Hop> idle_;  ///< oldest first
    std::vector<std::unique_ptr<char[]>> spare_buffers_;
    asio::steady_timer timer_;
    bool armed_ = false;
    std::shared_ptr<bool> alive_;
};

/// The plain-request state of one browser connection.
struct PlainSession {
    std::optional<Hop> kept;         ///< the next hop of the last request, idle
    std::shared_ptr<HopPool> pool;   ///< the thread's pool; may be null
    ~PlainSession();
};

/// Serves the request in `browser.parser` to its end: blocked, refused,
/// failed (a fixed answer) or forwarded with its answer streamed back.
/// True when the connection may carry the next request.
asio::awaitable<bool> forward_plain_request(BrowserSide browser, UpstreamHandle upstream, BypassHandle bypass,
                                            BlocklistHandle blocklist, PlainSession& session);

/// Writes an answer of the proxy's own: status, date, length, the short
/// text body (left out for HEAD). True when the write succeeded.
asio::awaitable<bool> write_fixed_answer(tcp::socket& client, unsigned version, bool keep_alive, bool head_request,
                                         unsigned status, std::string_view body);

}  // namespace vespra::proxy_server
