/*
 * Opens a stream to a target through a Shadowsocks server and presents it as an AsyncStream.
 * open_shadowsocks checks the method and password taken from the upstream URL, builds the address
 * header, derives the master key and a random salt, connects over TCP, and hands an encoder and a
 * decoder to a ShadowsocksStream, whose first data out is the sealed header. After that, read_some
 * decrypts socket bytes into a plaintext buffer that it hands out piece by piece, and write_some
 * seals the caller's bytes into chunks that are written whole.
 */
#include "proxy_server/server/shadowsocks.hpp"

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "proxy_server/server/connectors.hpp"
#include "proxy_server/wire.hpp"
#include "common/utf8.hpp"

namespace vespra::proxy_server {
namespace {

namespace ss = vespra::shadowsocks;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

class ShadowsocksStream final : public AsyncStream {
public:
    ShadowsocksStream(tcp::socket socket, ss::Encoder encoder, ss::Decoder decoder)
        : socket_(std::move(socket)), encoder_(std::move(encoder)), decoder_(std::move(decoder)) {}

    asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
        // New socket bytes are read only once every decoded byte has been handed out; a read whose
        // bytes decode to no plaintext loops and reads again.
        while (plain_pos_ == plain_.size()) {
            plain_.clear();
            plain_pos_ = 0;
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(raw_), nothrow);
            // An end of stream while the decoder is not at a boundary is reported as
            // connection_aborted, so a stream cut mid-chunk is not taken for a clean end.
            if (ec == asio::error::eof && !decoder_.at_boundary())
                co_return IoResult{asio::error::make_error_code(asio::error::connection_aborted), 0};
            if (ec) co_return IoResult{ec, 0};
            if (decoder_.decode(std::string_view(raw_.data(), n), plain_) != ss::Decoder::Status::ok)
                co_return IoResult{asio::error::make_error_code(asio::error::connection_aborted), 0};
        }
        // Example: with a 10-byte buffer and 25 bytes pending, the calls return 10, 10 and then 5,
        // and the next call refills.
        std::size_t k = std::min(buffer.size(), plain_.size() - plain_pos_);
        std::memcpy(buffer.data(), plain_.data() + plain_pos_, k);
        plain_pos_ += k;
        co_return IoResult{error_code{}, k};
    }

    asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override {
        // One call seals at most a few chunks and writes them whole, so a
        // partial socket write never splits a chunk between calls.
        std::size_t take = std::min(buffer.size(), ss::MAX_PAYLOAD * 4);
        sealed_.clear();
        encoder_.encode(std::string_view(static_cast<const char*>(buffer.data()), take), sealed_);
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(sealed_), nothrow);
        if (ec) co_return IoResult{ec, 0};
        // The count is the plaintext taken, not the sealed bytes written: given 5 × MAX_PAYLOAD
        // bytes, it reports 4 × MAX_PAYLOAD, and the caller passes the rest in the next call.
        co_return IoResult{error_code{}, take};
    }

    error_code shutdown_write() override {
        error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        // A socket that is no longer connected has nothing left to end, so this counts as success.
        if (ec == asio::error::not_connected) ec = {};
        return ec;
    }

    tcp::socket* lowest_socket() noexcept override { return &socket_; }

    void close() noexcept override {
        error_code ignored;
        socket_.close(ignored);
    }

    /// Sends the address header as the first data of the stream.
    asio::awaitable<error_code> send_header(const std::string& header) {
        // Uses the same encoder as write_some, so the header has to be sent before any data for it
        // to come first; open_shadowsocks does this right after construction.
        sealed_.clear();
        encoder_.encode(header, sealed_);
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(sealed_), nothrow);
        co_return ec;
    }

private:
    tcp::socket socket_;
    ss::Encoder encoder_;
    ss::Decoder decoder_;
    // Sealed bytes from one socket read; plain_pos_ stays within plain_.size().
    std::array<char, 32 * 1024> raw_{};
    std::string plain_;
    std::size_t plain_pos_ = 0;
    std::string sealed_;
};

}  // namespace

asio::awaitable<Result<std::unique_ptr<AsyncStream>, Failure>> open_shadowsocks(const UpstreamUrl& url,
                                                                                std::string target_host,
                                                                                std::uint16_t target_port,
                                                                                bool require_credentials) {
    using Kind = Failure::Kind;
    using Opened = Result<std::unique_ptr<AsyncStream>, Failure>;
    auto failed = [](Kind kind, std::string text) { return Opened(Failure{kind, std::move(text)}); };
    const std::string server_host = url.connect_host();
    // Port 8388 is used when the URL gives none.
    const std::uint16_t server_port = url.port_or(8388);
    // A method or password that is not valid UTF-8 counts as empty and then fails the checks
    // below.
    std::string method = utf8::valid(url.username) ? url.username : std::string();
    std::string password = url.password && utf8::valid(*url.password) ? *url.password : std::string();

    if (require_credentials && (method.empty() || password.empty()))
        co_return failed(Kind::ss_credentials, {});
    auto cipher = ss::lookup_cipher(text::lower_ascii(method));
    if (!cipher) co_return failed(Kind::ss_cipher, method);
    // Only the none cipher may go without a password.
    if (*cipher != ss::Cipher::none && password.empty())
        co_return failed(Kind::ss_settings, "a password is required for " + text::lower_ascii(method));
    auto header = ss::address_header(target_host, target_port);
    if (!header) co_return failed(Kind::ss_connect, header.error().message);

    const std::size_t key_len = ss::key_size(*cipher);
    // A key length of zero (the none cipher) skips key derivation and leaves the salt empty.
    std::vector<std::uint8_t> master = key_len ? ss::derive_master_key(password, key_len) : std::vector<std::uint8_t>{};
    std::string salt(key_len, '\0');
    // RAND_bytes returns 1 on success; any other value fails the open before any connection is
    // made.
    if (key_len && RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(key_len)) != 1)
        co_return failed(Kind::ss_settings, "no random bytes for the salt");

    auto socket = co_await connect_tcp(server_host, server_port);
    if (!socket) co_return failed(Kind::ss_connect, socket.error().detail);
    auto stream = std::make_unique<ShadowsocksStream>(std::move(*socket), ss::Encoder(*cipher, master, std::move(salt)),
                                                      ss::Decoder(*cipher, master));
    // If the header write fails, the stream and its socket are dropped and the open fails.
    if (auto ec = co_await stream->send_header(*header)) co_return failed(Kind::ss_connect, ec.message());
    co_return Opened(std::unique_ptr<AsyncStream>(std::move(stream)));
}

}  // namespace vespra::proxy_server
