// The SOCKS5 negotiation bytes and the interface address, without a tunnel.
#include "vpn/socks5_server/socks5_wire.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace vespra::vpn::socks5;
using Bytes = std::vector<std::uint8_t>;

// Each case gives either the address text and prefix expected, or a null address with the exact
// error text. The error repeats the piece as written, so "/ 24" shows its space. Unspecified,
// multicast and broadcast addresses and a scoped IPv6 address are all refused as addresses.
TEST(ParseCidrAddress, Table) {
    struct Case {
        const char* text;
        const char* address;  // nullptr: error
        int prefix;
        const char* error;
    };
    const Case cases[] = {
        {"10.8.0.2/24", "10.8.0.2", 24, nullptr},
        {" 10.8.0.2/24 , fd00::2/64", "10.8.0.2", 24, nullptr},  // only the first of a list
        {"10.64.0.7", "10.64.0.7", 32, nullptr},
        {"fd00::2", "fd00::2", 32, nullptr},  // no prefix means 32, for IPv6 too
        {"fd00::2/64", "fd00::2", 64, nullptr},
        {"10.0.0.1/+24", "10.0.0.1", 24, nullptr},
        {"10.0.0.1/24/7", "10.0.0.1", 24, nullptr},  // pieces after a second '/' are ignored
        {"10.0.0.1/0", "10.0.0.1", 0, nullptr},
        {"10.0.0.1/32", "10.0.0.1", 32, nullptr},
        {"fd00::1/128", "fd00::1", 128, nullptr},
        {"10.0.0.1/33", nullptr, 0, "Invalid WireGuard config: Invalid prefix length: 33"},
        {"fd00::1/129", nullptr, 0, "Invalid WireGuard config: Invalid prefix length: 129"},
        {"10.0.0.1/256", nullptr, 0, "Invalid WireGuard config: Invalid prefix length: 256"},
        {"10.0.0.1/ 24", nullptr, 0, "Invalid WireGuard config: Invalid prefix length:  24"},
        {"10.0.0.1/-1", nullptr, 0, "Invalid WireGuard config: Invalid prefix length: -1"},
        {"10.0.0.1/", nullptr, 0, "Invalid WireGuard config: Invalid prefix length: "},
        {"10.0.0.256/24", nullptr, 0, "Invalid WireGuard config: Invalid IP address: 10.0.0.256"},
        {"vpn.example/24", nullptr, 0, "Invalid WireGuard config: Invalid IP address: vpn.example"},
        {"", nullptr, 0, "Invalid WireGuard config: Invalid IP address: "},
        {"fe80::1%eth0", nullptr, 0, "Invalid WireGuard config: Invalid IP address: fe80::1%eth0"},
        {"0.0.0.0/0", nullptr, 0, "Invalid WireGuard config: Invalid IP address: 0.0.0.0"},
        {"255.255.255.255", nullptr, 0, "Invalid WireGuard config: Invalid IP address: 255.255.255.255"},
        {"224.0.0.5/24", nullptr, 0, "Invalid WireGuard config: Invalid IP address: 224.0.0.5"},
        {"::/0", nullptr, 0, "Invalid WireGuard config: Invalid IP address: ::"},
        {"ff02::1", nullptr, 0, "Invalid WireGuard config: Invalid IP address: ff02::1"},
        // The prefix is read before the address.
        {"bad/x", nullptr, 0, "Invalid WireGuard config: Invalid prefix length: x"},
    };
    // Accepted and refused cases take separate branches, so a case whose outcome is wrong stops at
    // its ASSERT and never reads a value or an error that is not there.
    for (const auto& c : cases) {
        auto r = parse_cidr_address(c.text);
        if (c.address) {
            // gtest evaluates a streamed message only when its assertion fails, so r.error() is
            // read only when r holds an error.
            ASSERT_TRUE(r) << c.text << ": " << r.error().display();
            EXPECT_EQ(r->address.to_string(), c.address) << c.text;
            EXPECT_EQ(r->prefix, c.prefix) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            // Both prefix and address failures share one error kind; only the display text tells
            // them apart.
            EXPECT_EQ(r.error().kind, vespra::vpn::VpnError::Kind::InvalidConfig) << c.text;
            EXPECT_EQ(r.error().display(), c.error) << c.text;
        }
    }
}

// A SOCKS5 reply is the version 5, a reply code (0 success, 4 host unreachable, 5 connection
// refused), a reserved zero, address type 1 for IPv4, four address bytes and a big-endian port.
TEST(Socks5Wire, RepliesByteForByte) {
    EXPECT_EQ(Bytes(METHOD_REPLY.begin(), METHOD_REPLY.end()), (Bytes{0x05, 0x00}));
    EXPECT_EQ(Bytes(HOST_UNREACHABLE_REPLY.begin(), HOST_UNREACHABLE_REPLY.end()),
              (Bytes{0x05, 0x04, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(CONNECTION_REFUSED_REPLY.begin(), CONNECTION_REFUSED_REPLY.end()),
              (Bytes{0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
    const auto ok = success_reply(0xABCD);
    EXPECT_EQ(Bytes(ok.begin(), ok.end()), (Bytes{0x05, 0x00, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x01, 0xAB, 0xCD}));
}

// Outcome of a parse as a short text: "more", "reject" or "ok:<length>".
template <class V>
std::string outcome(const V& v) {
    if (std::holds_alternative<NeedMore>(v)) return "more";
    if (std::holds_alternative<Reject>(v)) return "reject";
    // With if constexpr the branch not taken is never instantiated, so std::get<Greeting> is never
    // compiled against the request variant.
    if constexpr (std::is_same_v<V, std::variant<NeedMore, Reject, Greeting>>)
        return "ok:" + std::to_string(std::get<Greeting>(v).length);
    else
        return "ok:" + std::to_string(std::get<Request>(v).length);
}

// A greeting is the version, a count of methods, then that many method bytes, so its length is 2
// plus the count. For example, {05,02,00} needs a fourth byte, and {05,00,05} is complete at 2,
// leaving the third byte unread. A wrong version is refused only once three bytes are there:
// {04,01} still asks for more.
TEST(Socks5Wire, Greetings) {
    const std::pair<Bytes, const char*> cases[] = {
        {{}, "more"},
        {{0x05, 0x00}, "more"},  // no methods: waits for a third byte
        {{0x05, 0x00, 0x05}, "ok:2"},
        {{0x05, 0x01, 0x02}, "ok:3"},  // username/password only: still accepted
        {{0x05, 0x02, 0x00}, "more"},
        {{0x05, 0x02, 0x00, 0x02}, "ok:4"},
        {{0x04, 0x01, 0x00}, "reject"},
        {{0x04, 0x01}, "more"},
    };
    for (const auto& [bytes, want] : cases) EXPECT_EQ(outcome(parse_greeting(bytes)), want) << ::testing::PrintToString(bytes);
}

// A request is version, command, reserved, address type (1 IPv4, 3 name, 4 IPv6), the address,
// then a big-endian port. IPv4 totals 4+4+2 = 10 bytes, and 0x1F90 is 8080.
TEST(Socks5Wire, Requests) {
    const Bytes v4 = {0x05, 0x01, 0x00, 0x01, 10, 9, 0, 1, 0x1F, 0x90};
    auto r = parse_request(v4);
    ASSERT_EQ(outcome(r), "ok:10");
    EXPECT_EQ(std::get<Request>(r).address.to_string(), "10.9.0.1");
    EXPECT_EQ(std::get<Request>(r).port, 8080);
    EXPECT_FALSE(std::get<Request>(r).is_domain);

    // With 16 address bytes the total is 4+16+2 = 22, so the 21-byte prefix below must ask for
    // more.
    Bytes v6 = {0x05, 0x01, 0x7F, 0x04, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x50};
    r = parse_request(v6);
    ASSERT_EQ(outcome(r), "ok:22");  // the reserved byte is not checked
    EXPECT_EQ(std::get<Request>(r).address.to_string(), "fd00::1");
    EXPECT_EQ(outcome(parse_request(Bytes(v6.begin(), v6.begin() + 21))), "more");

    // A name carries its own length byte: 4+1+4+2 = 11, and the port 0x01BB is 443.
    const Bytes name = {0x05, 0x01, 0x00, 0x03, 4, 'h', 'o', 's', 't', 0x01, 0xBB};
    r = parse_request(name);
    ASSERT_EQ(outcome(r), "ok:11");
    EXPECT_TRUE(std::get<Request>(r).is_domain);
    EXPECT_EQ(std::get<Request>(r).host, "host");
    EXPECT_EQ(std::get<Request>(r).port, 443);
    EXPECT_EQ(outcome(parse_request(Bytes(name.begin(), name.end() - 1))), "more");

    // A request is complete at its own length, however short its name;
    // one byte less is not enough, and bytes after it stay for the relay.
    for (const std::size_t n : {0u, 1u, 2u, 3u, 255u}) {
        Bytes req = {0x05, 0x01, 0x00, 0x03, static_cast<std::uint8_t>(n)};
        const std::string host(n, 'a');
        req.insert(req.end(), host.begin(), host.end());
        req.insert(req.end(), {0x00, 0x50});
        ASSERT_EQ(req.size(), n + 7);
        r = parse_request(req);
        ASSERT_EQ(outcome(r), "ok:" + std::to_string(n + 7)) << n;
        EXPECT_EQ(std::get<Request>(r).host, host);
        EXPECT_EQ(std::get<Request>(r).port, 80);
        // Every shorter prefix, the empty one included, must wait rather than be refused or
        // accepted.
        for (std::size_t cut = 0; cut < req.size(); ++cut)
            EXPECT_EQ(outcome(parse_request(Bytes(req.begin(), req.begin() + static_cast<std::ptrdiff_t>(cut)))), "more")
                << n << " cut at " << cut;
        // Two trailing bytes leave the length at n+7, so the caller can hand them on.
        req.insert(req.end(), {0xAA, 0xBB});
        EXPECT_EQ(outcome(parse_request(req)), "ok:" + std::to_string(n + 7)) << n;
    }
    for (std::size_t cut = 0; cut < v4.size(); ++cut)
        EXPECT_EQ(outcome(parse_request(Bytes(v4.begin(), v4.begin() + static_cast<std::ptrdiff_t>(cut)))), "more");

    // The invalid byte 0xFF becomes the replacement character U+FFFD (EF BF BD) in the host, while
    // the length still counts the raw bytes: 5+3+2 = 10.
    const Bytes bad_utf8 = {0x05, 0x01, 0x00, 0x03, 3, 'a', 0xFF, 'b', 0x00, 0x50};
    r = parse_request(bad_utf8);
    ASSERT_EQ(outcome(r), "ok:10");
    EXPECT_EQ(std::get<Request>(r).host, "a\xEF\xBF\xBD" "b");

    // Refusal comes as soon as the deciding byte is present, such as the command at byte 2 or the
    // address type at byte 4. {05,01,00} has no address type yet and still waits.
    const std::pair<Bytes, const char*> rejects[] = {
        {{0x05, 0x02, 0x00, 0x01, 1, 2, 3, 4, 0, 80}, "reject"},  // BIND
        {{0x05, 0x03, 0x00, 0x01, 1, 2, 3, 4, 0, 80}, "reject"},  // UDP ASSOCIATE
        {{0x05, 0x01, 0x00, 0x02, 1, 2, 3, 4, 0, 80}, "reject"},  // address type 2
        {{0x04, 0x01, 0x00, 0x01, 1, 2, 3, 4, 0, 80}, "reject"},
        {{0x05, 0x02}, "reject"},        // decided as soon as the command is there
        {{0x05, 0x01, 0x00, 0x02}, "reject"},
        {{0x05, 0x01, 0x00}, "more"},
        {{0x05, 0x01, 0x00, 0x01, 1, 2, 3, 4, 0}, "more"},
    };
    for (const auto& [bytes, want] : rejects) EXPECT_EQ(outcome(parse_request(bytes)), want) << ::testing::PrintToString(bytes);
}

// The list is split on commas and whitespace and empty pieces are dropped. Names, the unspecified
// address and multicast addresses are skipped. The five-address case shows that entries past the
// limit are dropped.
TEST(Socks5Wire, DnsServersAreTheAddressesOfTheList) {
    const struct {
        const char* text;
        std::vector<std::string> want;
    } cases[] = {
        {"10.9.0.1", {"10.9.0.1"}},
        {"10.9.0.1, fd00::53,vpn.example", {"10.9.0.1", "fd00::53"}},  // a search domain is skipped
        {"  1.1.1.1\t8.8.8.8 ,, 9.9.9.9, 0.0.0.0, 224.0.0.1", {"1.1.1.1", "8.8.8.8", "9.9.9.9"}},
        {"a.example, b.example", {}},
        {"1.0.0.1, 1.0.0.2, 1.0.0.3, 1.0.0.4, 1.0.0.5", {"1.0.0.1", "1.0.0.2", "1.0.0.3", "1.0.0.4"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& a : vespra::vpn::socks5::parse_dns_servers(c.text, 4)) got.push_back(a.to_string());
        EXPECT_EQ(got, c.want) << c.text;
    }
}

}  // namespace
