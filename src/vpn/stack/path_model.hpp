#pragma once
// A sender's model of the path of one connection through the tunnel: the
// bottleneck's rate (the highest delivery rate of the last rounds) and the
// round trip without queueing (the lowest sample of the last 10 s). The
// window is twice the product of the two, and the pacing rate follows the
// bottleneck's rate: a loss episode takes only 2% off the rate. A
// tunnel peer that drops datagrams whenever its receive buffer overflows
// otherwise holds a loss-driven sender far below what the path carries.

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
    /// An acknowledgement of new data, and the sender's state with it.
    struct Ack {
        std::uint32_t bytes = 0;
        /// The stack is recovering from a retransmission timeout.
        bool after_timeout = false;
        /// The sender was held by the receiver's window or had nothing more
        /// to send: the rate of this round says nothing about the path's.
        bool limited = false;
        /// A fast retransmit's recovery is under way (its rounds, and the
        /// one that ends it, give no rate sample).
        bool in_recovery = false;
    };
    /// Returns the window to use, or nullopt to leave the stack's own (in
    /// start-up, and after a timeout until the stack recovered from it).
    std::optional<std::uint32_t> on_acked(std::uint64_t now_us, const Ack& ack);
    /// A loss the stack answered by cutting its window. Returns the window
    /// to keep instead, or nullopt to let the cut stand (no estimate yet).
    /// In start-up a loss leaves the estimate; the recovery that follows
    /// counts as a round without growth.
    std::optional<std::uint32_t> on_loss(std::uint64_t now_us);
    /// The retransmission timeout from the samples (RFC 6298, with a
    /// floor of 200 ms on four times the variation); 0 before the first.
    std::uint64_t retransmission_timeout_us() const noexcept;
    /// Bytes per second to pace at now (in start-up, well above the rate
    /// found so far); 0 when there is no estimate.
    double pacing_rate(std::uint64_t now_us) const;

    Mode mode() const noexcept { return mode_; }
    double bottleneck_rate() const noexcept { return btlbw_; }
    std::uint32_t min_rtt_us() const noexcept { return min_rtt_us_; }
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
    bool rounds_started_ = false;
    bool round_limited_ = false;    // some acknowledgement of this round was limited
    bool round_disturbed_ = false;  // ... came in or ended a recovery or a timeout's
    bool recovering_ = false;       // the last acknowledgement came in one
    double round_gain_ = 1;  // the pacing gain when this round began
    double sent_gain_ = 1;   // ... and when the round before began
    std::array<double, RATE_ROUNDS> rates_{};
    int next_rate_ = 0;
    double btlbw_ = 0;
    double full_rate_ = 0;
    int flat_rounds_ = 0;
    std::uint64_t probe_until_ = 0;
    std::uint64_t loss_cut_at_ = 0;
};

}  // namespace vespra::vpn::stack
