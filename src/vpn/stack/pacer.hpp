#pragma once
// The tunnel's pacer: bulk datagrams leave in small bursts a short time
// apart. A window's worth sent at once overflows the receive buffer of a
// peer (or a router queue) on the way, and every loss costs the sender a
// round trip.
//
// Once every sending connection's path model has an estimate, the rate is
// the sum of their pacing rates, MIN_RATE at least and with no ceiling:
// the models end their start-up where the path starts to drop what they
// send. Before that (the first round trips) the pacer finds a rate of its
// own: it starts at FIRST_RATE, is cut to 70% when the stack sees a loss
// (once per CUT_SPACING, so that one episode counts once) and grows back by
// RATE_GROWTH datagrams a second every second, up to FIRST_RATE.
//
// Sans-I/O: the owner tells it the time, the models' rate and the stack's
// count of losses, sends what `allowance` allows, reports that with `sent`,
// and while datagrams wait asks again after `wait_us`.

#include <cstddef>
#include <cstdint>

namespace vespra::vpn::stack {

class Pacer {
public:
    /// Bytes of data one full datagram carries (one segment): the models
    /// count data bytes.
    static constexpr double SEGMENT_BYTES = 1380;
    /// Datagrams a wake-up sends at a time. Measured against a peer whose
    /// socket buffer holds about 90 datagrams: 16 every 100 us lost
    /// hundreds per 16 MiB sent at 40 ms.
    static constexpr std::size_t BURST = 8;
    /// A late wake-up (a busy machine) may send what fell due meanwhile,
    /// up to this many at once.
    static constexpr std::size_t MAX_BURST = 32;
    /// Before an estimate: datagrams a second at first and at most (a
    /// burst every 200 us, about 58 MB/s of full datagrams).
    static constexpr double FIRST_RATE = 40'000;
    /// The least rate: a low estimate must not starve a path whose
    /// acknowledgements would raise it.
    static constexpr double MIN_RATE = 2'000;
    /// Before an estimate: the cut's spacing and the growth after it.
    static constexpr std::uint64_t CUT_SPACING_US = 100'000;
    static constexpr double RATE_GROWTH = 10'000;

    explicit Pacer(std::uint64_t now_us) : at_us_(now_us) {}

    /// Datagrams that may leave now. `bytes_per_s`: the sum of the sending
    /// connections' pacing rates, 0 while one of them has no estimate;
    /// `losses`: the stack's count of loss episodes so far.
    std::size_t allowance(std::uint64_t now_us, double bytes_per_s, std::uint64_t losses);
    /// `count` datagrams left after the last `allowance`.
    void sent(std::size_t count);
    /// Microseconds from the last `allowance` until a burst is due (0: now).
    std::uint64_t wait_us() const;
    /// Datagrams a second at the last `allowance`.
    double rate() const noexcept { return rate_; }

private:
    std::uint64_t at_us_;
    double rate_ = FIRST_RATE;
    double tokens_ = static_cast<double>(MAX_BURST);
    std::uint64_t losses_seen_ = 0;
    std::uint64_t last_cut_us_ = 0;
    bool cut_once_ = false;
};

}  // namespace vespra::vpn::stack
