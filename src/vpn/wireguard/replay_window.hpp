#pragma once
// Sliding-window replay protection for transport counters: a counter is
// accepted once, and only if it is not too far behind the greatest seen.

#include <array>
#include <cstddef>
#include <cstdint>

#include "vpn/wireguard/messages.hpp"

namespace vespra::vpn::wireguard {

class ReplayWindow {
public:
    static constexpr std::size_t WORD_BITS = 64;
    static constexpr std::size_t WORDS = REPLAY_WINDOW_BITS / WORD_BITS;
    /// How far behind the greatest counter a packet may still arrive.
    static constexpr std::uint64_t SPAN = REPLAY_WINDOW_BITS - WORD_BITS;
    static_assert(REPLAY_WINDOW_BITS % WORD_BITS == 0);

    /// Would `counter` be accepted? Asked before decryption, changes nothing.
    bool may_accept(std::uint64_t counter) const {
        if (counter >= REJECT_AFTER_MESSAGES) return false;
        if (!seen_any_ || counter > greatest_) return true;
        if (greatest_ - counter >= SPAN) return false;
        return (bits_[word(counter)] & bit(counter)) == 0;
    }

    /// Records `counter` once the packet has authenticated; false if it was
    /// already seen or has fallen out of the window meanwhile.
    bool accept(std::uint64_t counter) {
        if (!may_accept(counter)) return false;
        if (!seen_any_ || counter > greatest_) {
            const std::uint64_t from = seen_any_ ? greatest_ / WORD_BITS : 0;
            const std::uint64_t to = counter / WORD_BITS;
            if (!seen_any_) {
                bits_.fill(0);
            } else {
                const std::uint64_t steps = to - from < WORDS ? to - from : WORDS;
                for (std::uint64_t i = 1; i <= steps; ++i) bits_[(from + i) % WORDS] = 0;
            }
            greatest_ = counter;
            seen_any_ = true;
        }
        bits_[word(counter)] |= bit(counter);
        return true;
    }

private:
    static std::size_t word(std::uint64_t c) { return static_cast<std::size_t>((c / WORD_BITS) % WORDS); }
    static std::uint64_t bit(std::uint64_t c) { return std::uint64_t{1} << (c % WORD_BITS); }

    std::array<std::uint64_t, WORDS> bits_{};
    std::uint64_t greatest_ = 0;
    bool seen_any_ = false;
};

}  // namespace vespra::vpn::wireguard
