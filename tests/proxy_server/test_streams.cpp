#include "proxy_server/proxy_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "proxy_server/server/plain_http.hpp"
#include "proxy_server/upstream/upstream.hpp"
#include "traffic_stats/live_tracker.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using vespra::proxy_server::AsyncStream;
using vespra::proxy_server::CountingStream;
using vespra::proxy_server::IoResult;
using vespra::proxy_server::PrependReader;

// The first bytes taken off the socket for classification are replayed to
// the HTTP parser, however the rest trickles in.
TEST(PrependReader, ParserSeesTheWholeStream) {
    const std::string request = "GET http://origin.test/a?b=1 HTTP/1.1\r\nHost: origin.test\r\nX-Long: " +
                                std::string(300, 'v') + "\r\nContent-Length: 3\r\n\r\nabc";
    for (std::size_t prefix_len : {std::size_t{1}, std::size_t{7}, std::size_t{16}}) {
        for (std::size_t read_size : {std::size_t{1}, std::size_t{5}, std::size_t{4096}}) {
            asio::io_context ioc;
            beast::test::stream client(ioc), server(ioc);
            client.connect(server);
            server.read_size(read_size);
            client.write_some(asio::buffer(request.substr(prefix_len)));
            client.close();
            PrependReader<beast::test::stream> reader(std::move(server), request.substr(0, prefix_len));
            beast::flat_buffer buffer;
            http::request<http::string_body> req;
            beast::error_code ec;
            http::async_read(reader, buffer, req, [&](beast::error_code e, std::size_t) { ec = e; });
            ioc.run();
            ASSERT_FALSE(ec) << ec.message() << " prefix " << prefix_len << " read " << read_size;
            EXPECT_EQ(req.target(), "http://origin.test/a?b=1");
            EXPECT_EQ(req[http::field::host], "origin.test");
            EXPECT_EQ(req["X-Long"].size(), 300u);
            EXPECT_EQ(req.body(), "abc");
        }
    }
}

// An in-memory upstream whose reads hand out `data` in small pieces and
// whose writes accept at most `write_cap` bytes, then fail once `fail_after`
// writes have been made.
class MemoryStream : public AsyncStream {
public:
    std::string data, written;
    std::size_t read_cap = 3, write_cap = 4, fail_after = 1000, writes = 0;
    asio::awaitable<IoResult> read_some(asio::mutable_buffer b) override {
        if (data.empty()) co_return IoResult{asio::error::eof, 0};
        std::size_t n = std::min({b.size(), read_cap, data.size()});
        std::memcpy(b.data(), data.data(), n);
        data.erase(0, n);
        co_return IoResult{{}, n};
    }
    asio::awaitable<IoResult> write_some(asio::const_buffer b) override {
        if (writes++ >= fail_after) co_return IoResult{asio::error::broken_pipe, 0};
        std::size_t n = std::min(b.size(), write_cap);
        written.append(static_cast<const char*>(b.data()), n);
        co_return IoResult{{}, n};
    }
    vespra::proxy_server::error_code shutdown_write() override { return {}; }
    void close() noexcept override {}
};

// Counted bytes are exactly the bytes that moved: partial writes count what
// was accepted, failed operations and end of stream count nothing, and the
// live tracker's totals move with the stream's own counters.
TEST(CountingStream, CountsExactlyWhatMoved) {
    auto dir = std::filesystem::temp_directory_path() / "vespra-counting-test";
    setenv("VESPRABROWSER_CACHE_DIR", dir.c_str(), 1);
    vespra::traffic_stats::init_traffic_tracker("counting", std::nullopt);
    auto tracker = vespra::traffic_stats::get_traffic_tracker();
    ASSERT_TRUE(tracker);

    auto memory = std::make_unique<MemoryStream>();
    memory->data = "0123456789";
    memory->fail_after = 2;
    auto* raw = memory.get();
    CountingStream counting(std::move(memory));
    auto read_counter = counting.bytes_read();
    auto write_counter = counting.bytes_written();

    asio::io_context ioc;
    auto fut = asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            char buf[64];
            for (;;) {
                auto [ec, n] = co_await counting.read_some(asio::buffer(buf));
                if (ec) break;
            }
            std::string out = "abcdefghij";
            std::size_t sent = 0;
            for (;;) {
                auto [ec, n] = co_await counting.write_some(asio::buffer(out.data() + sent, out.size() - sent));
                if (ec) break;
                sent += n;
            }
        },
        asio::use_future);
    ioc.run();
    fut.get();
    EXPECT_EQ(read_counter->load(), 10u);
    EXPECT_EQ(write_counter->load(), 8u);  // two writes of 4, the third failed
    EXPECT_EQ(raw->written, "abcdefgh");
    EXPECT_EQ(tracker->bytes_received.load(), 10u);
    EXPECT_EQ(tracker->bytes_sent.load(), 8u);

    counting.note_read(0);
    counting.note_written(5);
    EXPECT_EQ(write_counter->load(), 13u);
    EXPECT_EQ(tracker->bytes_sent.load(), 13u);
    std::filesystem::remove_all(dir);
}

TEST(RedactUpstream, CredentialsNeverShown) {
    using vespra::proxy_server::redact_upstream;
    EXPECT_EQ(redact_upstream("http://user:pass@proxy.test:8080"), "http://proxy.test:8080");
    EXPECT_EQ(redact_upstream("socks5://u%40x:p%3Aw@10.0.0.2:1080"), "socks5://10.0.0.2:1080");
    // Raw "@", "/", "?" and "#" in credentials: nothing before the last "@" shows.
    struct Case {
        std::string url, logged;
    } cases[] = {
        {"http://a@b@host:1", "http://host:1"},
        {"ss://aes-256-gcm:ab/cd+ef==@10.0.0.2:8388", "ss://10.0.0.2:8388"},
        {"http://u:p?q#r/s@proxy.test:3128", "http://proxy.test:3128"},
        {"socks5://u:p%0Aw@h:1080", "socks5://h:1080"},
        {"user:secret@host:8080", "host:8080"},
        {"http://proxy.test:3128\n", "http://proxy.test:3128\\x0a"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_upstream(c.url), c.logged) << c.url;
    auto long_url = redact_upstream("http://host/" + std::string(100'000, 'a'));
    EXPECT_LT(long_url.size(), vespra::proxy_server::MAX_LOGGED_URL + 32);
    EXPECT_NE(long_url.find("(100012 bytes)"), std::string::npos);
    EXPECT_EQ(redact_upstream("DIRECT"), "DIRECT");
    EXPECT_EQ(redact_upstream("http://proxy.test:3128"), "http://proxy.test:3128");
}

// The stored text read once: its kind, where the proxy is dialled on each
// path, and what an unusable text keeps for the answers of each path.
TEST(UpstreamValue, KindsHostsAndPortsPerPath) {
    using namespace vespra::proxy_server;
    struct Case {
        std::optional<std::string> text;
        UpstreamKind kind;
        std::string host;
        std::uint16_t tunnel_port, plain_port;
        bool refused;  // plain requests are refused as a configuration error
    };
    const Case cases[] = {
        {std::nullopt, UpstreamKind::direct, "127.0.0.1", 0, 0, false},
        {"DIRECT", UpstreamKind::direct, "127.0.0.1", 0, 0, false},
        {"http://proxy.test", UpstreamKind::http, "proxy.test", 8080, 80, false},
        {"http://proxy.test:80", UpstreamKind::http, "proxy.test", 80, 80, false},
        {"HTTPS://u:p@proxy.test", UpstreamKind::https, "proxy.test", 8080, 443, false},
        {"https://[::1]:443", UpstreamKind::https, "::1", 443, 443, false},
        {"socks4://10.0.0.2", UpstreamKind::socks4, "10.0.0.2", 1080, 1080, false},
        {"socks5://u:p@s.test:9050", UpstreamKind::socks5, "s.test", 9050, 9050, false},
        {"ss://aes-128-gcm:pw@s.test", UpstreamKind::shadowsocks, "s.test", 8388, 8388, false},
        {"shadowsocks://aes-128-gcm:pw@s.test:1", UpstreamKind::shadowsocks, "s.test", 1, 1, false},
        {"ftp://x.test:21", UpstreamKind::unsupported, "x.test", 21, 21, true},
        {"127.0.0.1:8080", UpstreamKind::invalid, "127.0.0.1", 0, 0, true},
        {"direct", UpstreamKind::invalid, "127.0.0.1", 0, 0, true},
    };
    for (const auto& c : cases) {
        auto up = make_upstream(c.text, false);
        SCOPED_TRACE(c.text.value_or("(absent)"));
        EXPECT_EQ(up->kind, c.kind);
        EXPECT_EQ(up->proxy_host(), c.host);
        EXPECT_EQ(up->proxy_port(UpstreamPath::tunnel), c.tunnel_port);
        EXPECT_EQ(up->proxy_port(UpstreamPath::plain_request), c.plain_port);
        EXPECT_EQ(up->plain_refusal.has_value(), c.refused);
        EXPECT_EQ(up->tls != nullptr, c.kind == UpstreamKind::https);
        EXPECT_EQ(up->redacted().find("u:p"), std::string::npos);
    }
    // Unusable texts keep the answers each path has always given.
    EXPECT_EQ(make_upstream("127.0.0.1:8080", false)->parse_error, "relative URL without a base");
    EXPECT_EQ(make_upstream("ftp://x.test", false)->plain_refusal, "Unsupported proxy scheme: ftp");
    EXPECT_EQ(make_upstream("127.0.0.1:8080", false)->plain_refusal, "relative URL without a base");
}

// The environment's proxies as curl routes them: lower case first, upper
// case too, ALL_PROXY behind both, and NO_PROXY by name, suffix, address,
// address block and port.
std::map<std::string, std::string> fake_environment;
const char* fake_getenv(const char* name) {
    auto it = fake_environment.find(name);
    return it == fake_environment.end() ? nullptr : it->second.c_str();
}

TEST(UpstreamValue, EnvironmentProxies) {
    using namespace vespra::proxy_server;
    struct Case {
        std::map<std::string, std::string> env;
        const char* host;
        std::uint16_t port;
        bool tls;
        const char* via;  // the proxy's text, or null for direct
    };
    const Case cases[] = {
        {{}, "a.test", 80, false, nullptr},
        {{{"HTTP_PROXY", "http://p:1"}}, "a.test", 80, false, "http://p:1"},
        {{{"http_proxy", "http://low:1"}, {"HTTP_PROXY", "http://up:1"}}, "a.test", 80, false, "http://low:1"},
        {{{"HTTP_PROXY", "p:3128"}}, "a.test", 80, false, "http://p:3128"},
        {{{"HTTP_PROXY", "socks5h://s:1"}}, "a.test", 80, false, "socks5://s:1"},
        {{{"HTTP_PROXY", "http://p:1"}}, "a.test", 443, true, nullptr},
        {{{"HTTPS_PROXY", "http://s:1"}, {"ALL_PROXY", "http://all:1"}}, "a.test", 443, true, "http://s:1"},
        {{{"ALL_PROXY", "http://all:1"}}, "a.test", 80, false, "http://all:1"},
        {{{"ALL_PROXY", "http://all:1"}, {"NO_PROXY", "*"}}, "a.test", 80, false, nullptr},
        {{{"ALL_PROXY", "http://all:1"}, {"NO_PROXY", "a.test"}}, "b.a.test", 80, false, nullptr},
        {{{"ALL_PROXY", "http://all:1"}, {"NO_PROXY", ".a.test"}}, "a.test", 80, false, nullptr},
        {{{"ALL_PROXY", "http://all:1"}, {"NO_PROXY", "a.test"}}, "ba.test", 80, false, "http://all:1"},
        {{{"ALL_PROXY", "http://all:1"}, {"no_proxy", "x.test, A.TEST"}}, "a.test.", 80, false, nullptr},
        {{{"ALL_PROXY", "http://all:1"}, {"NO_PROXY", "a.test:8080"}}, "a.test", 80, false, "http://all:1"},
        {{{"ALL_PROXY", "http://all:1"}, {"NO_PROXY", "a.test:8080"}}, "a.test", 8080, false, nullptr},
        {{{"ALL_PROXY", "http://all:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "10.2.3.4", 80, false, nullptr},
        {{{"ALL_PROXY", "http://all:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "11.2.3.4", 80, false, "http://all:1"},
        {{{"ALL_PROXY", "http://all:1"}, {"NO_PROXY", "::1"}}, "[::1]", 80, false, nullptr},
        {{{"ALL_PROXY", "http://all:1"}, {"NO_PROXY", "[::1]:80"}}, "[::1]", 80, false, nullptr},
        {{{"ALL_PROXY", "http://all:1"}, {"NO_PROXY", "127.0.0.1"}}, "127.0.0.2", 80, false, "http://all:1"},
    };
    for (const auto& c : cases) {
        fake_environment = c.env;
        auto env = read_environment_proxies(&fake_getenv);
        UpstreamHandle via = env ? env->for_target(c.host, c.port, c.tls) : nullptr;
        SCOPED_TRACE(std::string(c.host) + " " + (c.env.empty() ? "" : c.env.begin()->second));
        ASSERT_EQ(via != nullptr, c.via != nullptr);
        if (via) {
            EXPECT_EQ(via->text, std::optional<std::string>(c.via));
        }
    }
    fake_environment.clear();
}

// Upstreams that must never be used: every path refuses them (the plain
// path through the client's error), and none falls back to a direct route.
TEST(UpstreamValue, UnusableUpstreamsFailClosed) {
    using namespace vespra::proxy_server;
    struct Case {
        std::string text;
        std::uint16_t self_port;
        bool unusable;
    } cases[] = {
        {"http://u:p%0A@proxy.test:3128", 0, true},
        {"https://u%00:p@proxy.test:443", 0, true},
        {"socks5://u:p%0D@s.test:1080", 0, true},
        {"ss://aes-128-gcm:pw%7F@s.test:8388", 0, true},
        {"socks4://u%1F@s.test:1080", 0, true},
        {"http://u:p%C3%A9@proxy.test:3128", 0, false},  // UTF-8 is fine
        {"http://127.0.0.1:4000", 4000, true},
        {"http://localhost:4000", 4000, true},
        {"socks5://[::ffff:127.0.0.1]:4000", 4000, true},
        {"http://0.0.0.0:4000", 4000, true},
        {"http://127.0.0.1", 8080, true},   // tunnels dial 8080 without a port
        {"http://127.0.0.1", 80, true},     // plain requests dial 80
        {"ss://aes-128-gcm:pw@127.0.0.1", 8388, true},
        {"http://127.0.0.1:4001", 4000, false},
        {"http://127.0.0.2:4000", 4000, false},  // the worker listens on 127.0.0.1 only
        {"http://127.0.0.1:4000", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto up = make_upstream(c.text, false, c.self_port);
        EXPECT_EQ(up->kind == UpstreamKind::unusable, c.unusable);
        EXPECT_EQ(upstream_points_at(c.text, c.self_port), c.unusable && c.self_port != 0);
        if (!c.unusable) continue;
        EXPECT_EQ(up->plain_refusal, std::optional<std::string>(up->parse_error));
        EXPECT_EQ(up->parse_error.find("pw"), std::string::npos);
    }
    auto up = make_upstream(std::nullopt, false, 4000);
    EXPECT_TRUE(up->is_self("127.0.0.1", 4000));
    EXPECT_TRUE(up->is_self("LOCALHOST.", 4000));
    EXPECT_TRUE(up->is_self("[::ffff:127.0.0.1]", 4000));
    EXPECT_FALSE(up->is_self("127.0.0.1", 4001));
    EXPECT_FALSE(up->is_self("example.test", 4000));
}

}  // namespace

// ---- the plain-HTTP rules shared by every path ---------------------------------

// The framing towards the browser, case by case.
TEST(PlainHttpRules, OneFramingForEveryPath) {
    using vespra::proxy_server::answer_framing;
    using vespra::proxy_server::Framing;
    struct Case {
        unsigned status;
        bool head;
        unsigned version;
        std::optional<std::uint64_t> length;
        bool coded;
        Framing framing;
        std::optional<std::uint64_t> told;
    };
    const Case cases[] = {
        {200, false, 11, 5, false, Framing::sized, 5},
        {200, false, 10, 5, false, Framing::sized, 5},
        {200, false, 11, std::nullopt, false, Framing::chunked, std::nullopt},
        {200, false, 11, std::nullopt, true, Framing::chunked, std::nullopt},
        {200, false, 11, 7, true, Framing::chunked, std::nullopt},  // the coding wins over a length
        {200, false, 10, std::nullopt, true, Framing::close, std::nullopt},
        {302, false, 11, 0, false, Framing::sized, 0},
        {200, true, 11, 1073741824, false, Framing::head_only, 1073741824},  // HEAD keeps GET's length
        {304, false, 11, 17, false, Framing::head_only, 17},
        {204, false, 11, std::nullopt, false, Framing::head_only, std::nullopt},
        {101, false, 11, std::nullopt, false, Framing::head_only, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = answer_framing(c.status, c.head, c.version, c.length, c.coded);
        EXPECT_EQ(got.framing, c.framing) << c.status << " head " << c.head << " version " << c.version;
        EXPECT_EQ(got.length, c.told) << c.status << " head " << c.head << " version " << c.version;
    }
}

// Hop-by-hop headers, those the Connection header names, every Proxy-*
// header, the body's framing and values with control bytes stay behind;
// the rest keeps its order, UTF-8 values too.
TEST(PlainHttpRules, ForwardedHeaders) {
    namespace http = boost::beast::http;
    http::fields f;
    f.insert("Host", "example.test");
    f.insert("Connection", "keep-alive, X-Hop");
    f.insert("X-Hop", "1");
    f.insert("Keep-Alive", "timeout=5");
    f.insert("Proxy-Authorization", "Basic eDp5");
    f.insert("Proxy-Connection", "keep-alive");
    f.insert("proxy-anything", "x");
    f.insert("TE", "trailers");
    f.insert("Upgrade", "websocket");
    f.insert("Transfer-Encoding", "chunked");
    f.insert("Content-Length", "5");
    f.insert("Cookie", "a=1");
    f.insert("Cookie", "b=2");
    f.insert("X-Binary", "caf\xc3\xa9");
    f.insert("X-Control", "a\x7f");
    f.insert("X-Null", std::string_view("a\0b", 3));
    f.insert("Accept", "*/*");
    auto out = vespra::proxy_server::forwarded_request_headers(f);
    vespra::proxy_server::HeaderViews want{{"Host", "example.test"},
                                           {"Cookie", "a=1"},
                                           {"Cookie", "b=2"},
                                           {"X-Binary", "caf\xc3\xa9"},
                                           {"Accept", "*/*"}};
    EXPECT_EQ(out, want);
}

// The usual targets are read by hand, the rest by the general URL parser:
// both must tell the same host, port, TLS and path, and a target that is
// not an absolute http(s) URL names no host.
TEST(PlainHttpRules, RequestTargets) {
    struct Case {
        std::string target;
        bool has_host;
        std::string host, origin_host;
        unsigned port;
        bool port_written, tls;
        std::string scheme, path;
    };
    const Case cases[] = {
        {"http://example.test/a/b?c=d&e", true, "example.test", "example.test", 80, false, false, "http", "/a/b?c=d&e"},
        {"HTTP://Example.TEST:8080", true, "Example.TEST", "Example.TEST", 8080, true, false, "http", "/"},
        {"https://10.0.0.1:443?q", true, "10.0.0.1", "10.0.0.1", 443, true, true, "https", "/?q"},
        {"http://h:080/%41%2f?x=%20y", true, "h", "h", 80, true, false, "http", "/%41%2f?x=%20y"},
        {"http://h//x;p=1/@:!$'()*+,~", true, "h", "h", 80, false, false, "http", "//x;p=1/@:!$'()*+,~"},
        {"http://h/a?b?c/d", true, "h", "h", 80, false, false, "http", "/a?b?c/d"},
        // The general parser's cases.
        {"http://[::1]:81/x", true, "[::1]", "::1", 81, true, false, "http", "/x"},
        {"http://h/x#frag", true, "h", "h", 80, false, false, "http", "/x"},
        {"http://user:pw@h:82/", true, "h", "h", 82, true, false, "http", "/"},
        {"http://h:/x", true, "h", "h", 80, false, false, "http", "/x"},
        {"http://h:70000/x", true, "h", "h", 80, false, false, "http", "/x"},
        {"http://ex%61mple.test/", true, "ex%61mple.test", "ex%61mple.test", 80, false, false, "http", "/"},
        {"ftp://h/x", true, "h", "h", 80, false, false, "ftp", "/x"},
        {"http:///x", false, "unknown", "unknown", 80, false, false, "http", "/x"},
        {"http://h/a b", false, "unknown", "", 80, false, false, "", "/"},
        // Bytes RFC 3986 leaves out but browsers send unescaped (a query's
        // brackets, braces, pipes; a lone percent sign; raw UTF-8): the path
        // and query go on as written.
        {"http://h/a?ids[]=1&f={\"k\":2}|^`\\&p=50%", true, "h", "h", 80, false, false, "http",
         "/a?ids[]=1&f={\"k\":2}|^`\\&p=50%"},
        {"http://h/%zz", true, "h", "h", 80, false, false, "http", "/%zz"},
        {"http://h:81/caf\xc3\xa9?q=\xc3\xa9#frag", true, "h", "h", 81, true, false, "http", "/caf\xc3\xa9?q=\xc3\xa9"},
        {"http://[::1]/a|b", true, "[::1]", "::1", 80, false, false, "http", "/a|b"},
        {"http://u@h?a|b", true, "h", "h", 80, false, false, "http", "/?a|b"},
        {"http://h/a\x7f", false, "unknown", "", 80, false, false, "", "/"},
        {"/relative", false, "unknown", "", 80, false, false, "", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto t = vespra::proxy_server::read_target(c.target);
        EXPECT_EQ(t.has_host, c.has_host);
        EXPECT_EQ(t.host, c.host);
        if (c.has_host) {
            EXPECT_EQ(t.origin.host, c.origin_host);
        }
        EXPECT_EQ(t.origin.port, c.port);
        EXPECT_EQ(t.port_written, c.port_written);
        EXPECT_EQ(t.tls, c.tls);
        EXPECT_EQ(t.scheme, c.scheme);
        EXPECT_EQ(t.path_and_query, c.path);
    }
}
