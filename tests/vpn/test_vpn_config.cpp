#include "vpn/config/wireguard_config.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/base64.hpp"

namespace {

using vespra::vpn::VpnError;
using vespra::vpn::config::parse_wireguard_config;
using vespra::vpn::config::validate_wireguard_key;
using vespra::vpn::config::WireGuardConfig;

// Two valid keys (32 bytes each).
const std::string KEY_A = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string KEY_B = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

std::string config_text(const std::string& private_line = "PrivateKey = " + KEY_A) {
    return "[Interface]\n" + private_line +
           "\n"
           "Address = 10.8.0.2/24, fd00::2/64\n"
           "DNS = 1.1.1.1\n"
           "MTU = 1380\n"
           "\n"
           "# a comment\n"
           "; another\n"
           "[Peer]\n"
           "PublicKey = " +
           KEY_B +
           "\n"
           "Endpoint = vpn.example.invalid:51820\n"
           "AllowedIPs = 0.0.0.0/0, ::/0\n"
           "PersistentKeepalive = 25\n";
}

TEST(WireGuardConfig, ParsesAllFields) {
    auto r = parse_wireguard_config(config_text());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->private_key, KEY_A);
    EXPECT_EQ(r->address, "10.8.0.2/24, fd00::2/64");
    EXPECT_EQ(r->public_key, KEY_B);
    EXPECT_EQ(r->endpoint, "vpn.example.invalid:51820");
    EXPECT_EQ(r->allowed_ips, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
    EXPECT_EQ(r->dns, "1.1.1.1");
    EXPECT_EQ(r->mtu, 1380);
    EXPECT_EQ(r->persistent_keepalive, 25);
    EXPECT_FALSE(r->preshared_key);
}

TEST(WireGuardConfig, ByteOrderMarkAndCarriageReturnsChangeNothing) {
    const std::string plain = config_text();
    std::string crlf;
    for (char c : plain) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    const auto a = parse_wireguard_config(plain);
    const auto b = parse_wireguard_config("\xEF\xBB\xBF" + crlf);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b) << b.error().display();
    EXPECT_EQ(*a, *b);
    // Unicode spaces (no-break space) around a value are trimmed too.
    const auto c = parse_wireguard_config(config_text("PrivateKey =\xC2\xA0" + KEY_A + "\xE2\x80\x83"));
    ASSERT_TRUE(c) << c.error().display();
    EXPECT_EQ(c->private_key, KEY_A);
}

TEST(WireGuardConfig, MinimalFileGetsDefaults) {
    const auto r = parse_wireguard_config("[Interface]\nPrivateKey=" + KEY_A + "\nAddress=10.0.0.2\n[Peer]\nPublicKey=" +
                                          KEY_B + "\nEndpoint=127.0.0.1:1");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->allowed_ips, std::vector<std::string>{"0.0.0.0/0"});
    EXPECT_FALSE(r->dns);
    EXPECT_FALSE(r->mtu);
    EXPECT_FALSE(r->persistent_keepalive);
}

TEST(WireGuardConfig, MissingKeysInOrder) {
    struct Case {
        std::string text;
        std::string message;
    };
    const std::string peer = "[Peer]\nPublicKey = " + KEY_B + "\nEndpoint = h:1\n";
    const Case cases[] = {
        {"", "Missing PrivateKey in [Interface]"},
        // Letter case matters for keys and headers.
        {"[Interface]\nprivatekey = " + KEY_A + "\nAddress = a\n" + peer, "Missing PrivateKey in [Interface]"},
        {"[interface]\nPrivateKey = " + KEY_A + "\nAddress = a\n" + peer, "Missing PrivateKey in [Interface]"},
        // Under the wrong section.
        {"[Peer]\nPrivateKey = " + KEY_A + "\nPublicKey = " + KEY_B + "\nEndpoint = h:1\n[Interface]\nAddress = a\n",
         "Missing PrivateKey in [Interface]"},
        // Before any section.
        {"PrivateKey = " + KEY_A + "\n[Interface]\nAddress = a\n" + peer, "Missing PrivateKey in [Interface]"},
        {"[Interface]\nPrivateKey = " + KEY_A + "\n" + peer, "Missing Address in [Interface]"},
        {"[Interface]\nPrivateKey = " + KEY_A + "\nAddress = a\n[Peer]\nEndpoint = h:1\n",
         "Missing PublicKey in [Peer]"},
        {"[Interface]\nPrivateKey = " + KEY_A + "\nAddress = a\n[Peer]\nPublicKey = " + KEY_B + "\n",
         "Missing Endpoint in [Peer]"},
        // The first problem wins: a bad private key before a missing address.
        {"[Interface]\nPrivateKey =\n", "PrivateKey decoded to 0 bytes (expected 32). The config may be truncated or malformed."},
    };
    for (const auto& c : cases) {
        auto r = parse_wireguard_config(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, VpnError::Kind::InvalidConfig);
        EXPECT_EQ(r.error().display(), "Invalid WireGuard config: " + c.message) << c.text;
    }
}

TEST(WireGuardConfig, KeyMessages) {
    const std::string tail = ". Expected a 32-byte base64-encoded key (44 chars ending with '=').";
    struct Case {
        std::string value;
        std::string message;  // after "PrivateKey "
    };
    const Case cases[] = {
        {KEY_A, ""},
        {"", "decoded to 0 bytes (expected 32). The config may be truncated or malformed."},
        // A trailing comment is part of the value.
        {KEY_A + " # home", "is not valid base64 (starts with \"yAnz5TF+\"): Invalid symbol 61, offset 43." + tail},
        // Padding is required.
        {KEY_A.substr(0, 43), "is not valid base64 (starts with \"yAnz5TF+\"): Invalid padding" + tail},
        {"AAAAA", "is not valid base64 (starts with \"AAAAA\"): Invalid input length: 5" + tail},
        {"A", "is not valid base64 (starts with \"A\"): Invalid input length: 1" + tail},
        // Bits left over in the last symbol.
        {std::string(42, 'A') + "B=",
         "is not valid base64 (starts with \"AAAAAAAA\"): Invalid last symbol 66, offset 42." + tail},
        {"AAAA#AAA", "is not valid base64 (starts with \"AAAA#AAA\"): Invalid symbol 35, offset 4." + tail},
        {"AA=A", "is not valid base64 (starts with \"AA=A\"): Invalid symbol 61, offset 2." + tail},
        {"A===", "is not valid base64 (starts with \"A===\"): Invalid symbol 61, offset 1." + tail},
        {"AAAA\n", "is not valid base64 (starts with \"AAAA\\n\"): Invalid symbol 10, offset 4." + tail},
        {"AA==AAAA", "is not valid base64 (starts with \"AA==AAAA\"): Invalid symbol 61, offset 2." + tail},
        {"a\"b\\c\td\x01xyz", "is not valid base64 (starts with \"a\\\"b\\\\c\\td\\u{1}\"): Invalid symbol 34, offset 1." + tail},
        {"\xC3\xA9" "AAAAAAAAA", "is not valid base64 (starts with \"\xC3\xA9" "AAAAAAA\"): Invalid symbol 195, offset 0." + tail},
        {"AAAA", "decoded to 3 bytes (expected 32). The config may be truncated or malformed."},
        {std::string(64, 'A'), "decoded to 48 bytes (expected 32). The config may be truncated or malformed."},
    };
    for (const auto& c : cases) {
        auto r = validate_wireguard_key(c.value, "PrivateKey");
        if (c.message.empty()) {
            EXPECT_TRUE(r) << c.value;
            continue;
        }
        ASSERT_FALSE(r) << c.value;
        EXPECT_EQ(r.error().display(), "Invalid WireGuard config: PrivateKey " + c.message) << c.value;
    }
}

TEST(WireGuardConfig, KeyNamesInMessages) {
    auto pub = parse_wireguard_config("[Interface]\nPrivateKey=" + KEY_A + "\nAddress=a\n[Peer]\nPublicKey=abc\n");
    ASSERT_FALSE(pub);
    EXPECT_EQ(pub.error().detail.rfind("PublicKey is not valid base64 (starts with \"abc\"): Invalid padding", 0), 0u);
    auto psk = parse_wireguard_config(config_text() + "PresharedKey = " + KEY_A.substr(1) + "\n");
    ASSERT_FALSE(psk);
    EXPECT_EQ(psk.error().detail.rfind("PresharedKey is not valid base64", 0), 0u);
    auto ok = parse_wireguard_config(config_text() + "PresharedKey = " + KEY_B + "\n");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->preshared_key, KEY_B);
}

TEST(WireGuardConfig, KeepaliveAndMtuReadAsU16OrAbsent) {
    struct Case {
        const char* text;
        std::optional<std::uint16_t> value;
    };
    const Case cases[] = {{"25", 25},          {"+25", 25},          {"0025", 25},   {"0", 0},
                          {"65535", 65535},    {"65536", std::nullopt}, {"-1", std::nullopt},
                          {"-0", std::nullopt}, {"+", std::nullopt},    {"", std::nullopt},
                          {"word", std::nullopt}, {"2 5", std::nullopt}, {"25s", std::nullopt},
                          {"99999999999999999999", std::nullopt}};
    for (const auto& c : cases) {
        const std::string text = "[Interface]\nPrivateKey=" + KEY_A + "\nAddress=a\nMTU=" + c.text +
                                 "\n[Peer]\nPublicKey=" + KEY_B + "\nEndpoint=h:1\nPersistentKeepalive=" + c.text;
        auto r = parse_wireguard_config(text);
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(r->persistent_keepalive, c.value) << c.text;
        EXPECT_EQ(r->mtu, c.value) << c.text;
    }
}

TEST(WireGuardConfig, AllowedIpsKeepEmptyItems) {
    auto r = parse_wireguard_config(config_text() + "AllowedIPs = 10.0.0.0/8, ,192.168.0.0/16,\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->allowed_ips, (std::vector<std::string>{"10.0.0.0/8", "", "192.168.0.0/16", ""}));
    auto empty = parse_wireguard_config(config_text() + "AllowedIPs =\n");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->allowed_ips, std::vector<std::string>{""});
}

TEST(WireGuardConfig, LastValueWinsAndUnknownHeadersKeepTheSection) {
    const std::string text = "[Interface]\nPrivateKey = " + KEY_A +
                             "\nAddress = 10.0.0.2/32\n"
                             "[Peer]\nPublicKey = " + KEY_B +
                             "\nEndpoint = first.invalid:1\nPersistentKeepalive = 5\n"
                             "Endpoint = second.invalid:2\n"
                             "[Other]\nDNS = 9.9.9.9\n"   // unknown header: still the peer section
                             "Endpoint = third.invalid:3\n"
                             "not a pair\n"
                             "Key = a=b==\n";
    auto r = parse_wireguard_config(text);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->endpoint, "third.invalid:3");
    EXPECT_EQ(r->public_key, KEY_B);
    EXPECT_EQ(r->persistent_keepalive, 5);
    EXPECT_FALSE(r->dns);  // went into the peer table
}

// A second [Peer] section would mix two peers' keys and endpoints: the
// file is refused, naming the line where the second section starts.
TEST(WireGuardConfig, SeveralPeerSectionsAreRefused) {
    const std::string peer = "[Peer]\nPublicKey = " + KEY_B + "\nEndpoint = h:1\n";
    const std::string iface = "[Interface]\nPrivateKey = " + KEY_A + "\nAddress = a\n";
    struct Case {
        std::string text;
        int line;
    };
    const Case cases[] = {
        {iface + peer + peer, 7},
        {iface + peer + "\n# second peer\n\n" + peer, 10},  // blank and comment lines count
        {"\xEF\xBB\xBF" + iface + "\r\n" + peer + "  [Peer]  \r\n", 8},
        {peer + iface + peer, 7},                // sections in any order
        {iface + peer + "[Peer]\n", 7},            // even an empty one
        {"[Peer]\n[Peer]\n" + iface, 2},          // before anything is missing
    };
    for (const auto& c : cases) {
        auto r = parse_wireguard_config(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, VpnError::Kind::InvalidConfig);
        EXPECT_EQ(r.error().display(), "Invalid WireGuard config: Only one [Peer] section is supported; a second one "
                                       "starts at line " + std::to_string(c.line))
            << c.text;
    }
    // "[peer]" is not a section header, so it does not count.
    EXPECT_TRUE(parse_wireguard_config(iface + peer + "[peer]\nEndpoint = other:2\n"));
}

TEST(WireGuardConfig, ErrorDisplayTexts) {
    EXPECT_EQ(VpnError::unknown_format().display(), "Unknown VPN config format");
    EXPECT_EQ(VpnError::invalid_config("x").display(), "Invalid WireGuard config: x");
    EXPECT_EQ(VpnError::storage("x").display(), "Storage error: x");
    EXPECT_EQ(VpnError::connection("x").display(), "Connection error: x");
    EXPECT_EQ(VpnError::encryption("x").display(), "Encryption error: x");
    EXPECT_EQ(VpnError::io("x").display(), "IO error: x");
    EXPECT_EQ(VpnError::not_found("x").display(), "VPN not found: x");
    EXPECT_EQ(VpnError::tunnel("x").display(), "Tunnel error: x");
}

TEST(Base64, RoundTripsEveryLength) {
    std::vector<std::uint8_t> data;
    for (int n = 0; n < 70; ++n) {
        const std::string text = vespra::base64::encode(data.data(), data.size());
        auto back = vespra::base64::decode_strict(text);
        ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(back)) << std::get<std::string>(back);
        EXPECT_EQ(std::get<std::vector<std::uint8_t>>(back), data);
        data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
    }
    EXPECT_EQ(vespra::base64::encode(reinterpret_cast<const std::uint8_t*>("foobar"), 6), "Zm9vYmFy");
    EXPECT_EQ(vespra::base64::encode(reinterpret_cast<const std::uint8_t*>("fo"), 2), "Zm8=");
}

}  // namespace
