/*
 * Pins down the byte-level helpers of the proxy server's wire layer with table-driven
 * expectations. It covers fixed HTTP replies, port parsing, finding the end of a request head,
 * splitting and parsing a client's CONNECT target, building and reading an upstream HTTP CONNECT
 * exchange, and building and parsing SOCKS4 and SOCKS5 messages. Each test calls free functions
 * directly, so no tests share sockets or state. Parsers that may be handed a partial reply are
 * checked for asking for more bytes rather than failing. The SOCKS5 connect-reply parser also
 * states the total length it needs, so a caller can keep reading and call again with the grown
 * buffer.
 */
#include "proxy_server/wire.hpp"

#include "common/base64.hpp"
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace vespra::proxy_server::wire;
using vespra::text::parse_u16;
using namespace std::string_literals;

namespace {

// REPLY_BAD_REQUEST is checked only by its length of 28 bytes. REPLY_BLOCKED is checked only by
// its last 24 characters, so its text before that tail is not fixed here.
TEST(Wire, FixedReplies) {
    EXPECT_EQ(REPLY_ESTABLISHED, "HTTP/1.1 200 Connection Established\r\n\r\n");
    EXPECT_EQ(REPLY_BAD_REQUEST.size(), 28u);
    EXPECT_EQ(REPLY_BLOCKED.substr(REPLY_BLOCKED.size() - 24), "Blocked by DNS blocklist");
}

// parse_u16 accepts one optional leading plus and any number of leading zeros, so "000443" is 443.
// It refuses empty text, a bare or doubled sign, a minus, a leading space, trailing letters and
// anything above 65535, including a value far past 64 bits that must be refused rather than
// wrapped.
TEST(Wire, ParseU16) {
    struct Case {
        const char* text;
        std::optional<std::uint16_t> want;
    } cases[] = {{"443", 443}, {"+443", 443}, {"0", 0}, {"65535", 65535}, {"65536", std::nullopt},
                 {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt}, {" 80", std::nullopt},
                 {"80a", std::nullopt}, {"++1", std::nullopt}, {"000443", 443}, {"99999999999999999999", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(parse_u16(c.text), c.want) << c.text;
}

// find_head_end returns the offset just past the first blank line, with CRLF, bare LF or a mix as
// line ends. "\n\r\n" ends "CONNECT a:1\n\r\n" at 14, and in the EXTRA case 20 + 2 + 7 + 2 + 2 =
// 33 points at the first byte after the head. A trailing lone "\r" is not yet a blank line, so the
// result stays empty until more bytes arrive.
TEST(Wire, HeadEnd) {
    struct Case {
        std::string buffer;
        std::optional<std::size_t> want;
    } cases[] = {
        {"CONNECT a:1 HTTP/1.1\r\n\r\n", 24},
        {"CONNECT a:1 HTTP/1.1\n\n", 22},
        {"CONNECT a:1 HTTP/1.1\r\nHost: a\r\n\r\nEXTRA", 33},
        {"CONNECT a:1 HTTP/1.1\r\nHost: a\r\n", std::nullopt},
        {"CONNECT a:1 HTTP/1.1\r\n\r", std::nullopt},
        {"CONNECT a:1\n\r\n", 14},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_head_end(c.buffer), c.want) << c.buffer;
}

// The bool in TunnelTarget says whether a usable port was given. With no port, an empty one, one
// above 65535 or a second colon, the host is the text before the first colon and the port falls
// back to 443. Brackets mark an IPv6 literal and are stripped. An unclosed bracket gets no IPv6
// treatment, so "[::1" falls to the first-colon rule and its host is just "[".
TEST(Wire, SplitTarget) {
    struct Case {
        const char* target;
        TunnelTarget want;
    } cases[] = {
        {"example.com:8443", {{"example.com", 8443}, true}},
        {"example.com", {{"example.com", 443}, false}},
        {"example.com:+80", {{"example.com", 80}, true}},
        {"example.com:70000", {{"example.com", 443}, false}},
        {"example.com:", {{"example.com", 443}, false}},
        {"a:1:2", {{"a", 443}, false}},
        {"[::1]:8080", {{"::1", 8080}, true}},
        {"[::1]", {{"::1", 443}, false}},
        {"[2001:db8::1]:+22", {{"2001:db8::1", 22}, true}},
        {"[::1", {{"[", 443}, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_target(c.target), c.want) << c.target;
}

// parse_connect_head reports an empty buffer apart from a malformed one. The method must be
// exactly uppercase CONNECT followed by a target. Lowercase or mixed case, a missing target,
// another method or a leading space are all invalid, while extra spaces between the words are
// skipped.
TEST(Wire, ConnectHead) {
    EXPECT_EQ(std::get<ConnectHeadError>(parse_connect_head("")), ConnectHeadError::empty);
    for (const char* bad : {"\n", "connect a:1 HTTP/1.1\r\n\r\n", "CONNECT\r\n\r\n", "GET / HTTP/1.1\r\n\r\n",
                            "Connect a:1 HTTP/1.1\r\n\r\n", " \r\n\r\n"})
        EXPECT_EQ(std::get<ConnectHeadError>(parse_connect_head(bad)), ConnectHeadError::invalid) << bad;
    auto ok = std::get<TunnelTarget>(parse_connect_head("CONNECT  host.test:8443   HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(ok, (TunnelTarget{{"host.test", 8443}, true}));
    // No version word is needed; only the method and the target are read.
    EXPECT_EQ(std::get<TunnelTarget>(parse_connect_head("CONNECT h\n")).port, 443);
    // Invalid UTF-8 in the target survives as U+FFFD, never as a crash.
    auto odd = std::get<TunnelTarget>(parse_connect_head("CONNECT h\xff:1 HTTP/1.1\r\n\r\n"s));
    EXPECT_EQ(odd.host, "h\xEF\xBF\xBD");
}

// looks_like_connect sniffs a prefix: it compares the first seven bytes with CONNECT ignoring case
// and needs nothing after them, so "CoNnEcTx" matches. Fewer than seven bytes or a leading space
// do not match. It is looser than parse_connect_head, which refuses lowercase.
TEST(Wire, LooksLikeConnect) {
    EXPECT_TRUE(looks_like_connect("CONNECT "));
    EXPECT_TRUE(looks_like_connect("connect"));
    EXPECT_TRUE(looks_like_connect("CoNnEcTx"));
    EXPECT_FALSE(looks_like_connect("CON"));
    EXPECT_FALSE(looks_like_connect(" CONNECT"));
    EXPECT_FALSE(looks_like_connect("GET / H"));
}

// Valid sequences pass through unchanged and each bad spot becomes U+FFFD. An encoded surrogate
// gives one replacement per byte, three in all, because a lead byte ED may not be followed by A0
// in UTF-8.
TEST(Wire, Utf8Lossy) {
    EXPECT_EQ(vespra::utf8::lossy("abc"), "abc");
    EXPECT_EQ(vespra::utf8::lossy("\xC3\xA9"s), "\xC3\xA9");
    EXPECT_EQ(vespra::utf8::lossy("a\xFF" "b"s), "a\xEF\xBF\xBD" "b");
    // A truncated sequence is one replacement; the byte that broke it is kept.
    EXPECT_EQ(vespra::utf8::lossy("\xE2\x82" "A"s), "\xEF\xBF\xBD" "A");
    EXPECT_EQ(vespra::utf8::lossy("\xED\xA0\x80"s), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

// The request names host:port twice, in the request line and in Host. Proxy-Authorization is added
// only for a non-empty user name. An empty user with a password sends no header, while a user with
// an empty password still sends one. The credential is the base64 of user, a colon and the
// password joined as they are, so colons inside the password are not escaped.
TEST(Wire, HttpConnectRequest) {
    EXPECT_EQ(http_connect_request("h.test", 443, "", "secret"), "CONNECT h.test:443 HTTP/1.1\r\nHost: h.test:443\r\n\r\n");
    EXPECT_EQ(http_connect_request("h", 1, "user", ""),
              "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nProxy-Authorization: Basic dXNlcjo=\r\n\r\n");
    EXPECT_EQ(http_connect_request("h", 1, "us@r", "p:w"),
              "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nProxy-Authorization: Basic " + vespra::base64::encode("us@r:p:w") + "\r\n\r\n");
    // Base64 pads to a multiple of four characters: two input bytes give three symbols and one
    // '=', and empty input gives empty output.
    EXPECT_EQ(vespra::base64::encode("puser:ppass"), "cHVzZXI6cHBhc3M=");
    EXPECT_EQ(vespra::base64::encode(""), "");
    EXPECT_EQ(vespra::base64::encode("ab"), "YWI=");
}

TEST(Wire, UpstreamConnectReply) {
    struct Case {
        std::string bytes;
        bool closed;
        bool need_more;
        bool accepted;
        std::string status;
        std::size_t head;
        bool cut_short = false;
    } cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", false, false, true, "HTTP/1.1 200 Connection established", 39},
        {"HTTP/1.0 200 OK\r\nX: y\r\n\r\nPAYLOAD", false, false, true, "HTTP/1.0 200 OK", 25},
        // A 200 whose head never ends is refused: its bytes are no tunnel data.
        {"HTTP/1.1 200", true, false, false, "HTTP/1.1 200", 12, true},
        {"HTTP/1.1 200 OK\r\n" + std::string(MAX_UPSTREAM_REPLY_HEAD, 'x'), false, false, false, "HTTP/1.1 200 OK",
         MAX_UPSTREAM_REPLY_HEAD + 17, true},
        {"HTTP/1.1 20", true, false, false, "HTTP/1.1 20", 11, true},
        {"HTTP/1.1 200 OK\r\n", false, true, false, "", 0},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n", false, false, false,
         "HTTP/1.1 407 Proxy Authentication Required", 44},
        {"HTTP/2 200\r\n\r\n", false, false, false, "HTTP/2 200", 14},
        {"http/1.1 200 ok\r\n\r\n", false, false, false, "http/1.1 200 ok", 19},
        {"HTTP/1.1 204 No Content\r\n\r\n", false, false, false, "HTTP/1.1 204 No Content", 27},
        {"", true, false, false, "", 0, true},
        {"HTTP/1.1 2", false, true, false, "", 0},
    };
    for (const auto& c : cases) {
        auto v = parse_upstream_connect_reply(c.bytes, c.closed);
        // Only the variant is checked for need-more rows; their status and length columns are
        // unused.
        if (c.need_more) {
            EXPECT_TRUE(std::holds_alternative<UpstreamReplyNeedMore>(v)) << c.bytes;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<UpstreamReply>(v)) << c.bytes;
        const auto& r = std::get<UpstreamReply>(v);
        EXPECT_EQ(r.accepted, c.accepted) << c.bytes;
        EXPECT_EQ(r.status_line, c.status) << c.bytes;
        EXPECT_EQ(r.head_length, c.head) << c.bytes;
        EXPECT_EQ(r.cut_short, c.cut_short) << c.bytes;
    }
}

// The port is written big-endian, so 443 appears as 01 BB and 8080 as 1F 90. A reply needs eight
// bytes, so five give NeedMore. The second byte decides the outcome (5A granted, 5B refused), and
// a first byte of 07 does not stop a grant.
TEST(Wire, Socks4) {
    auto req = socks4_connect_request({10, 1, 2, 3}, 443);
    EXPECT_EQ(std::string(req.begin(), req.end()), "\x04\x01\x01\xBB\x0A\x01\x02\x03\x00"s);
    EXPECT_EQ(socks4a_connect_request("origin.test", 8080), "\x04\x01\x1F\x90\x00\x00\x00\x01\x00origin.test\x00"s);
    EXPECT_TRUE(std::holds_alternative<NeedMore>(parse_socks4_reply("\x00\x5A\x00\x00\x00"s)));
    EXPECT_EQ(std::get<Socks4Reply>(parse_socks4_reply("\x07\x5A\x01\x02\x03\x04\x05\x06"s)), Socks4Reply::granted);
    EXPECT_EQ(std::get<Socks4Reply>(parse_socks4_reply("\x00\x5B\x00\x00\x00\x00\x00\x00"s)), Socks4Reply::refused);
}

// The greeting offers method 0 alone, or also method 2 when credentials will be sent.
// socks5_connect_request picks the address form from the host text. An IPv4 literal is sent as
// four bytes and an IPv6 literal as sixteen, giving 22 bytes in all. Anything else is a name with
// a one-byte length, so 256 bytes fail with field_too_long, and the same limit applies to the user
// name in the auth request.
TEST(Wire, Socks5Requests) {
    EXPECT_EQ(socks5_greeting(false), "\x05\x01\x00"s);
    EXPECT_EQ(socks5_greeting(true), "\x05\x02\x00\x02"s);
    EXPECT_EQ(std::get<std::string>(socks5_connect_request("origin.test", 80)), "\x05\x01\x00\x03\x0Borigin.test\x00\x50"s);
    EXPECT_EQ(std::get<std::string>(socks5_connect_request("127.0.0.1", 443)), "\x05\x01\x00\x01\x7F\x00\x00\x01\x01\xBB"s);
    auto v6 = std::get<std::string>(socks5_connect_request("::1", 1));
    EXPECT_EQ(v6.size(), 4u + 16 + 2);
    EXPECT_EQ(v6[3], 0x04);
    EXPECT_EQ(std::get<Socks5Failure>(socks5_connect_request(std::string(256, 'a'), 1)).error, Socks5Error::field_too_long);
    EXPECT_EQ(std::get<std::string>(socks5_auth_request("u", "pw")), "\x01\x01u\x02pw"s);
    EXPECT_EQ(std::get<Socks5Failure>(socks5_auth_request(std::string(256, 'u'), "")).error, Socks5Error::field_too_long);
}

// parse_socks5_method takes the chosen method and whether credentials were offered. It accepts 0
// without them and 2 with them. 2 when not offered, or FF, is no_acceptable_method, and a first
// byte other than 5 is bad_version.
TEST(Wire, Socks5Replies) {
    EXPECT_TRUE(std::holds_alternative<NeedMore>(parse_socks5_method("\x05"s, false)));
    EXPECT_EQ(std::get<std::uint8_t>(parse_socks5_method("\x05\x00"s, false)), 0);
    EXPECT_EQ(std::get<std::uint8_t>(parse_socks5_method("\x05\x02"s, true)), 2);
    EXPECT_EQ(std::get<Socks5Failure>(parse_socks5_method("\x05\x02"s, false)).error, Socks5Error::no_acceptable_method);
    EXPECT_EQ(std::get<Socks5Failure>(parse_socks5_method("\x05\xFF"s, true)).error, Socks5Error::no_acceptable_method);
    EXPECT_EQ(std::get<Socks5Failure>(parse_socks5_method("\x04\x00"s, true)).error, Socks5Error::bad_version);
    EXPECT_TRUE(std::get<bool>(parse_socks5_auth_reply("\x01\x00"s)));
    EXPECT_EQ(std::get<Socks5Failure>(parse_socks5_auth_reply("\x01\x01"s)).error, Socks5Error::auth_rejected);

    // NeedMore.total is the full reply length as far as it can be known yet. It is 4 before the
    // address type arrives, then 4 + 4 + 2 = 10 for IPv4 and 4 + 16 + 2 = 22 for IPv6. A name
    // needs 5 to read its length and then 5 + length + 2, which is 9 for two bytes. A done result
    // is the reply's length. A nonzero reply code fails as soon as the second byte is in.
    struct Case {
        std::string bytes;
        std::optional<std::size_t> need;  // NeedMore total
        std::optional<std::size_t> done;
        std::optional<Socks5Error> error;
    } cases[] = {
        {"", 4, {}, {}},
        {"\x05\x00\x00"s, 4, {}, {}},
        {"\x05\x00\x00\x01\x7F\x00\x00\x01\x00"s, 10, {}, {}},
        {"\x05\x00\x00\x01\x7F\x00\x00\x01\x00\x50"s, {}, 10, {}},
        {"\x05\x00\x00\x03"s, 5, {}, {}},
        {"\x05\x00\x00\x03\x02"s, 9, {}, {}},
        {"\x05\x00\x00\x03\x02" "ab\x00\x50"s, {}, 9, {}},
        {"\x05\x00\x00\x04"s + std::string(18, '\0'), {}, 22, {}},
        {"\x05\x05"s, {}, {}, Socks5Error::reply_failure},
        {"\x05\x00\x00\x09"s, {}, {}, Socks5Error::bad_address_type},
        {"\x00\x00"s, {}, {}, Socks5Error::bad_version},
    };
    // Each row sets only the outcome it expects; std::get throws when the variant holds another
    // kind, which fails the test.
    for (const auto& c : cases) {
        auto v = parse_socks5_connect_reply(c.bytes);
        if (c.need) {
            EXPECT_EQ(std::get<NeedMore>(v).total, *c.need);
        }
        if (c.done) {
            EXPECT_EQ(std::get<std::size_t>(v), *c.done);
        }
        if (c.error) {
            EXPECT_EQ(std::get<Socks5Failure>(v).error, *c.error);
        }
    }
    // socks5_message turns an error with its reply code into text; reply_failure with code 5 reads
    // as connection refused.
    EXPECT_EQ(socks5_message({Socks5Error::reply_failure, 5}), "connection refused");
}

}  // namespace
