// The tunnel's pacer driven as the device loop drives it (send what is
// allowed, wait what it says): the rate it holds for the models' rate
// above a floor, its own rate before an estimate (cut at a
// loss, grown back), its bursts, and a late wake-up.

#include "vpn/stack/pacer.hpp"

#include <algorithm>
#include <cstdint>

#include <gtest/gtest.h>

namespace {

using vespra::vpn::stack::Pacer;

constexpr std::uint64_t START_US = 5'000'000;

struct Driven {
    std::uint64_t datagrams = 0;
    std::size_t largest = 0;
};

// One second of a loop that always has datagrams waiting.
Driven drive_one_second(Pacer& pacer, std::uint64_t& now, double bytes_per_s, std::uint64_t losses = 0) {
    Driven d;
    const std::uint64_t end = now + 1'000'000;
    while (now < end) {
        const std::size_t n = pacer.allowance(now, bytes_per_s, losses);
        pacer.sent(n);
        d.datagrams += n;
        d.largest = std::max(d.largest, n);
        now += std::max<std::uint64_t>(pacer.wait_us(), 1);
    }
    return d;
}

TEST(Pacer, HoldsTheModelsRateAboveAFloor) {
    const struct {
        const char* what;
        double bytes_per_s;
        double datagrams_per_s;  // expected
    } cases[] = {
        {"no estimate yet", 0, Pacer::FIRST_RATE},
        {"below the floor", 1000, Pacer::MIN_RATE},
        {"a slow path", 10'000 * Pacer::SEGMENT_BYTES, 10'000},
        {"a fast path", 30'000 * Pacer::SEGMENT_BYTES, 30'000},
        {"faster than any path the tunnel lab has", 400'000 * Pacer::SEGMENT_BYTES, 400'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pacer pacer(START_US);
        std::uint64_t now = START_US;
        drive_one_second(pacer, now, c.bytes_per_s);  // past the full first bursts
        const auto d = drive_one_second(pacer, now, c.bytes_per_s);
        EXPECT_DOUBLE_EQ(pacer.rate(), c.datagrams_per_s);
        EXPECT_NEAR(static_cast<double>(d.datagrams), c.datagrams_per_s, c.datagrams_per_s * 0.01 + Pacer::BURST);
        EXPECT_LE(d.largest, Pacer::BURST + 1) << "steady wake-ups send one burst at a time";
    }
}

TEST(Pacer, ALateWakeUpSendsAFewBurstsAtMost) {
    Pacer pacer(START_US);
    const double rate = 10'000 * Pacer::SEGMENT_BYTES;
    EXPECT_EQ(pacer.allowance(START_US, rate, 0), Pacer::MAX_BURST) << "the first bursts start full";
    pacer.sent(Pacer::MAX_BURST);
    EXPECT_EQ(pacer.allowance(START_US, rate, 0), 0u);
    EXPECT_EQ(pacer.wait_us(), 800u) << "8 datagrams at 10,000 a second";
    EXPECT_EQ(pacer.allowance(START_US + 800, rate, 0), Pacer::BURST);
    pacer.sent(Pacer::BURST);
    // 100 ms late: a thousand datagrams fell due; a few bursts may go.
    EXPECT_EQ(pacer.allowance(START_US + 100'800, rate, 0), Pacer::MAX_BURST);
    pacer.sent(3);
    EXPECT_EQ(pacer.wait_us(), 0u) << "what was not sent may still go";
    EXPECT_EQ(pacer.allowance(START_US + 100'800, rate, 0), Pacer::MAX_BURST - 3);
    // A clock that steps back allows nothing extra.
    pacer.sent(Pacer::MAX_BURST - 3);
    EXPECT_EQ(pacer.allowance(START_US, rate, 0), 0u);
}

TEST(Pacer, BeforeAnEstimateALossCutsOncePerEpisodeAndTheRateGrowsBack) {
    Pacer pacer(START_US);
    std::uint64_t now = START_US;
    pacer.allowance(now, 0, 0);
    EXPECT_DOUBLE_EQ(pacer.rate(), Pacer::FIRST_RATE) << "no estimate: the pacer starts at its first rate";
    pacer.allowance(now += 1000, 0, 1);
    EXPECT_DOUBLE_EQ(pacer.rate(), Pacer::FIRST_RATE * 0.7) << "a loss cuts to 70%";
    pacer.allowance(now += 50'000, 0, 3);
    EXPECT_DOUBLE_EQ(pacer.rate(), Pacer::FIRST_RATE * 0.7) << "more losses within 100 ms are the same episode";
    pacer.allowance(now += 50'000, 0, 4);
    EXPECT_DOUBLE_EQ(pacer.rate(), Pacer::FIRST_RATE * 0.49) << "a later one cuts again";
    pacer.allowance(now += 500'000, 0, 4);
    EXPECT_DOUBLE_EQ(pacer.rate(), Pacer::FIRST_RATE * 0.49 + 5'000) << "half a second grows it by 5,000 a second";
    // The models' rate, once they have one, replaces the pacer's own.
    pacer.allowance(now += 1000, 25'000 * Pacer::SEGMENT_BYTES, 9);
    EXPECT_DOUBLE_EQ(pacer.rate(), 25'000);
    pacer.allowance(now += 1000, 25'000 * Pacer::SEGMENT_BYTES, 12);
    EXPECT_DOUBLE_EQ(pacer.rate(), 25'000) << "with an estimate the models answer losses, not the pacer";
}

}  // namespace
