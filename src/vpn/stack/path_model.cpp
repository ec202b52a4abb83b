#include "vpn/stack/path_model.hpp"

#include <algorithm>
#include <cmath>

namespace vespra::vpn::stack {
namespace {

constexpr std::uint64_t MIN_RTT_LIFETIME_US = 10'000'000;
constexpr std::uint64_t PROBE_RTT_US = 200'000;
// Rounds last a round trip, and never less than this (clock resolution, and
// enough acknowledgements for a rate on a path of a millisecond).
constexpr std::uint64_t MIN_ROUND_US = 1'000;
// Before a round trip is known.
constexpr std::uint64_t FIRST_ROUND_US = 10'000;
constexpr double WINDOW_GAIN = 2.0;
// The window of a short path is sized for this round trip at least: the
// loop's batches and the peer's delayed acknowledgements hold data for a
// few milliseconds whatever the path (at a millisecond, twice the product
// held an upload to 60% of the kernel path).
constexpr std::uint64_t MIN_WINDOW_RTT_US = 10'000;
// One round above the rate to find more, one below to drain the queue that
// made, six at the rate.
constexpr std::array<double, 8> PACING_GAINS = {1.25, 0.75, 1, 1, 1, 1, 1, 1};

// The least time a retransmission timeout allows for the round trip to
// vary (as the kernel's minimum timeout does): the stack's own estimate
// counts in 100 ms ticks and, on a round trip of 40 ms, waited 400-500 ms.
constexpr std::uint64_t RTO_VARIATION_FLOOR_US = 200'000;
// What a loss episode with a queue leaves of the rate estimate.
constexpr double LOSS_CUT = 0.98;
// A round trip this far above the lowest (as much again, and at least
// 2 ms for a short path's jitter) shows a queue on the path. Less would
// not do: a sample is timed from when the stack sent the segment, so it
// includes the wait in the device's paced queue, up to a round trip's
// worth of data with a window of twice the product.
constexpr double QUEUE_RTT_SHARE = 1.0;
constexpr std::uint32_t QUEUE_MIN_US = 2'000;
// What a loss with a queue in start-up leaves of the window (the stack's
// own cut), down to the model's window.
constexpr double STARTUP_LOSS_CUT = 0.7;

// Start-up ends when three rounds in a row found less than 25% more, or
// when a round sent again more than this share of what it delivered (and
// a few segments at least).
constexpr double STARTUP_GROWTH = 1.25;
constexpr int STARTUP_FLAT_ROUNDS = 3;
constexpr double STARTUP_LOSS_SHARE = 0.05;
constexpr std::uint32_t STARTUP_LOSS_SEGMENTS = 8;
// The pacer runs this much above the model's rate: what the stack counts as
// in flight includes what waits in the device's queue, and a pacer at the
// bare rate would hold half the window there, so that the window, not the
// path, set the speed and the rate could not be seen to grow.
constexpr double PACING_HEADROOM = 1.2;
// Start-up paces at this multiple of the rate found so far: enough for the
// rate to double every round (2 / ln 2).
constexpr double STARTUP_PACING_GAIN = 2.89;

}  // namespace

void PathModel::on_rtt_sample(std::uint64_t now_us, std::uint32_t rtt_us) {
    rtt_us = std::max<std::uint32_t>(rtt_us, 1);
    last_rtt_us_ = rtt_us;
    ++samples_;
    const double r = rtt_us;
    // The first sample may carry a connect's wait in the loop (hundreds of
    // milliseconds seen): a second one under half of it starts the
    // smoothed value again. Samples are rare on a path with random loss
    // (none are taken in a recovery), and a smoothed value held up by the
    // first one made every timeout wait half a second.
    if (srtt_us_ == 0 || (samples_ == 2 && r < srtt_us_ / 2)) {
        srtt_us_ = r;
        rttvar_us_ = r / 2;
    } else {
        rttvar_us_ = 0.75 * rttvar_us_ + 0.25 * std::abs(srtt_us_ - r);
        srtt_us_ = 0.875 * srtt_us_ + 0.125 * r;
    }
    // An old lowest value is replaced only by the probe (in on_acked): a
    // sample taken with our own queue in the path would raise it, and the
    // window with it.
    if (min_rtt_us_ == 0 || rtt_us <= min_rtt_us_) {
        min_rtt_us_ = rtt_us;
        min_rtt_at_ = now_us;
    }
}

std::uint64_t PathModel::retransmission_timeout_us() const noexcept {
    if (srtt_us_ == 0) return 0;
    return static_cast<std::uint64_t>(srtt_us_ + std::max(4 * rttvar_us_, static_cast<double>(RTO_VARIATION_FLOOR_US)));
}

std::uint32_t PathModel::window() const {
    const double rtt = static_cast<double>(std::max<std::uint64_t>(min_rtt_us_, MIN_WINDOW_RTT_US));
    const double w = WINDOW_GAIN * btlbw_ * rtt / 1e6;
    const double floor = 4.0 * mss_;
    return static_cast<std::uint32_t>(std::clamp(w, floor, std::max(floor, static_cast<double>(max_window_))));
}

bool PathModel::queue_seen() const noexcept {
    if (min_rtt_us_ == 0 || last_rtt_us_ == 0) return false;
    const auto margin = std::max(QUEUE_MIN_US, static_cast<std::uint32_t>(min_rtt_us_ * QUEUE_RTT_SHARE));
    return last_rtt_us_ > min_rtt_us_ + margin;
}

void PathModel::count_flat_round() {
    if (++flat_rounds_ >= STARTUP_FLAT_ROUNDS) mode_ = Mode::steady;
}

std::optional<std::uint32_t> PathModel::on_acked(std::uint64_t now_us, const Ack& ack) {
    if (!rounds_started_) {
        rounds_started_ = true;
        round_start_ = now_us;
        round_delivered_ = delivered_;
    }
    delivered_ += ack.bytes;
    round_limited_ = round_limited_ || ack.limited;
    // After a timeout the stack resends from the first hole and the peer
    // acknowledges what it held all along: the rounds of its recovery, and
    // the one that ends it, say nothing of what the path carries. A fast
    // retransmit's rounds do give samples (see Ack::in_recovery): on a
    // path with random loss nearly every round has one.
    const bool timeout_ended = timed_out_ && !ack.after_timeout;
    timed_out_ = ack.after_timeout;
    round_disturbed_ = round_disturbed_ || timed_out_ || timeout_ended;
    const bool recovery_ended = recovering_ && !ack.in_recovery;
    recovering_ = ack.in_recovery;
    round_recovering_ = round_recovering_ || recovering_ || recovery_ended;
    const std::uint64_t round_us = std::max(min_rtt_us_ ? std::uint64_t{min_rtt_us_} : FIRST_ROUND_US, MIN_ROUND_US);
    if (now_us - round_start_ >= round_us) {
        const std::uint64_t round_bytes = delivered_ - round_delivered_;
        const bool lossy_round = round_resent_ >= STARTUP_LOSS_SEGMENTS * std::uint64_t{mss_} &&
                                 static_cast<double>(round_resent_) > STARTUP_LOSS_SHARE * static_cast<double>(round_bytes);
        round_resent_ = 0;
        double rate = static_cast<double>(round_bytes) * 1e6 / static_cast<double>(now_us - round_start_);
        // Out of start-up a round's rate counts for no more than the pacing
        // gain its data was sent at (the round before) allows: only the
        // probing round can raise the estimate. Without this, the
        // cumulative acknowledgement that ends each recovery (bytes that
        // arrived over several rounds) raised it by a quarter every time,
        // and the window ran away to the send buffer.
        if (mode_ != Mode::startup && btlbw_ > 0) rate = std::min(rate, btlbw_ * std::max(1.0, sent_gain_));
        // In start-up a round in or ending a recovery counts for no more
        // than twice the best round without one (slow start's doubling),
        // and for nothing before there is one: on a short path one
        // cumulative acknowledgement in a round of a millisecond made a
        // rate of a gigabyte a second.
        const bool recovery_round = round_recovering_;
        round_recovering_ = false;
        if (mode_ == Mode::startup) {
            if (recovery_round) rate = std::min(rate, 2 * clean_rate_);
            else if (!round_limited_ && !round_disturbed_) clean_rate_ = std::max(clean_rate_, rate);
        }
        sent_gain_ = round_gain_;
        round_gain_ = pacing_gain(now_us);
        // A limited round is kept only where it shows more than the
        // estimate: a receiver that opens its window slowly, or a client
        // that pauses, would otherwise lower it (and in start-up, end the
        // search early at the receiver's first window).
        const bool limited_round = round_limited_;
        const bool disturbed_round = round_disturbed_;
        round_limited_ = false;
        round_disturbed_ = false;
        if (disturbed_round) {
            // no sample
        } else if (!limited_round || rate >= btlbw_) {
            rates_[static_cast<std::size_t>(next_rate_)] = rate;
            next_rate_ = (next_rate_ + 1) % RATE_ROUNDS;
            btlbw_ = *std::max_element(rates_.begin(), rates_.end());
        }
        round_start_ = now_us;
        round_delivered_ = delivered_;
        if (mode_ == Mode::startup && lossy_round && btlbw_ > 0 && !disturbed_round) {
            mode_ = Mode::steady;
            startup_queue_seen_ = true;
        } else if (mode_ == Mode::startup && !limited_round && !disturbed_round) {
            if (btlbw_ >= full_rate_ * STARTUP_GROWTH) {
                full_rate_ = btlbw_;
                flat_rounds_ = 0;
            } else {
                count_flat_round();
            }
        }
    }
    // The lowest round trip is old: drain to a few segments for a moment
    // so that a sample sees the path without our own queue.
    if (mode_ == Mode::steady && min_rtt_us_ != 0 && now_us - min_rtt_at_ > MIN_RTT_LIFETIME_US) {
        mode_ = Mode::probe_rtt;
        probe_until_ = now_us + std::max(PROBE_RTT_US, std::uint64_t{min_rtt_us_});
        min_rtt_us_ = 0;  // the next sample sets it
    }
    if (mode_ == Mode::probe_rtt) {
        if (now_us < probe_until_ || min_rtt_us_ == 0) return 4 * mss_;
        mode_ = Mode::steady;
    }
    if (mode_ == Mode::startup || ack.after_timeout || btlbw_ <= 0 || min_rtt_us_ == 0) return std::nullopt;
    return window();
}

std::optional<PathModel::Hold> PathModel::on_loss(std::uint64_t now_us, std::uint32_t window_before) {
    if (min_rtt_us_ == 0) return std::nullopt;
    if (mode_ == Mode::probe_rtt) return Hold{4 * mss_, 4 * mss_};
    const bool queue = queue_seen();
    const bool once_a_round = now_us - loss_cut_at_ >= std::max<std::uint64_t>(min_rtt_us_, MIN_ROUND_US);
    if (mode_ == Mode::startup) {
        if (!queue) {
            // A loss on a path not yet full: the search for the rate goes on.
            const std::uint32_t w = std::max(window_before, 4 * mss_);
            return Hold{w, w};
        }
        startup_queue_seen_ = true;
        if (once_a_round) {
            loss_cut_at_ = now_us;
            count_flat_round();
        }
        if (btlbw_ <= 0) return std::nullopt;
        const auto w = std::max(window(), static_cast<std::uint32_t>(window_before * STARTUP_LOSS_CUT));
        return Hold{w, w};
    }
    // Out of start-up a loss with a queue takes a little off the estimate,
    // once a round: a round whose acknowledgements came bunched gives a
    // rate above the path's, and pacing at it fills a queue in every round
    // after. Losses with a queue in round after round bring the estimate
    // down to what gets through; a lone one costs little and the probing
    // rounds win it back.
    if (queue && once_a_round) {
        loss_cut_at_ = now_us;
        for (auto& r : rates_) r *= LOSS_CUT;
        btlbw_ *= LOSS_CUT;
    }
    const auto w = window();
    return Hold{w, w};
}

double PathModel::pacing_gain(std::uint64_t now_us) const {
    if (min_rtt_us_ == 0) return 1;
    return PACING_GAINS[static_cast<std::size_t>((now_us / min_rtt_us_) % PACING_GAINS.size())];
}

double PathModel::pacing_rate(std::uint64_t now_us) const {
    if (btlbw_ <= 0 || min_rtt_us_ == 0) return 0;
    if (mode_ == Mode::startup) return btlbw_ * STARTUP_PACING_GAIN;
    return btlbw_ * pacing_gain(now_us) * PACING_HEADROOM;
}

}  // namespace vespra::vpn::stack
