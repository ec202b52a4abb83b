/*
 * Turns a parsed WireGuard configuration into a tunnel that has finished its first handshake. Key
 * texts are decoded from strict base64 and passed to the engine, and the endpoint text is split
 * and resolved with the system resolver. A UDP socket is then opened on the wildcard address of
 * the resolved address's family. The functions keep no state of their own; per the header, the
 * caller runs create_tunnel, resolve_endpoint, open_udp_socket, do_handshake and then
 * set_non_blocking, passing each result on. Asio failures come back as VpnResult errors, since the
 * error_code overloads and as_tuple are used throughout.
 */
#include "vpn/device/tunnel_device.hpp"

#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/logging.hpp"
#include "common/base64.hpp"
#include "common/text.hpp"

namespace vespra::vpn {
namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Copies the engine's debug name for an error into a string so messages can append it with +.
std::string engine_error(wireguard::WireGuardError e) { return std::string(wireguard::debug_name(e)); }

}  // namespace

std::optional<HostPort> split_host_port(std::string_view text, std::string& error) {
    // The last colon splits host from port, so colons inside a bracketed IPv6 host stay in the
    // host: "[2001:db8::1]:51820" gives host "[2001:db8::1]" and port "51820".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        error = "invalid socket address";
        return std::nullopt;
    }
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    // The port must parse as a 16-bit number, and a leading '+' is refused whatever parse_u16
    // makes of it; port.front() is only reached once parse_u16 has accepted the text.
    if (!text::parse_u16(port) || port.front() == '+') {
        error = "invalid port value";
        return std::nullopt;
    }
    // Brackets are removed only as a matching pair, so the example above ends with host
    // "2001:db8::1". The port stays text because the resolver takes it as a numeric service
    // string.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return HostPort{std::string(host), std::string(port)};
}

std::optional<HostPort> endpoint_host_name(std::string_view endpoint) {
    std::string ignored;
    auto parts = split_host_port(endpoint, ignored);
    if (!parts) return std::nullopt;
    boost::system::error_code ec;
    asio::ip::make_address(parts->host, ec);
    if (!ec) return std::nullopt;
    return parts;
}

// decode_strict yields either an error text or the bytes, and only exactly KEY_LEN bytes become a
// key. On both the wrong-length path and the success path, the decoded bytes are wiped with
// OPENSSL_cleanse before the vector releases them.
VpnResult<wireguard::Key> parse_key(std::string_view text) {
    auto decoded = base64::decode_strict(text);
    if (auto* err = std::get_if<std::string>(&decoded)) return VpnError::invalid_config("Invalid key encoding: " + *err);
    auto& bytes = std::get<std::vector<std::uint8_t>>(decoded);
    const std::size_t n = bytes.size();
    if (n != wireguard::KEY_LEN) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
        return VpnError::invalid_config("Invalid key length: " + std::to_string(n) + " (expected 32)");
    }
    wireguard::Key key(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return key;
}

// The private, public and optional preshared keys are decoded in that order, and the first failure
// is returned as is. The public key's bytes are then copied into the engine's PublicKey array.
VpnResult<std::unique_ptr<wireguard::Tunnel>> create_tunnel(const config::WireGuardConfig& config) {
    auto private_key = parse_key(config.private_key);
    if (!private_key) return private_key.error();
    auto public_key = parse_key(config.public_key);
    if (!public_key) return public_key.error();
    std::optional<wireguard::Key> preshared;
    if (config.preshared_key) {
        auto psk = parse_key(*config.preshared_key);
        if (!psk) return psk.error();
        preshared = *psk;
    }
    wireguard::PublicKey peer;
    std::copy_n(public_key->data(), peer.size(), peer.begin());
    wireguard::WireGuardError error{};
    auto tunnel = wireguard::Tunnel::create(*private_key, peer, preshared, config.persistent_keepalive,
                                            ENGINE_SESSION_INDEX, &error);
    // Tunnel::create signals failure with a null result and fills `error` through the pointer;
    // that error becomes the message.
    if (!tunnel) return VpnError::tunnel("Failed to create tunnel: " + engine_error(error));
    return tunnel;
}

// The blocking resolve uses numeric_service, so the port is taken as a number and never looked up
// as a service name. Only the first result is kept, and its family decides which socket
// open_udp_socket should open.
VpnResult<udp::endpoint> resolve_endpoint(const asio::any_io_executor& executor, std::string_view endpoint) {
    const std::string text(endpoint);
    std::string error;
    const auto parts = split_host_port(endpoint, error);
    if (!parts) return VpnError::connection("Failed to resolve endpoint '" + text + "': " + error);
    udp::resolver resolver(executor);
    boost::system::error_code ec;
    const auto results = resolver.resolve(parts->host, parts->port, udp::resolver::numeric_service, ec);
    if (ec) return VpnError::connection("Failed to resolve endpoint '" + text + "': " + ec.message());
    if (results.empty()) return VpnError::connection("No addresses found for endpoint: " + text);
    return results.begin()->endpoint();
}

// Binding to port 0 lets the system choose the local port. bind runs only after a successful open,
// so one check reports whichever step failed.
VpnResult<udp::socket> open_udp_socket(const asio::any_io_executor& executor, udp protocol) {
    udp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(protocol, ec);
    const auto any = protocol == udp::v6() ? asio::ip::address(asio::ip::address_v6::any())
                                           : asio::ip::address(asio::ip::address_v4::any());
    if (!ec) socket.bind(udp::endpoint(any, 0), ec);
    if (ec) return VpnError::connection("Failed to create UDP socket: " + ec.message());
    return socket;
}

// With Asio's non-blocking flag set, synchronous calls on this socket such as send_to fail with
// would_block instead of waiting. A full send buffer then makes the device's send_to drop a
// datagram rather than stall.
VpnResult<void> set_non_blocking(udp::socket& socket) {
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return VpnError::connection("Failed to set non-blocking: " + ec.message());
    return {};
}

// Each attempt formats an initiation into a fresh zeroed buffer and sends it when the engine
// produces one, then races a receive against a timer. With five attempts of 5000 ms each, start-up
// waits about 25 s in all before giving up. The first answer that gives the engine a session ends
// the loop.
asio::awaitable<VpnResult<void>> do_handshake(wireguard::Tunnel& tunnel, udp::socket& socket,
                                              const udp::endpoint& endpoint,
                                              std::chrono::milliseconds attempt_timeout) {
    auto log = vespra::log::get(vespra::log::VPN_DEVICE);
    const auto executor = co_await asio::this_coro::executor;
    std::string last_error = "no handshake attempt completed";
    bool force_resend = false;

    for (int attempt = 1; attempt <= HANDSHAKE_ATTEMPTS; ++attempt) {
        std::vector<std::uint8_t> out(ENGINE_BUFFER_SIZE, 0);
        // force_resend asks the engine for a new initiation even while one is in flight. It is set
        // only after an answer that left no session, and is cleared at once so that it applies to
        // a single attempt.
        const auto init = tunnel.format_handshake_initiation(out, force_resend);
        force_resend = false;
        boost::system::error_code ec;
        switch (init.kind) {
            case wireguard::TunnResult::Kind::write_to_network:
                socket.send_to(asio::buffer(init.packet.data(), init.packet.size()), endpoint, 0, ec);
                if (ec) co_return VpnError::connection("Failed to send handshake: " + ec.message());
                break;
            case wireguard::TunnResult::Kind::err:
                // An engine error at initiation ends the whole handshake at once, with no further
                // attempts.
                co_return VpnError::tunnel("Handshake initiation failed: " + engine_error(init.error));
            default:
                break;  // one is in flight already: just wait for its answer
        }

        std::vector<std::uint8_t> in(RECEIVE_BUFFER_SIZE, 0);
        udp::endpoint sender;
        asio::steady_timer timer(executor, attempt_timeout);
        // The || operator completes with whichever operation finishes first and cancels the other.
        // Index 0 of the resulting variant holds the receive's (error, size) pair, and index 1
        // holds the timer's result.
        auto raced = co_await (socket.async_receive_from(asio::buffer(in), sender, asio::as_tuple(asio::use_awaitable)) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        std::size_t received = 0;
        if (raced.index() == 0) {
            std::tie(ec, received) = std::get<0>(raced);
        } else {
            // A timer win is mapped to timed_out, so it takes the same retry path as a failed
            // receive.
            ec = asio::error::timed_out;
        }
        if (ec) {
            last_error = "timeout: " + ec.message();
            // The last attempt's failure is not logged here; it goes into the final error instead.
            if (attempt < HANDSHAKE_ATTEMPTS)
                log->warn("[vpn-worker] Handshake attempt {}/{} timed out: {}, retrying", attempt, HANDSHAKE_ATTEMPTS,
                          ec.message());
            continue;
        }

        // The output buffer is reused for decapsulation, and zeroing it first leaves none of the
        // initiation's bytes in it.
        std::fill(out.begin(), out.end(), 0);
        const auto result = tunnel.decapsulate(std::span<const std::uint8_t>(in.data(), received), out);
        // A datagram the engine rejects uses up this attempt. The next attempt either sends a new
        // initiation or waits on the one already in flight.
        if (result.kind == wireguard::TunnResult::Kind::err) {
            last_error = "handshake response error: " + engine_error(result.error);
            log->warn("[vpn-worker] Handshake attempt {}/{} failed: {}", attempt, HANDSHAKE_ATTEMPTS, last_error);
            continue;
        }
        if (!tunnel.has_session()) {
            // A cookie reply (the peer is under load) or a stray packet: no
            // session yet. Send a fresh initiation, now carrying the cookie.
            last_error = "handshake response error: no session after the peer's answer";
            force_resend = true;
            continue;
        }
        // The engine may answer the peer's response with a datagram of its own. That datagram goes
        // to the configured endpoint before success is reported.
        if (result.kind == wireguard::TunnResult::Kind::write_to_network) {
            socket.send_to(asio::buffer(result.packet.data(), result.packet.size()), endpoint, 0, ec);
            if (ec) co_return VpnError::connection("Failed to send response: " + ec.message());
        }
        co_return VpnResult<void>{};
    }
    co_return VpnError::connection("Handshake failed after " + std::to_string(HANDSHAKE_ATTEMPTS) +
                                   " attempts: " + last_error);
}

}  // namespace vespra::vpn
