/*
 * Keeps a token bucket of datagrams: each allowance adds the elapsed time times the rate, capped
 * at MAX_BURST, sent takes away what left, and wait_us counts the time until BURST tokens are
 * back.
 */
#include "vpn/stack/pacer.hpp"

#include <algorithm>
#include <cmath>

namespace vespra::vpn::stack {

std::size_t Pacer::allowance(std::uint64_t now_us, double bytes_per_s, std::uint64_t losses) {
    // A clock that steps back (never expected) adds nothing.
    const double elapsed = now_us > at_us_ ? static_cast<double>(now_us - at_us_) / 1e6 : 0.0;
    at_us_ = std::max(at_us_, now_us);
    if (bytes_per_s > 0) {
        losses_seen_ = losses;
        rate_ = std::max(bytes_per_s / SEGMENT_BYTES, MIN_RATE);
    } else if (losses != losses_seen_) {
        losses_seen_ = losses;
        if (!cut_once_ || at_us_ - last_cut_us_ >= CUT_SPACING_US) {
            // Example: 40,000 a second falls to 28,000 at one cut and 19,600 at the next, and
            // never below MIN_RATE.
            rate_ = std::max(MIN_RATE, rate_ * 0.7);
            last_cut_us_ = at_us_;
            cut_once_ = true;
        }
    } else {
        rate_ = std::min(FIRST_RATE, rate_ + elapsed * RATE_GROWTH);
    }
    tokens_ = std::min(static_cast<double>(MAX_BURST), tokens_ + elapsed * rate_);
    return static_cast<std::size_t>(std::max(0.0, tokens_));
}

void Pacer::sent(std::size_t count) { tokens_ -= static_cast<double>(count); }

std::uint64_t Pacer::wait_us() const {
    const double missing = static_cast<double>(BURST) - tokens_;
    if (missing <= 0) return 0;
    // Tokens can go negative after sent, so missing may exceed BURST. Example: 8 missing at 40,000
    // a second waits 200 us.
    return static_cast<std::uint64_t>(std::ceil(missing / rate_ * 1e6));
}

}  // namespace vespra::vpn::stack
