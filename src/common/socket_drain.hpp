#pragma once
// Giving a peer time to take what was written to it before a reset.

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vespra::net {

/// How long a peer is given to take what was written to it before a reset.
inline constexpr std::chrono::milliseconds TAKE_BEFORE_RESET{2000};

/// Waits until the peer of `socket` has taken every byte written to it, at
/// most `limit`, and no longer once `stop()` is true or the peer can take
/// nothing more (it reset the connection, or it is gone). A reset sent after
/// it then drops nothing the peer could still have read (a reset throws
/// away what the socket still holds).
template <class Stop>
boost::asio::awaitable<void> wait_until_taken(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds limit,
                                              Stop stop) {
    if (!socket.is_open()) co_return;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!stop() && std::chrono::steady_clock::now() < until) {
        // A connection the peer has reset keeps its count of unacknowledged
        // bytes: a closed one is not waited for.
        tcp_info info{};
        socklen_t size = sizeof info;
        if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) co_return;
        if (info.tcpi_state == TCP_CLOSE) co_return;
        int queued = 0;
        if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0 || queued <= 0) co_return;
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
}

/// Resets the connection of `socket` once its peer has taken what was
/// written to it (at most TAKE_BEFORE_RESET), and closes the socket: the
/// peer learns that its stream broke, not that it ended.
inline boost::asio::awaitable<void> reset_once_taken(boost::asio::ip::tcp::socket& socket) {
    co_await wait_until_taken(socket, TAKE_BEFORE_RESET, [] { return false; });
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::socket::linger(true, 0), ignored);
    // Closed here: the socket's destructor would turn the linger off.
    socket.close(ignored);
}

}  // namespace vespra::net
