#pragma once
// The congestion controller of one tunnel connection: the only code that
// sets the stack's window, slow-start threshold and retransmission timeout
// (the stack calls it at every event through its congestion-control hook).
// It follows the path model once the model has an estimate; before that,
// and for what the model leaves open, it runs a loss-based sender of its
// own: slow start by the bytes each acknowledgement covers, a cut to 0.7
// at a loss, growth by a sixteenth of the window a round after it.

#include <cstdint>

#include "vpn/stack/path_model.hpp"

namespace vespra::vpn::stack {

class Congestion {
public:
    /// What the controller sees of the connection at an event, and sets.
    struct Window {
        std::uint32_t mss = 0;
        std::uint32_t cwnd = 0;
        std::uint32_t ssthresh = 0;
        /// Acknowledged bytes counted towards the next growth step.
        std::uint32_t bytes_acked = 0;
        /// The receiver's window.
        std::uint32_t receive_window = 0;
        /// Bytes the peer reported held beyond the first hole.
        std::uint32_t held = 0;
        /// A fast retransmit's recovery is under way.
        bool in_recovery = false;
        /// The retransmissions of a timeout are under way.
        bool after_timeout = false;
        /// The peer reports what it holds (SACK).
        bool sack = false;
        /// Nothing waits to be sent.
        bool nothing_queued = false;
    };

    /// `max_window`: the send buffer.
    Congestion(std::uint32_t mss, std::uint32_t max_window) : path_(mss, max_window), max_window_(max_window) {}

    /// The connection is established.
    void on_start(std::uint64_t now_us, Window& w);
    /// New data acknowledged.
    void on_ack(std::uint64_t now_us, std::uint32_t bytes, Window& w);
    /// A duplicate acknowledgement past the third.
    void on_duplicate(std::uint64_t now_us, Window& w);
    /// A fast retransmit: a loss episode begins.
    void on_loss(std::uint64_t now_us, Window& w);
    /// A retransmission timeout. `retransmissions`: how many timeouts in a
    /// row came before this one.
    void on_timeout(std::uint64_t now_us, unsigned retransmissions, Window& w);
    /// New data is about to go with nothing in flight.
    void on_send_from_idle(std::uint64_t now_us, Window& w);
    /// A round-trip sample.
    void on_rtt(std::uint64_t now_us, std::uint32_t rtt_us) { path_.on_rtt_sample(now_us, rtt_us); }
    /// A segment of `bytes` data bytes sent again.
    void on_resent(std::uint32_t bytes) { path_.on_resent(bytes); }

    /// The retransmission timeout without back-off: from the samples, or
    /// 3 s before the first (RFC 6298).
    std::uint64_t timeout_us() const noexcept;
    /// ... after `retransmissions` timeouts in a row (doubled each, at
    /// most 2^7 times).
    std::uint64_t backed_off_timeout_us(unsigned retransmissions) const noexcept;

    const PathModel& path() const noexcept { return path_; }

private:
    static std::uint32_t initial_window(std::uint32_t mss);
    // The stack's own growth, where the model sets no window.
    void grow(std::uint32_t bytes, Window& w) const;
    // The bytes the peer has newly received with this acknowledgement:
    // those acknowledged plus those newly reported held beyond a hole.
    std::uint32_t newly_delivered(std::uint32_t acked, const Window& w);
    PathModel::Ack model_ack(std::uint32_t delivered, const Window& w) const;

    PathModel path_;
    std::uint32_t max_window_;
    bool fast_recovery_ = false;
    bool timeout_episode_ = false;
    std::uint64_t last_ack_at_ = 0;
    // Bytes acknowledged so far, and the most ever received by the peer
    // (acknowledged plus held): a timeout forgets what the peer held, and
    // those bytes are not counted again when acknowledged.
    std::uint64_t acked_total_ = 0;
    std::uint64_t delivered_ = 0;
};

}  // namespace vespra::vpn::stack
