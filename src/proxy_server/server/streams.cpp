// The stream wrappers of the local proxy: a TCP connection as an
// AsyncStream, and the counting wrapper every tunnel's upstream side goes
// through. (TLS to an upstream or an origin, and Shadowsocks, are streams
// of their connectors.)

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy_server/proxy_server.hpp"
#include "traffic_stats/live_tracker.hpp"

namespace vespra::proxy_server {
namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// Default for streams that write straight through: nothing is pending, so it succeeds at once.
asio::awaitable<error_code> AsyncStream::flush() { co_return error_code{}; }

asio::awaitable<IoResult> TcpStream::read_some(asio::mutable_buffer buffer) {
    auto [ec, n] = co_await socket_.async_read_some(buffer, use_tuple);
    co_return IoResult{ec, n};
}

asio::awaitable<IoResult> TcpStream::write_some(asio::const_buffer buffer) {
    auto [ec, n] = co_await socket_.async_write_some(buffer, use_tuple);
    co_return IoResult{ec, n};
}

error_code TcpStream::shutdown_write() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    // A socket that is no longer connected has nothing left to end, so this is not reported as an
    // error.
    if (ec == asio::error::not_connected) ec = {};
    return ec;
}

// The counters are held through shared pointers, so whoever reads them through bytes_read() or
// bytes_written() shares them; with no tracker, only these counters count.
CountingStream::CountingStream(std::unique_ptr<AsyncStream> inner)
    : inner_(std::move(inner)),
      bytes_read_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      bytes_written_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      tracker_(traffic_stats::get_traffic_tracker()) {}

void CountingStream::note_read(std::size_t k) noexcept {
    // Zero is skipped, so the tracker is never sent an empty update.
    if (k == 0) return;
    // Relaxed order is enough: the counters are totals and order no other data.
    bytes_read_->fetch_add(k, std::memory_order_relaxed);
    if (tracker_) tracker_->add_received(k);
}

void CountingStream::note_written(std::size_t k) noexcept {
    if (k == 0) return;
    bytes_written_->fetch_add(k, std::memory_order_relaxed);
    if (tracker_) tracker_->add_sent(k);
}

asio::awaitable<IoResult> CountingStream::read_some(asio::mutable_buffer buffer) {
    auto result = co_await inner_->read_some(buffer);
    // Only calls without an error are counted; bytes reported alongside an error are not added.
    if (!result.first) note_read(result.second);
    co_return result;
}

asio::awaitable<IoResult> CountingStream::write_some(asio::const_buffer buffer) {
    auto result = co_await inner_->write_some(buffer);
    if (!result.first) note_written(result.second);
    co_return result;
}

}  // namespace vespra::proxy_server
