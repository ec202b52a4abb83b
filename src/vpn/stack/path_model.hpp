#pragma once
// A sender's model of the path of one connection through the tunnel: the
// bottleneck's rate (the highest delivery rate of the last rounds) and the
// round trip without queueing (the lowest sample of the last 10 s). The
// window is twice the product of the two, and the pacing rate follows the
// bottleneck's rate. A loss cuts nothing unless it comes with a queue (a
// round trip grown above the lowest): random loss (a Wi-Fi or mobile
// link, a tunnel peer whose receive buffer overflows now and then) would
// otherwise hold a loss-driven sender far below what the path carries. A
// loss with a queue takes 2% off the rate, once a round.

#include <array>
#include <cstdint>
#include <optional>

namespace vespra::vpn::stack {

class PathModel {
public:
    enum class Mode {
        startup,    ///< the stack's own slow start; no estimate yet
        steady,     ///< window and pacing from the model
        probe_rtt,  ///< a short drain to measure the round trip afresh
    };

    /// `mss`: the connection's segment size; `max_window`: the send buffer.
    PathModel(std::uint32_t mss, std::uint32_t max_window) : mss_(mss), max_window_(max_window) {}

    /// A round-trip sample, in microseconds.
    void on_rtt_sample(std::uint64_t now_us, std::uint32_t rtt_us);
    /// Data bytes sent again (a loss repaired). A start-up round that had
    /// to send again more than a share of what it delivered ends start-up:
    /// the rate was found, and the overshoot overflows a buffer on the way
    /// whose queue is too short to show in the round trip (a peer's socket
    /// buffer). Random loss of a few percent stays below the share.
    void on_resent(std::uint32_t bytes) { round_resent_ += bytes; }
    /// An acknowledgement of new data, and the sender's state with it.
    struct Ack {
        /// Bytes newly delivered: acknowledged, or reported held beyond a
        /// hole (SACK), each counted once.
        std::uint32_t bytes = 0;
        /// The stack is recovering from a retransmission timeout.
        bool after_timeout = false;
        /// The sender was held by the receiver's window or had nothing more
        /// to send: the rate of this round says nothing about the path's.
        bool limited = false;
        /// A fast retransmit's recovery is under way. Its rounds give rate
        /// samples: the acknowledgements stall at a hole and then catch up,
        /// and out of start-up no round counts for more than its pacing
        /// gain allows.
        bool in_recovery = false;
    };
    /// Returns the window to use, or nullopt to leave the stack's own (in
    /// start-up, and after a timeout until the stack recovered from it).
    std::optional<std::uint32_t> on_acked(std::uint64_t now_us, const Ack& ack);
    /// What a loss leaves the stack: its window and slow-start threshold.
    struct Hold {
        std::uint32_t window = 0;
        std::uint32_t threshold = 0;
    };
    /// A loss the stack answered by cutting its window (a fast retransmit,
    /// or a timeout's first); `window_before` is its window before the cut.
    /// Returns what to hold instead, or nullopt to let the cut stand (no
    /// round trip known yet, or a queue and no estimate). Without a queue
    /// nothing is cut: in start-up the window before the loss is kept and
    /// slow start goes on after the recovery (see slow_start_open); out of
    /// it the model's window. With a queue, start-up counts a round without
    /// growth and the stack's cut stands down to the model's window; out of
    /// it the estimate loses 2%, once a round.
    std::optional<Hold> on_loss(std::uint64_t now_us, std::uint32_t window_before);
    /// True in start-up until a loss came with a queue: the stack's slow
    /// start may go on once a recovery is over.
    bool slow_start_open() const noexcept { return mode_ == Mode::startup && !startup_queue_seen_; }
    /// True when the last round-trip sample shows a queue on the path.
    bool queue_seen() const noexcept;
    /// The retransmission timeout from the samples (RFC 6298, with a
    /// floor of 200 ms on four times the variation); 0 before the first.
    std::uint64_t retransmission_timeout_us() const noexcept;
    /// Bytes per second to pace at now (in start-up, well above the rate
    /// found so far); 0 when there is no estimate.
    double pacing_rate(std::uint64_t now_us) const;

    Mode mode() const noexcept { return mode_; }
    double bottleneck_rate() const noexcept { return btlbw_; }
    std::uint32_t min_rtt_us() const noexcept { return min_rtt_us_; }
    /// The smoothed round trip (RFC 6298), in microseconds; 0 before a sample.
    std::uint32_t smoothed_rtt_us() const noexcept { return static_cast<std::uint32_t>(srtt_us_); }
    /// Twice the bandwidth-delay product, within [4 segments, max_window].
    std::uint32_t window() const;

private:
    static constexpr int RATE_ROUNDS = 10;

    double pacing_gain(std::uint64_t now_us) const;
    // A start-up round without growth; the third in a row ends start-up.
    void count_flat_round();

    std::uint32_t mss_;
    std::uint32_t max_window_;
    Mode mode_ = Mode::startup;
    std::uint32_t min_rtt_us_ = 0;
    double srtt_us_ = 0;
    double rttvar_us_ = 0;
    std::uint64_t min_rtt_at_ = 0;
    std::uint64_t delivered_ = 0;
    std::uint64_t round_start_ = 0;
    std::uint64_t round_delivered_ = 0;
    std::uint64_t round_resent_ = 0;
    bool rounds_started_ = false;
    bool round_limited_ = false;    // some acknowledgement of this round was limited
    bool round_disturbed_ = false;  // ... came in or ended a timeout's recovery
    bool timed_out_ = false;        // the last acknowledgement came after a timeout
    bool recovering_ = false;       // ... in a fast retransmit's recovery
    bool round_recovering_ = false; // some acknowledgement of this round came in or ended one
    bool startup_queue_seen_ = false;
    std::uint32_t last_rtt_us_ = 0;
    std::uint32_t samples_ = 0;
    double round_gain_ = 1;  // the pacing gain when this round began
    double sent_gain_ = 1;   // ... and when the round before began
    std::array<double, RATE_ROUNDS> rates_{};
    int next_rate_ = 0;
    double btlbw_ = 0;
    double full_rate_ = 0;
    double clean_rate_ = 0;  // the best start-up round without a recovery
    int flat_rounds_ = 0;
    std::uint64_t probe_until_ = 0;
    std::uint64_t loss_cut_at_ = 0;
};

}  // namespace vespra::vpn::stack
