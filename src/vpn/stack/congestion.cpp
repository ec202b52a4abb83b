#include "vpn/stack/congestion.hpp"

#include <algorithm>

namespace vespra::vpn::stack {
namespace {

// Before the first round-trip sample, a connection attempt's too (RFC 6298,
// section 2.1): a lost SYN costs a second, not three.
constexpr std::uint64_t FIRST_TIMEOUT_US = 1'000'000;
// Timeouts in a row double the wait, at most this many times.
constexpr unsigned MAX_BACKOFF_SHIFT = 7;
// The stack's own cut at a loss: 0.7 of the window, not half. With growth
// by a sixteenth of the window a round, a window of megabytes comes back
// within a few dozen round trips.
constexpr std::uint32_t LOSS_CUT_TENTHS = 7;
constexpr std::uint32_t GROWTH_SHARE = 16;
constexpr std::uint32_t WINDOW_CAP = 0x7FFFFFFF;

std::uint32_t add(std::uint32_t a, std::uint64_t b) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(a + b, WINDOW_CAP));
}

}  // namespace

std::uint32_t Congestion::initial_window(std::uint32_t mss) {
    // Ten segments (RFC 6928), as the peers' own stacks start: three cost a
    // short exchange two round trips more, and the pacer spreads the ten.
    return std::min(10 * mss, std::max(2 * mss, 14600u));
}

std::uint64_t Congestion::timeout_us() const noexcept {
    const auto t = path_.retransmission_timeout_us();
    return t ? t : FIRST_TIMEOUT_US;
}

std::uint64_t Congestion::backed_off_timeout_us(unsigned retransmissions) const noexcept {
    return timeout_us() << std::min(retransmissions + 1, MAX_BACKOFF_SHIFT);
}

void Congestion::on_start(std::uint64_t now_us, Window& w) {
    w.cwnd = initial_window(w.mss);
    w.ssthresh = max_window_;
    w.bytes_acked = 0;
    last_ack_at_ = now_us;
}

void Congestion::grow(std::uint32_t bytes, Window& w) const {
    if (w.cwnd < w.ssthresh) {
        // Slow start by what the acknowledgement covers (one segment at
        // most while a timeout's retransmissions are under way): a peer
        // whose segments are merged on the way (a tunnel's receive offload)
        // acknowledges a dozen at once, and two segments per
        // acknowledgement held slow start to a few segments a round.
        w.cwnd = add(w.cwnd, w.after_timeout ? std::min(bytes, w.mss) : bytes);
        return;
    }
    // Congestion avoidance: one step a window's worth of acknowledged
    // bytes, of a sixteenth of the window (one segment at least).
    w.bytes_acked = add(w.bytes_acked, bytes);
    if (w.bytes_acked >= w.cwnd) {
        w.bytes_acked -= w.cwnd;
        w.cwnd = add(w.cwnd, std::max(w.mss, w.cwnd / GROWTH_SHARE));
    }
}

std::uint32_t Congestion::newly_delivered(std::uint32_t acked, const Window& w) {
    acked_total_ += acked;
    const std::uint64_t mark = acked_total_ + w.held;
    if (mark <= delivered_) return 0;
    const auto d = mark - delivered_;
    delivered_ = mark;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(d, WINDOW_CAP));
}

PathModel::Ack Congestion::model_ack(std::uint32_t delivered, const Window& w) const {
    return {
        .bytes = delivered,
        .after_timeout = w.after_timeout,
        // Held by the receiver's window (it leaves less than twice ours:
        // no room for the window to double in a round), or nothing waits
        // to be sent.
        .limited = w.receive_window < 2 * static_cast<std::uint64_t>(w.cwnd) || w.nothing_queued,
        // With SACK the delivery counts held bytes as they arrive, and a
        // round in a recovery is as good a sample as any; without, the
        // acknowledgements stall at the hole and then catch up.
        .in_recovery = w.in_recovery && !w.sack,
    };
}

void Congestion::on_ack(std::uint64_t now_us, std::uint32_t bytes, Window& w) {
    last_ack_at_ = now_us;
    const bool recovery_ended = fast_recovery_ && !w.in_recovery;
    fast_recovery_ = w.in_recovery;
    if (!w.after_timeout) timeout_episode_ = false;
    if (const auto window = path_.on_acked(now_us, model_ack(newly_delivered(bytes, w), w))) {
        // In recovery the bytes the peer holds past the hole have left the
        // network: the window counts on top of them (RFC 6675's pipe).
        w.ssthresh = *window;
        w.cwnd = add(*window, w.in_recovery ? w.held : 0);
        w.bytes_acked = 0;
    } else if (w.in_recovery) {
        // A partial acknowledgement. With SACK the duplicates sent holes
        // in place of new data, and the window stays what it was beside
        // the held bytes; without, the inflation is taken back and one
        // segment added (RFC 6582).
        if (w.sack) {
            w.cwnd = add(w.ssthresh, w.held);
        } else {
            w.cwnd = add(w.cwnd > bytes ? w.cwnd - bytes : 0, w.mss);
        }
    } else {
        if (recovery_ended) {
            w.cwnd = w.ssthresh;
            w.bytes_acked = 0;
        }
        // A recovery from a loss without a queue is over: slow start goes on.
        if (path_.slow_start_open() && !w.after_timeout) w.ssthresh = max_window_;
        grow(bytes, w);
    }
}

void Congestion::on_duplicate(std::uint64_t now_us, Window& w) {
    // The bytes it reports held count towards the model's delivery rate.
    if (const auto delivered = newly_delivered(0, w)) {
        const auto window = path_.on_acked(now_us, model_ack(delivered, w));
        if (window && w.in_recovery && w.sack) {
            w.ssthresh = *window;
            w.cwnd = add(*window, w.held);
            w.bytes_acked = 0;
            return;
        }
    }
    if (!w.in_recovery) return;
    // Each duplicate tells of a segment that left the network.
    w.cwnd = w.sack ? add(w.ssthresh, w.held) : add(w.cwnd, w.mss);
}

void Congestion::on_loss(std::uint64_t now_us, Window& w) {
    fast_recovery_ = true;
    std::uint32_t base;
    if (const auto hold = path_.on_loss(now_us, w.cwnd)) {
        w.ssthresh = hold->threshold;
        base = hold->window;
    } else {
        w.ssthresh = std::max(std::min(w.cwnd, w.receive_window) / 10 * LOSS_CUT_TENTHS, 2 * w.mss);
        base = w.ssthresh;
    }
    w.cwnd = w.sack ? add(base, w.held) : add(base, 3 * w.mss);
    w.bytes_acked = 0;
}

void Congestion::on_timeout(std::uint64_t now_us, unsigned retransmissions, Window& w) {
    // A timeout during a fast recovery, or one after another, keeps the
    // threshold taken when the loss was first seen (RFC 5681, section
    // 3.1): the window then is already cut and says nothing of the path.
    if (!fast_recovery_ && !timeout_episode_ && retransmissions == 0) {
        const std::uint32_t before = std::min(w.cwnd, w.receive_window);
        w.ssthresh = std::max(before / 2, 2 * w.mss);
        if (const auto hold = path_.on_loss(now_us, w.cwnd)) w.ssthresh = hold->threshold;
    }
    fast_recovery_ = false;
    timeout_episode_ = true;
    w.cwnd = w.mss;
    w.bytes_acked = 0;
}

void Congestion::on_send_from_idle(std::uint64_t now_us, Window& w) {
    // After a time without acknowledgements, a sender without an estimate
    // of the path starts again from the initial window (RFC 5681, section
    // 4.1); one with an estimate keeps its window and is paced.
    if (path_.mode() != PathModel::Mode::startup) return;
    if (now_us - last_ack_at_ <= timeout_us()) return;
    w.cwnd = std::min(w.cwnd, initial_window(w.mss));
    last_ack_at_ = now_us;
}

}  // namespace vespra::vpn::stack
