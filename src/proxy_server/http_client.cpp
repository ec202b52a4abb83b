#include "proxy_server/http_client.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "common/text.hpp"
#include "proxy_server/upstream_url.hpp"

namespace vespra::proxy_server {

namespace asio = boost::asio;

namespace {

void ensure_curl_initialised() {
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

bool has_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (text::iequals_ascii(n, name)) return true;
    return false;
}

/// The executor curl is driven on: the caller's own when it is already a
/// strand (a proxy connection's), so that a transfer never hops between
/// threads; a new strand otherwise.
asio::any_io_executor serial_executor(const asio::any_io_executor& ex) {
    if (ex.target<asio::strand<asio::any_io_executor>>()) return ex;
    return asio::make_strand(ex);
}

class Session;

/// Response bytes held for the caller before the origin is paused.
constexpr std::size_t HELD_RESPONSE_LIMIT = 256 * 1024;
/// curl's receive and send buffers: large enough that bulk transfers take
/// few callbacks, below malloc's mmap threshold so that a small request
/// does not pay for mapping and unmapping them.
constexpr long CURL_BUFFER_SIZE = 64 * 1024;

using Clock = std::chrono::steady_clock;

// One request: its easy handle, the bytes moving each way and what is
// known of the answer. Curl's callbacks run on the session's strand, the
// caller's coroutine on its own executor; what they share is under `m_`.
// The caller is resumed through its executor, never from inside curl.
class Transfer {
public:
    explicit Transfer(const asio::any_io_executor& caller) : caller_(caller) {}
    ~Transfer() {
        if (easy_) curl_easy_cleanup(easy_);
        if (headers_) curl_slist_free_all(headers_);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Builds the easy handle; an error text on failure. Sockets are opened
    // and closed by the session, which keeps connections across requests.
    std::optional<std::string> setup(StreamedRequest request, const std::optional<std::string>& proxy, long proxy_port,
                                     bool ignore_proxy_certificate, const HttpLimits& limits, Session* session);

    CURL* easy() const noexcept { return easy_; }
    std::chrono::milliseconds idle_limit() const noexcept { return idle_limit_; }
    /// Takes over a handle a finished request gave back (its options reset).
    void adopt(CURL* easy) noexcept { easy_ = easy; }
    /// Gives the handle up once curl is done with it, options reset.
    CURL* release_easy() noexcept {
        CURL* e = std::exchange(easy_, nullptr);
        if (e) curl_easy_reset(e);
        return e;
    }

    // ---- the strand's side ----

    void finish(CURLcode code) {
        std::lock_guard lock(m_);
        if (done_) return;
        if (code != CURLE_OK) {
            error_ = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(code));
            timed_out_ = code == CURLE_OPERATION_TIMEDOUT;
        } else if (!head_ready_) {
            // Finished without a final head (cannot happen with a status line).
            error_ = "no response from the origin";
        }
        done_ = true;
        notify();
    }

    void finish_with_error(std::string message, bool timeout = false) {
        std::lock_guard lock(m_);
        if (done_) return;
        error_ = std::move(message);
        timed_out_ = timeout;
        done_ = true;
        notify();
    }

    /// Whether the transfer waits on its caller (not on the network), and
    /// when the network last moved.
    std::pair<bool, Clock::time_point> idle_state() {
        std::lock_guard lock(m_);
        return {response_paused_ || body_paused_ || (head_ready_ && !head_reported_), last_progress_};
    }
    void touch(Clock::time_point now) {
        std::lock_guard lock(m_);
        last_progress_ = now;
    }

    // ---- the caller's side ----

    template <class Handler>
    void wait(Handler&& handler) {
        std::lock_guard lock(m_);
        waiter_.emplace(std::forward<Handler>(handler));
        if (has_event()) notify();
    }

    /// Takes what has happened; true in the second member when curl must be
    /// woken up (its response side was paused and has room again).
    std::pair<HttpExchange::Event, bool> take_event() {
        std::lock_guard lock(m_);
        HttpExchange::Event e;
        if (head_ready_ && !head_reported_) {
            e.head = true;
            head_reported_ = true;
        }
        e.data.swap(held_);
        // Asked for only once what was handed over has gone out.
        e.wants_body = wants_body_ && body_pos_ == body_.size() && !body_last_;
        if (e.wants_body) wants_body_ = false;
        e.done = done_;
        bool resume = false;
        if (response_paused_ && !done_) {
            response_paused_ = false;
            last_progress_ = Clock::now();
            resume = true;
        }
        return {std::move(e), resume};
    }

    /// True when curl must be woken up (it asked for body bytes before).
    bool give_body(std::string piece, bool last) {
        std::lock_guard lock(m_);
        if (body_pos_ == body_.size()) {
            body_ = std::move(piece);
        } else {
            body_.erase(0, body_pos_);
            body_ += piece;
        }
        body_pos_ = 0;
        body_last_ = last;
        bool resume = body_paused_ && !done_;
        body_paused_ = false;
        last_progress_ = Clock::now();
        return resume;
    }

    const HttpResponse& head() const noexcept { return response_; }
    const std::optional<std::string>& error() const noexcept { return error_; }
    bool timed_out() const noexcept { return timed_out_; }
    bool done() {
        std::lock_guard lock(m_);
        return done_;
    }
    void set_sink(std::function<std::size_t(const char*, std::size_t)> sink) {
        std::lock_guard lock(m_);
        sink_ = std::move(sink);
    }

private:
    static size_t header_cb(char* data, size_t size, size_t n, void* userp) {
        static_cast<Transfer*>(userp)->on_header(std::string_view(data, size * n));
        return size * n;
    }
    static size_t write_cb(char* data, size_t size, size_t n, void* userp) {
        auto* self = static_cast<Transfer*>(userp);
        std::lock_guard lock(self->m_);
        size_t k = size * n;
        // The caller waits with nothing held: straight on, in order.
        if (self->sink_ && self->waiter_ && self->held_.empty() && self->head_reported_) {
            size_t took = self->sink_(data, k);
            self->last_progress_ = Clock::now();
            if (took == k) return size * n;
            if (took > 0) {
                // Part of it went: the rest is held whatever the limit (curl
                // cannot be paused half way through its bytes).
                self->held_.append(data + took, k - took);
                self->notify();
                return size * n;
            }
        }
        // Full: curl keeps these bytes and stops reading until the caller
        // has passed the held ones on (a slow browser slows the origin).
        if (!self->held_.empty() && self->held_.size() + k > HELD_RESPONSE_LIMIT) {
            self->response_paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        try {
            self->held_.append(data, k);
        } catch (...) {
            return 0;  // out of memory: curl reports a write error
        }
        self->last_progress_ = Clock::now();
        self->notify();
        return k;
    }
    static size_t read_cb(char* out, size_t size, size_t n, void* userp) {
        auto* self = static_cast<Transfer*>(userp);
        std::lock_guard lock(self->m_);
        const size_t room = size * n;
        if (self->body_pos_ < self->body_.size()) {
            size_t k = std::min(room, self->body_.size() - self->body_pos_);
            std::memcpy(out, self->body_.data() + self->body_pos_, k);
            self->body_pos_ += k;
            self->last_progress_ = Clock::now();
            if (self->body_pos_ == self->body_.size() && !self->body_last_) {
                self->wants_body_ = true;
                self->notify();
            }
            return k;
        }
        if (self->body_last_) return 0;
        // Nothing yet: the caller is reading it from the browser.
        self->body_paused_ = true;
        self->wants_body_ = true;
        self->notify();
        return CURL_READFUNC_PAUSE;
    }

    void on_header(std::string_view line) {
        std::lock_guard lock(m_);
        last_progress_ = Clock::now();
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (head_ready_) return;  // trailers
        if (line.starts_with("HTTP/")) {
            // A new response head (after an interim answer).
            response_.headers.clear();
            response_.reason.clear();
            auto sp = line.find(' ');
            if (sp != std::string_view::npos) {
                auto rest = line.substr(sp + 1);
                auto sp2 = rest.find(' ');
                auto code = rest.substr(0, sp2);
                unsigned v = 0;
                for (char c : code) v = (c >= '0' && c <= '9') ? v * 10 + static_cast<unsigned>(c - '0') : v;
                response_.status = v;
                if (sp2 != std::string_view::npos) response_.reason = std::string(rest.substr(sp2 + 1));
            }
            return;
        }
        if (line.empty()) {
            // The end of a head: interim answers are dropped, the final one
            // is reported at once.
            if (response_.status >= 200 || response_.status == 101) {
                head_ready_ = true;
                notify();
            }
            return;
        }
        if ((line.front() == ' ' || line.front() == '\t') && !response_.headers.empty()) {
            auto& v = response_.headers.back().second;  // folded continuation
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            if (!v.empty()) v.push_back(' ');
            v.append(line);
            return;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        response_.headers.emplace_back(std::string(name), std::string(value));
    }

    bool has_event() const {
        return (head_ready_ && !head_reported_) || !held_.empty() || wants_body_ || done_;
    }

    // Under the lock: resumes a waiting caller through its executor.
    void notify() {
        if (!waiter_) return;
        auto h = std::make_shared<asio::any_completion_handler<void()>>(std::move(*waiter_));
        waiter_.reset();
        asio::post(caller_, [h] { std::move (*h)(); });
    }

    asio::any_io_executor caller_;
    CURL* easy_ = nullptr;
    curl_slist* headers_ = nullptr;
    char errbuf_[CURL_ERROR_SIZE]{};
    StreamedRequest request_;
    std::chrono::milliseconds idle_limit_{0};

    std::mutex m_;
    std::optional<asio::any_completion_handler<void()>> waiter_;
    std::function<std::size_t(const char*, std::size_t)> sink_;
    HttpResponse response_;  // head only; written before head_ready_, read after
    bool head_ready_ = false;
    bool head_reported_ = false;
    std::string held_;             // response bytes not yet taken by the caller
    bool response_paused_ = false;  // curl's receiving side is paused
    std::string body_;              // request body piece being sent
    std::size_t body_pos_ = 0;
    bool body_last_ = false;
    bool body_paused_ = false;  // curl's sending side waits for the caller
    bool wants_body_ = false;
    bool done_ = false;
    std::optional<std::string> error_;
    bool timed_out_ = false;
    Clock::time_point last_progress_ = Clock::now();
};

// A curl multi handle driven by the Asio reactor: curl tells which sockets
// it waits on and when its timer is due; we wait for readiness and hand it
// back to curl. Requests run on it one after another, and the connections
// it opened stay in its cache for the next request. All curl calls happen
// on one strand, never from inside a curl callback's caller chain except
// for registering waits.
class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(const asio::any_io_executor& ex)
        : strand_(serial_executor(ex)), timer_(strand_), idle_timer_(strand_) {}
    ~Session() {
        close();
        if (spare_) curl_easy_cleanup(spare_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const asio::any_io_executor& executor() const noexcept { return strand_; }

    /// On the strand: closes every connection and fails a running request;
    /// the session takes no further requests.
    void close() {
        closed_ = true;
        reset("the HTTP client was closed");
    }

    static curl_socket_t open_socket_cb(void* clientp, curlsocktype, struct curl_sockaddr* addr) {
        auto* self = static_cast<Session*>(clientp);
        int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
        if (fd < 0) return CURL_SOCKET_BAD;
        // An entry under this number is stale: curl closed that socket
        // without telling us.
        self->drop_socket(fd);
        auto watched = Socket::watch(self->strand_, fd, true);
        if (!watched) {
            ::close(fd);
            return CURL_SOCKET_BAD;
        }
        self->sockets_[fd] = std::move(watched);
        return fd;
    }
    static int close_socket_cb(void* clientp, curl_socket_t fd) {
        static_cast<Session*>(clientp)->drop_socket(fd);
        return ::close(fd);
    }

    // On the strand: runs `transfer` until curl is done with it.
    void begin(std::shared_ptr<Transfer> transfer) {
        if (transfer->done()) return;  // abandoned before its turn
        if (closed_ || current_) {
            transfer->finish_with_error(closed_ ? "the HTTP client was closed" : "the HTTP client is busy");
            return;
        }
        if (!multi_) {
            multi_ = curl_multi_init();
            if (!multi_) {
                transfer->finish_with_error("failed to create the HTTP client");
                return;
            }
            curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Session::socket_cb);
            curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
            curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Session::timer_cb);
            curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        }
        current_ = std::move(transfer);
        current_->touch(Clock::now());
        CURLMcode mc = curl_multi_add_handle(multi_, current_->easy());
        if (mc != CURLM_OK) {
            auto t = std::move(current_);
            t->finish_with_error(curl_multi_strerror(mc));
            return;
        }
        arm_idle(current_->idle_limit());
    }

    /// On the strand: wakes `transfer` up after its caller made room for
    /// the answer or handed over request body bytes.
    void resume(const std::shared_ptr<Transfer>& transfer) {
        if (stopped() || current_ != transfer || !multi_) return;
        // curl may deliver held bytes from inside this call; it then asks
        // for its timer, which drives the rest.
        curl_easy_pause(transfer->easy(), CURLPAUSE_CONT);
        if (watch_failed_) reset("the HTTP client could not watch a connection");
    }

    /// On the strand: gives `transfer` up; curl closes its connection, which
    /// is in the middle of an exchange.
    void abandon(const std::shared_ptr<Transfer>& transfer, const char* why) {
        if (current_ != transfer) return;
        auto t = std::move(current_);
        if (multi_) curl_multi_remove_handle(multi_, t->easy());
        t->finish_with_error(why);
    }

private:
    // A descriptor curl uses, watched through a duplicate of our own. curl
    // may close its number without a word (this libcurl closes a socket
    // whose connect never completed with a plain close()), and the number
    // may then belong to anything else in the process: a browser's
    // connection, a statistics file. So the reactor only ever sees the
    // duplicate, and the only number we close is the duplicate.
    struct Socket {
        Socket(const asio::any_io_executor& s, int dup_fd, const struct stat& st, bool owned_)
            : desc(s, dup_fd), dev(st.st_dev), ino(st.st_ino), owned(owned_) {}
        /// Watches curl's `fd`; null when it cannot be duplicated.
        static std::shared_ptr<Socket> watch(const asio::any_io_executor& s, int fd, bool owned) {
            struct stat st {};
            if (::fstat(fd, &st) != 0) return nullptr;
            int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (dup_fd < 0) return nullptr;
            try {
                return std::make_shared<Socket>(s, dup_fd, st, owned);
            } catch (...) {
                ::close(dup_fd);
                return nullptr;
            }
        }
        /// True while curl's number `fd` still names the socket we watch.
        bool still_named_by(int fd) const noexcept {
            struct stat st {};
            return ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
        }
        /// Stops watching: pending waits end and do nothing.
        void drop() noexcept {
            gone = true;
            boost::system::error_code ec;
            desc.close(ec);
        }

        asio::posix::stream_descriptor desc;  // our duplicate
        dev_t dev;
        ino_t ino;
        int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
        bool read_pending = false;
        bool write_pending = false;
        bool owned;         // created by us for curl
        bool gone = false;  // dropped: pending waits must not act
    };

    static int socket_cb(CURL*, curl_socket_t fd, int what, void* userp, void*) {
        static_cast<Session*>(userp)->on_socket(fd, what);
        return 0;
    }
    static int timer_cb(CURLM*, long timeout_ms, void* userp) {
        static_cast<Session*>(userp)->on_timer(timeout_ms);
        return 0;
    }

    // Stops watching curl's descriptor `fd`; curl's number itself is left alone.
    void drop_socket(int fd) {
        auto it = sockets_.find(fd);
        if (it == sockets_.end()) return;
        it->second->drop();
        sockets_.erase(it);
    }

    // Callbacks arriving while the handle is torn down, or after, do nothing.
    bool stopped() const noexcept { return closed_ || tearing_down_; }

    void on_socket(curl_socket_t fd, int what) {
        if (stopped()) return;
        auto it = sockets_.find(fd);
        // curl may have closed it behind our back, and the number may name
        // something else by now. A socket of ours is closed silently only
        // before it connected, and curl then stops watching it: checked at
        // that notice (a number curl reuses for a new socket of ours goes
        // through open_socket_cb). Its own descriptors (the resolver's
        // wake-up pair) are checked at every notice: a new pair may take
        // the old numbers.
        if (it != sockets_.end() && (!it->second->owned || what == CURL_POLL_REMOVE) &&
            !it->second->still_named_by(fd)) {
            drop_socket(fd);
            it = sockets_.end();
        }
        if (what == CURL_POLL_REMOVE) {
            if (it == sockets_.end()) return;
            // A connection of ours may stay in curl's cache: watched for
            // nothing until curl closes it. Others are curl's own.
            if (it->second->owned) it->second->want = 0;
            else drop_socket(fd);
            return;
        }
        if (it == sockets_.end()) {
            // A descriptor curl made itself (such as the resolver's wake-up pair).
            auto watched = Socket::watch(strand_, fd, false);
            if (!watched) {
                watch_failed_ = true;
                return;
            }
            it = sockets_.emplace(fd, std::move(watched)).first;
        }
        it->second->want = what & (CURL_POLL_IN | CURL_POLL_OUT);
        arm(fd, it->second);
    }

    void arm(int fd, const std::shared_ptr<Socket>& s) {
        if ((s->want & CURL_POLL_IN) && !s->read_pending) {
            s->read_pending = true;
            s->desc.async_wait(asio::posix::descriptor_base::wait_read,
                               [self = shared_from_this(), s, fd](boost::system::error_code ec) {
                                   s->read_pending = false;
                                   if (ec || !(s->want & CURL_POLL_IN)) return;
                                   self->ready(fd, s, CURL_CSELECT_IN);
                               });
        }
        if ((s->want & CURL_POLL_OUT) && !s->write_pending) {
            s->write_pending = true;
            s->desc.async_wait(asio::posix::descriptor_base::wait_write,
                               [self = shared_from_this(), s, fd](boost::system::error_code ec) {
                                   s->write_pending = false;
                                   if (ec || !(s->want & CURL_POLL_OUT)) return;
                                   self->ready(fd, s, CURL_CSELECT_OUT);
                               });
        }
    }

    // A socket curl closed behind our back may still report readiness
    // once: curl then finds nothing to do on it and tells us to stop
    // watching it (on_socket notices it is stale). Checking its identity
    // here as well cost 3% of small plain-HTTP requests.
    void ready(int fd, const std::shared_ptr<Socket>& s, int events) {
        if (s->gone || stopped()) return;
        action(fd, events);
        if (!s->gone && !stopped()) arm(fd, s);
    }

    void on_timer(long timeout_ms) {
        if (stopped()) return;
        if (timeout_ms < 0) {
            timer_.cancel();
            return;
        }
        timer_.expires_after(std::chrono::milliseconds(timeout_ms));
        timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec || self->stopped()) return;
            self->action(CURL_SOCKET_TIMEOUT, 0);
        });
    }

    // The idle limit: checked lazily, so that bytes moving cost no timer
    // operation. A transfer that waits on its caller is not idle.
    void arm_idle(std::chrono::milliseconds after) {
        idle_timer_.expires_after(after);
        idle_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec || self->stopped()) return;
            self->check_idle();
        });
    }
    void check_idle() {
        if (!current_) return;
        const auto limit = current_->idle_limit();
        auto [waits_on_caller, last] = current_->idle_state();
        auto now = Clock::now();
        if (waits_on_caller) {
            current_->touch(now);
            arm_idle(limit);
            return;
        }
        if (now - last < limit) {
            arm_idle(std::chrono::duration_cast<std::chrono::milliseconds>(last + limit - now) +
                     std::chrono::milliseconds(1));
            return;
        }
        auto t = std::move(current_);
        if (multi_) curl_multi_remove_handle(multi_, t->easy());
        t->finish_with_error("no data from the origin for " + std::to_string(limit.count()) + " ms", true);
    }

    void action(curl_socket_t fd, int events) {
        if (!multi_) return;
        int running = 0;
        CURLMcode mc = curl_multi_socket_action(multi_, fd, events, &running);
        if (mc != CURLM_OK) {
            // The handle is unusable: fail the request; the next one starts afresh.
            reset(curl_multi_strerror(mc));
            return;
        }
        if (watch_failed_) {
            // A wait curl asked for cannot be kept (out of descriptors).
            reset("the HTTP client could not watch a connection");
            return;
        }
        for (;;) {
            int left = 0;
            CURLMsg* msg = curl_multi_info_read(multi_, &left);
            if (!msg) break;
            if (msg->msg != CURLMSG_DONE || !current_ || msg->easy_handle != current_->easy()) continue;
            CURLcode code = msg->data.result;
            // The connection goes back to the handle's cache for the next request.
            auto t = std::move(current_);
            curl_multi_remove_handle(multi_, t->easy());
            t->finish(code);
            // A handle that finished cleanly serves the next request: a new
            // one per request costs its allocations every time.
            if (code == CURLE_OK) give_back(t->release_easy());
        }
    }

public:
    /// A handle for the next request, or none. Called by the requester.
    CURL* take_easy() noexcept {
        std::lock_guard lock(spare_mutex_);
        return std::exchange(spare_, nullptr);
    }

    void give_back(CURL* easy) noexcept {
        std::lock_guard lock(spare_mutex_);
        if (spare_) curl_easy_cleanup(spare_);
        spare_ = easy;
    }

private:

    // Drops the multi handle with its connections, failing a running
    // request with `why`.
    void reset(const char* why) {
        if (tearing_down_) return;
        tearing_down_ = true;
        if (multi_ && current_) curl_multi_remove_handle(multi_, current_->easy());
        if (multi_) curl_multi_cleanup(multi_);  // closes cached connections through close_socket_cb
        multi_ = nullptr;
        watch_failed_ = false;
        timer_.cancel();
        idle_timer_.cancel();
        for (auto& [fd, s] : sockets_) s->drop();
        sockets_.clear();
        tearing_down_ = false;
        if (current_) {
            auto t = std::move(current_);
            t->finish_with_error(why);
        }
    }

    asio::any_io_executor strand_;
    asio::steady_timer timer_;
    asio::steady_timer idle_timer_;
    CURLM* multi_ = nullptr;
    std::map<int, std::shared_ptr<Socket>> sockets_;
    std::shared_ptr<Transfer> current_;
    std::mutex spare_mutex_;
    CURL* spare_ = nullptr;  // the last finished request's handle
    bool closed_ = false;
    bool tearing_down_ = false;
    bool watch_failed_ = false;  // a descriptor curl waits on could not be watched
};

std::optional<std::string> Transfer::setup(StreamedRequest request, const std::optional<std::string>& proxy,
                                           long proxy_port, bool ignore_proxy_certificate, const HttpLimits& limits,
                                           Session* session) {
    ensure_curl_initialised();
    request_ = std::move(request);
    idle_limit_ = limits.idle;
    if (!easy_) easy_ = curl_easy_init();
    if (!easy_) return "failed to create the HTTP client";
    errbuf_[0] = 0;

    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption opt, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(easy_, opt, value);
    };
    set(CURLOPT_ERRORBUFFER, errbuf_);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_URL, request_.url.c_str());
    // Only web URLs: a client must not make this process read local
    // files or speak other protocols.
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are the browser's: a 3xx goes back as it came, so that its
    // Location and cookies reach the page that asked.
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    set(CURLOPT_BUFFERSIZE, CURL_BUFFER_SIZE);
    set(CURLOPT_UPLOAD_BUFFERSIZE, CURL_BUFFER_SIZE);
    set(CURLOPT_OPENSOCKETFUNCTION, &Session::open_socket_cb);
    set(CURLOPT_OPENSOCKETDATA, session);
    set(CURLOPT_CLOSESOCKETFUNCTION, &Session::close_socket_cb);
    set(CURLOPT_CLOSESOCKETDATA, session);
    set(CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Transfer::write_cb);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_READFUNCTION, &Transfer::read_cb);
    set(CURLOPT_READDATA, this);
    // The body goes on as the origin framed it (compressed stays compressed);
    // only the transfer framing is taken off.
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    if (proxy) {
        // Every request goes through this proxy; the environment's proxy
        // settings (including its exceptions) are not consulted.
        set(CURLOPT_PROXY, proxy->c_str());
        set(CURLOPT_NOPROXY, "");
        if (proxy_port > 0) set(CURLOPT_PROXYPORT, proxy_port);
        if (ignore_proxy_certificate) {
            set(CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
            set(CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
        } else {
            // The store an https proxy is checked against is the one the
            // tunnels use: OpenSSL's default, which SSL_CERT_FILE and
            // SSL_CERT_DIR may point elsewhere (curl's own bundle path
            // would not follow them).
            if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) set(CURLOPT_PROXY_CAINFO, file);
            if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) set(CURLOPT_PROXY_CAPATH, dir);
        }
    }

    const std::string& m = request_.method;
    const curl_off_t size =
        request_.body == BodyFraming::sized ? static_cast<curl_off_t>(request_.body_size) : curl_off_t{-1};
    if (m == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (request_.body == BodyFraming::none) {
        if (m == "GET") set(CURLOPT_HTTPGET, 1L);
        else set(CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (m == "POST") {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, size);
    } else {
        set(CURLOPT_UPLOAD, 1L);
        set(CURLOPT_INFILESIZE_LARGE, size);
        if (m != "PUT") set(CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    wants_body_ = request_.body == BodyFraming::chunked || (request_.body == BodyFraming::sized && size > 0);

    for (const auto& [name, value] : request_.headers) {
        // "Name;" is how curl is told to send a header with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        if (auto* l = curl_slist_append(headers_, line.c_str())) headers_ = l;
        else return "failed to build the request headers";
    }
    // Send only the client's headers: no waiting for "100 Continue" and
    // no form content type of curl's own.
    if (!has_header(request_.headers, "expect")) headers_ = curl_slist_append(headers_, "Expect:");
    if (!has_header(request_.headers, "content-type")) headers_ = curl_slist_append(headers_, "Content-Type:");
    set(CURLOPT_HTTPHEADER, headers_);
    if (rc != CURLE_OK) return std::string(curl_easy_strerror(rc));
    return std::nullopt;
}

}  // namespace

HttpClient HttpClient::direct() { return HttpClient{}; }

struct HttpSession::State {
    std::shared_ptr<Session> session;
    bool closed = false;
};

HttpSession::HttpSession() : state_(std::make_unique<State>()) {}
HttpSession::~HttpSession() {
    // Close the kept connections now rather than when the last pending wait
    // on them lets go of the session.
    close();
}

void HttpSession::close() {
    state_->closed = true;
    if (auto& session = state_->session) asio::dispatch(session->executor(), [s = session] { s->close(); });
}

struct HttpExchange::State {
    std::shared_ptr<Session> session;
    std::shared_ptr<Transfer> transfer;
};

HttpExchange::HttpExchange(std::shared_ptr<State> state) : state_(std::move(state)) {}

HttpExchange::~HttpExchange() {
    state_->transfer->set_sink(nullptr);  // it writes into the caller's frame
    if (!state_->transfer->done()) abandon();
}

asio::awaitable<HttpExchange::Event> HttpExchange::next() {
    Transfer* t = state_->transfer.get();
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [t](auto handler) { t->wait(std::move(handler)); }, asio::use_awaitable);
    auto [event, resume] = t->take_event();
    if (resume)
        asio::post(state_->session->executor(), [s = state_->session, tr = state_->transfer] { s->resume(tr); });
    co_return std::move(event);
}

const HttpResponse& HttpExchange::head() const noexcept { return state_->transfer->head(); }

void HttpExchange::give_body(std::string piece, bool last) {
    if (state_->transfer->give_body(std::move(piece), last))
        asio::post(state_->session->executor(), [s = state_->session, tr = state_->transfer] { s->resume(tr); });
}

void HttpExchange::direct_body(std::function<std::size_t(const char*, std::size_t)> sink) {
    state_->transfer->set_sink(std::move(sink));
}

const std::optional<std::string>& HttpExchange::error() const noexcept { return state_->transfer->error(); }
bool HttpExchange::timed_out() const noexcept { return state_->transfer->timed_out(); }

void HttpExchange::abandon() {
    asio::dispatch(state_->session->executor(),
                   [s = state_->session, t = state_->transfer] { s->abandon(t, "the request was abandoned"); });
}

asio::awaitable<Result<std::unique_ptr<HttpExchange>>> HttpClient::start(StreamedRequest request,
                                                                         HttpSession& session) const {
    using Started = Result<std::unique_ptr<HttpExchange>>;
    auto ex = co_await asio::this_coro::executor;
    if (session.state_->closed) co_return Started(make_error("the HTTP client was closed"));
    auto& held = session.state_->session;
    if (!held) held = std::make_shared<Session>(ex);
    auto transfer = std::make_shared<Transfer>(ex);
    transfer->adopt(held->take_easy());
    if (auto err = transfer->setup(std::move(request), proxy_url_, proxy_port_, ignore_proxy_certificate_, limits_,
                                   held.get()))
        co_return Started(make_error(std::move(*err)));
    auto state = std::make_shared<HttpExchange::State>();
    state->session = held;
    state->transfer = transfer;
    asio::post(held->executor(), [s = held, t = transfer] { s->begin(t); });
    co_return Started(std::unique_ptr<HttpExchange>(new HttpExchange(std::move(state))));
}

asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
    HttpSession once;
    co_return co_await send(std::move(request), once);
}

asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request, HttpSession& session) const {
    StreamedRequest streamed;
    streamed.method = std::move(request.method);
    streamed.url = std::move(request.url);
    streamed.headers = std::move(request.headers);
    if (!request.body.empty()) {
        streamed.body = BodyFraming::sized;
        streamed.body_size = request.body.size();
    }
    auto started = co_await start(std::move(streamed), session);
    if (!started) co_return started.error();
    auto& exchange = **started;
    std::string body;
    for (;;) {
        auto event = co_await exchange.next();
        if (event.wants_body) exchange.give_body(std::move(request.body), true);
        body += event.data;
        if (event.done) break;
    }
    if (exchange.error()) co_return make_error(*exchange.error());
    HttpResponse out = exchange.head();
    out.body = std::move(body);
    co_return out;
}

Result<HttpClient> build_http_client_with_proxy(std::string_view upstream_url) {
    auto parsed = parse_upstream_url(upstream_url);
    if (!parsed) return std::move(parsed).error();
    HttpClient client;
    const std::string& scheme = parsed->scheme;
    if (scheme == "http" || scheme == "https") {
        client.proxy_url_ = std::string(upstream_url);
        // Without a written port the proxy is reached on the scheme's usual
        // port (curl alone would pick 1080).
        if (!parsed->port) client.proxy_port_ = scheme == "http" ? 80 : 443;
    } else if (scheme == "socks5") {
        // The proxy, not this process, resolves destination names.
        if (upstream_url.starts_with("socks5://"))
            client.proxy_url_ = "socks5h://" + std::string(upstream_url.substr(9));
        else
            client.proxy_url_ = std::string(upstream_url);
        if (!parsed->port) client.proxy_port_ = 1080;
    } else if (scheme == "socks4") {
        return make_error("SOCKS4 should be handled manually");
    } else {
        return make_error("Unsupported proxy scheme: " + scheme);
    }
    return client;
}

}  // namespace vespra::proxy_server
