// The bridge loop: one thread, one curl multi handle. Standard input is
// polled beside the transfers, so a line is posted as soon as it is read
// and every answer is written as soon as it arrives. Output lines are
// written whole from this one thread, so they never interleave.

#include "mcp_bridge/mcp_bridge.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <curl/curl.h>
#include <poll.h>
#include <unistd.h>

#include <spdlog/sinks/sink.h>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "mcp_bridge/charset.hpp"
#include "mcp_bridge/exchange.hpp"
#include "mcp_bridge/json_rpc.hpp"

namespace vespra::mcp_bridge {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view SESSION_HEADER = "mcp-session-id";
constexpr std::string_view VERSION_HEADER = "MCP-Protocol-Version";
/// A streamable HTTP server may answer a POST with either a JSON body or an
/// event stream, and refuses clients that do not take both.
constexpr std::string_view POST_ACCEPT = "Accept: application/json, text/event-stream";

std::shared_ptr<spdlog::logger> logger() { return log::get(log::MCP_BRIDGE); }

// Writes one line to standard output at once. Failures are ignored: the
// client may have gone away, and the bridge still reads to the end.
void write_line(std::string text) {
    text += '\n';
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {  // a non-blocking pipe from the client: wait until it drains
            pollfd out{STDOUT_FILENO, POLLOUT, 0};
            ::poll(&out, 1, 1000);
            continue;
        }
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string session_header_line(const std::string& session_id) {
    // "name;" is how curl sends an empty value; "name:" would drop the header.
    return session_id.empty() ? std::string(SESSION_HEADER) + ";" : std::string(SESSION_HEADER) + ": " + session_id;
}

// Lines of standard input, without their LF (and a CR before it).
class LineSplitter {
public:
    /// Takes the bytes read and appends the lines they complete to `out`.
    void feed(std::string_view bytes, std::deque<std::string>& out) {
        std::size_t scanned = buffer_.size();
        buffer_.append(bytes);
        std::size_t start = 0;
        while (true) {
            const auto lf = buffer_.find('\n', scanned);
            if (lf == std::string::npos) break;
            std::string line = buffer_.substr(start, lf - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            out.push_back(std::move(line));
            start = scanned = lf + 1;
        }
        buffer_.erase(0, start);
    }
    /// The last line when the input ended without a line feed.
    std::optional<std::string> finish() {
        if (buffer_.empty()) return std::nullopt;
        std::string line = std::move(buffer_);
        buffer_.clear();
        if (line.back() == '\r') line.pop_back();
        return line;
    }

private:
    std::string buffer_;
};

// Answers the closing DELETE needs no reading.
class Discard final : public ExchangeObserver {
public:
    bool head_received(Exchange&) override { return false; }
    bool message_received(Exchange&, std::string) override { return false; }
};

class Bridge {
public:
    Bridge(std::string url, const BridgeLimits& limits, CURLM* multi)
        : url_(std::move(url)), limits_(limits), multi_(multi) {}

    void run() {
        while (true) {
            start_waiting_lines();
            if (input_ended_ && waiting_.empty() && posts_.empty()) break;
            const auto now = Clock::now();
            if (input_ended_ && now >= drain_deadline_) {
                abandon();
                break;
            }
            int running = 0;
            curl_multi_perform(multi_, &running);
            reap();
            if (listen_stale_) close_listen();
            start_waiting_lines();
            if (input_ended_ && waiting_.empty() && posts_.empty()) break;

            // Input is read on while exchanges are held, so that notifications
            // and responses behind waiting requests are not held up.
            const bool want_input = !input_ended_ && waiting_.size() < limits_.max_waiting &&
                                    waiting_bytes_ < limits_.max_waiting_bytes;
            int timeout_ms = 1000;
            if (input_ended_) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drain_deadline_ - Clock::now());
                timeout_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 1000));
            }
            curl_waitfd input{STDIN_FILENO, CURL_WAIT_POLLIN, 0};
            curl_multi_poll(multi_, want_input ? &input : nullptr, want_input ? 1u : 0u, timeout_ms, nullptr);
            if (want_input && input_ready()) read_input();
        }
        posts_.clear();
        waiting_.clear();
        listen_.reset();
        end_session();
    }

private:
    // A line read and not yet sent.
    struct Waiting {
        std::string line;
        LineKind kind;
    };

    // One line's exchange.
    struct Post final : ExchangeObserver {
        Post(Bridge& b, LineKind k, std::optional<std::string> sent)
            : bridge(b), kind(std::move(k)), session_sent(std::move(sent)) {}
        bool head_received(Exchange&) override { return bridge.post_head(*this); }
        bool message_received(Exchange&, std::string line) override {
            return bridge.post_message(*this, std::move(line));
        }

        Bridge& bridge;
        LineKind kind;
        std::optional<std::string> session_sent;  // the session id the request carried
        bool expired = false;                     // 404 to a request that carried a session id
        bool answered = false;                    // the response came on the event stream
        bool initialized = false;                 // a successful answer to initialize
        std::unique_ptr<Exchange> ex;
    };

    // The GET event stream of server messages outside any request.
    struct Listen final : ExchangeObserver {
        explicit Listen(Bridge& b) : bridge(b) {}
        bool head_received(Exchange& ex) override {
            if (ex.status() == 405) bridge.listen_refused_ = true;  // the server offers none
            return ex.status() == 200 && ex.event_stream();
        }
        bool message_received(Exchange&, std::string line) override {
            write_line(std::move(line));
            return true;
        }
        Bridge& bridge;
        std::unique_ptr<Exchange> ex;
    };

    void end_input() {
        input_ended_ = true;
        drain_deadline_ = Clock::now() + limits_.drain;
    }

    // curl reports only POLLIN of extra descriptors; the end of a pipe is
    // POLLHUP alone, so readiness is asked again here.
    static bool input_ready() {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        return ::poll(&in, 1, 0) > 0 && (in.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }

    void read_input() {
        std::array<char, 65536> chunk;
        const ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) return;
            logger()->warn("mcp-bridge: cannot read standard input: {}", std::strerror(errno));
            end_input();
            return;
        }
        std::deque<std::string> lines;
        if (n == 0) {
            if (auto last = splitter_.finish()) lines.push_back(std::move(*last));
        } else {
            splitter_.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)), lines);
        }
        for (auto& line : lines) {
            if (!utf8::valid(line)) {
                // Not a message of any kind: it is answered here and not sent.
                logger()->warn("mcp-bridge: a line of standard input is not valid UTF-8; answered with a parse error");
                write_line(parse_error_reply());
                continue;
            }
            if (text::is_blank(line)) continue;
            LineKind kind = classify(line);
            if (kind.cancels) drop_waiting(*kind.cancels);
            waiting_bytes_ += line.size();
            waiting_.push_back({std::move(line), std::move(kind)});
        }
        if (n == 0) end_input();
    }

    // A request the client cancels before it was sent is never sent.
    void drop_waiting(const nlohmann::json& id) {
        std::erase_if(waiting_, [&](const Waiting& w) {
            const bool named = w.kind.expects_response && w.kind.id == id && w.kind.method != "initialize";
            if (named) waiting_bytes_ -= w.line.size();
            return named;
        });
    }

    // Whether `kind` cancels the exchange every later line waits for. That
    // one goes at once: a first request that hangs could not be cancelled
    // otherwise (initialize is never cancelled).
    bool cancels_gate(const LineKind& kind) const {
        return gate_ && kind.cancels && gate_->kind.expects_response && gate_->kind.id == *kind.cancels &&
               gate_->kind.method != "initialize";
    }

    // Sends waiting lines while the bounds allow: requests in order up to
    // their bound, notifications and responses in order up to theirs, so
    // that these never wait for a request slot. The first line and every
    // initialize go alone: nothing after them is sent before they finish,
    // so later lines carry the session id they bring.
    void start_waiting_lines() {
        std::size_t requests = 0;
        for (const auto& post : posts_)
            if (post->kind.expects_response) ++requests;
        std::size_t others = posts_.size() - requests;
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            const bool request = it->kind.expects_response;
            const bool held = request ? requests >= limits_.max_in_flight : others >= limits_.max_other_in_flight;
            if (held || (gate_ && !cancels_gate(it->kind))) {
                ++it;
                continue;
            }
            Waiting next = std::move(*it);
            it = waiting_.erase(it);
            waiting_bytes_ -= next.line.size();
            const bool gate = !posted_any_ || next.kind.method == "initialize";
            posted_any_ = true;
            Post* post = start_post(std::move(next.line), std::move(next.kind));
            if (!post) continue;
            ++(request ? requests : others);
            if (gate) gate_ = post;
        }
    }

    // The end of input waited long enough: every request still open gets
    // its error line before the bridge ends.
    void abandon() {
        logger()->warn("mcp-bridge: {} exchange(s) still running {} ms after the end of input; abandoned",
                       posts_.size() + waiting_.size(), limits_.drain.count());
        const std::string why = "no answer within " + std::to_string(limits_.drain.count()) +
                                " ms after the end of input";
        for (const auto& post : posts_)
            if (post->kind.expects_response && !post->answered) write_line(error_reply(post->kind.id, why));
        for (const auto& w : waiting_)
            if (w.kind.expects_response) write_line(error_reply(w.kind.id, why));
    }

    Post* start_post(std::string line, LineKind kind) {
        ExchangeRequest request{
            "POST", url_, {"Content-Type: application/json", std::string(POST_ACCEPT)}, std::move(line), 0};
        if (session_id_) request.headers.push_back(session_header_line(*session_id_));
        if (protocol_version_ && kind.method != "initialize")
            request.headers.push_back(std::string(VERSION_HEADER) + ": " + *protocol_version_);
        request.headers.push_back("Expect:");  // no 100-continue round trip for larger bodies

        auto post = std::make_unique<Post>(*this, std::move(kind), session_id_);
        auto ex = Exchange::create(std::move(request), *post);
        Result<void> started = ex ? (*ex)->start(multi_) : Result<void>(ex.error());
        if (!started) {
            if (post->kind.expects_response) write_line(error_reply(post->kind.id, started.error().display()));
            return nullptr;
        }
        post->ex = std::move(*ex);
        posts_.push_back(std::move(post));
        return posts_.back().get();
    }

    bool post_head(Post& post) {
        const Exchange& ex = *post.ex;
        if (ex.status() == 404 && post.session_sent) {
            // The server dropped the session. Forget it (unless a newer one
            // came meanwhile) so that the client's next initialize starts anew.
            post.expired = true;
            if (session_id_ == post.session_sent) forget_session();
            return false;
        }
        // Every final response may hand out the session id, whatever its status.
        if (ex.session_header() && is_usable_header_value(*ex.session_header())) session_id_ = *ex.session_header();
        return post.kind.expects_response;  // a notification's answer is not read
    }

    bool post_message(Post& post, std::string line) {
        if (post.kind.method == "initialize") take_version(post, line);
        const bool answer = is_response_to(line, post.kind.id);
        write_line(std::move(line));
        if (answer) post.answered = true;
        return !answer;  // the rest of the stream is not ours to wait for
    }

    void take_version(Post& post, std::string_view message) {
        if (auto version = negotiated_version(message, post.kind.id)) {
            protocol_version_ = std::move(*version);
            post.initialized = true;
        }
    }

    void post_finished(Post& post, CURLcode rc) {
        const Exchange& ex = *post.ex;
        const bool expects = post.kind.expects_response;
        const bool completed = rc == CURLE_OK || ex.stopped_on_purpose(rc);
        if (post.expired) {
            if (expects) write_line(session_expired_reply(post.kind.id));
        } else if (expects && !post.answered) {
            write_answer(post, completed, rc);
        }
        if (post.initialized && session_id_) open_listen();
        if (gate_ == &post) gate_ = nullptr;
        std::optional<nlohmann::json> cancelled;
        if (completed && post.kind.cancels && ex.status() >= 200 && ex.status() < 300) cancelled = post.kind.cancels;
        erase(post);
        if (cancelled) drop_cancelled(*cancelled);
    }

    // The answer of a request whose event stream did not carry it: the body
    // as one line, and the error reply whenever that is not the response.
    void write_answer(Post& post, bool completed, CURLcode rc) {
        const Exchange& ex = *post.ex;
        const nlohmann::json& id = post.kind.id;
        if (!ex.head_done()) {  // the exchange itself failed
            write_line(error_reply(id, ex.failure(rc)));
            return;
        }
        const std::string status = status_text(ex.status(), ex.reason());
        if (!completed) {
            write_line(error_reply(id, status + ": the answer was cut off: " + ex.failure(rc)));
            return;
        }
        if (ex.event_stream()) {
            write_line(error_reply(id, status + ": the event stream ended without the response"));
            return;
        }
        std::optional<std::string> charset;
        if (ex.content_type()) charset = charset_param(*ex.content_type());
        const std::string text = decode_text(ex.body(), charset);
        if (auto message = compact_message(text)) {
            if (post.kind.method == "initialize") take_version(post, *message);
            const bool answer = is_response_to(*message, id);
            write_line(std::move(*message));
            if (!answer) write_line(error_reply(id, status + ": the answer holds no response to the request"));
            return;
        }
        const std::string first = first_line_excerpt(text);
        write_line(error_reply(id, status + ": " + (first.empty() ? std::string("empty answer") : first)));
    }

    // The server now knows the request is cancelled and will not answer it;
    // the client has given up on it too, so its exchange is closed.
    void drop_cancelled(const nlohmann::json& id) {
        for (auto it = posts_.begin(); it != posts_.end();) {
            Post& post = **it;
            const bool named = post.kind.expects_response && post.kind.id == id;
            if (named && !post.answered && post.kind.method != "initialize") {
                if (gate_ == &post) gate_ = nullptr;
                it = posts_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void erase(Post& post) {
        for (auto it = posts_.begin(); it != posts_.end(); ++it)
            if (it->get() == &post) {
                posts_.erase(it);
                return;
            }
    }

    // Called from inside a transfer's callback, where no other transfer may
    // be taken off the multi handle: the stream of the old session is closed
    // by the loop.
    void forget_session() {
        session_id_.reset();
        protocol_version_.reset();
        listen_stale_ = listen_ != nullptr;
    }

    void close_listen() {
        listen_.reset();
        listen_stale_ = false;
    }

    // Server messages outside any request come on one GET event stream.
    void open_listen() {
        if (listen_stale_) close_listen();
        if (listen_ || listen_refused_) return;
        ExchangeRequest request{"GET", url_, {"Accept: text/event-stream", session_header_line(*session_id_)}, {}, 0};
        if (protocol_version_) request.headers.push_back(std::string(VERSION_HEADER) + ": " + *protocol_version_);
        auto listen = std::make_unique<Listen>(*this);
        auto ex = Exchange::create(std::move(request), *listen);
        if (!ex || !(*ex)->start(multi_)) return;
        listen->ex = std::move(*ex);
        listen_ = std::move(listen);
    }

    void reap() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            const CURLcode rc = msg->data.result;
            Exchange& ex = Exchange::finish(msg->easy_handle);
            if (listen_ && listen_->ex.get() == &ex) {
                // Not reopened: a stream the server ended or refused stays closed.
                logger()->debug("mcp-bridge: server event stream ended (status {})", ex.status());
                close_listen();
                continue;
            }
            for (auto& post : posts_)
                if (post->ex.get() == &ex) {
                    post_finished(*post, rc);
                    break;
                }
        }
    }

    // Tells the server the session is over; a server that keeps no sessions
    // answers 405, which is fine.
    void end_session() {
        if (!session_id_) return;
        ExchangeRequest request{"DELETE", url_, {session_header_line(*session_id_)}, {}, limits_.end_session.count()};
        if (protocol_version_) request.headers.push_back(std::string(VERSION_HEADER) + ": " + *protocol_version_);
        Discard discard;
        auto ex = Exchange::create(std::move(request), discard);
        if (!ex || !(*ex)->start(multi_)) return;
        const auto deadline = Clock::now() + limits_.end_session + std::chrono::seconds(1);
        while (Clock::now() < deadline) {
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            bool done = false;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left))
                if (msg->msg == CURLMSG_DONE) done = true;
            if (done) return;  // the exchange leaves the multi handle with `ex`
            curl_multi_poll(multi_, nullptr, 0, 200, nullptr);
        }
    }

    const std::string url_;
    const BridgeLimits limits_;
    CURLM* multi_;

    std::optional<std::string> session_id_;
    std::optional<std::string> protocol_version_;

    LineSplitter splitter_;
    std::deque<Waiting> waiting_;  // lines read, not yet posted
    std::size_t waiting_bytes_ = 0;
    bool input_ended_ = false;
    Clock::time_point drain_deadline_;
    bool posted_any_ = false;

    std::list<std::unique_ptr<Post>> posts_;
    Post* gate_ = nullptr;  // the exchange every later line waits for
    std::unique_ptr<Listen> listen_;
    bool listen_refused_ = false;
    bool listen_stale_ = false;  // listen_ belongs to a session the server dropped
};

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

}  // namespace

int run(const std::string& url, const BridgeLimits& limits) {
    // Informational records would only clutter the client's stderr.
    logger()->sinks().front()->set_level(spdlog::level::warn);
    // A client that closed its end of stdout must not kill the bridge.
    std::signal(SIGPIPE, SIG_IGN);

    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        logger()->error("mcp-bridge: cannot initialise the HTTP client");
        return 1;
    }
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi) {
        logger()->error("mcp-bridge: cannot initialise the HTTP client");
        return 1;
    }
    Bridge bridge(url, limits, multi.get());
    bridge.run();
    return 0;
}

}  // namespace vespra::mcp_bridge
