// The path model of a tunnel connection: start-up, the window from the
// measured rate and round trip, the small cut of a loss, rounds that give
// no sample (recoveries, a receiver's or a client's limit), the round-trip
// probe, timeouts.

#include <vector>

#include <gtest/gtest.h>

#include "vpn/stack/path_model.hpp"

namespace {

using vespra::vpn::stack::PathModel;

constexpr std::uint32_t MSS = 1380;
constexpr std::uint32_t MAX_WINDOW = 4 * 1024 * 1024;

// Acknowledgements every millisecond at `bytes_per_s`, with a round-trip
// sample of `rtt_us` each round trip, for `ms` milliseconds from `now`.
// Returns the last answer of on_acked.
std::optional<std::uint32_t> drive(PathModel& m, std::uint64_t& now, double bytes_per_s, std::uint32_t rtt_us,
                                   int ms) {
    std::optional<std::uint32_t> last;
    for (int i = 0; i < ms; ++i) {
        now += 1000;
        if ((now / 1000) % (rtt_us / 1000) == 0) m.on_rtt_sample(now, rtt_us);
        last = m.on_acked(now, {.bytes = static_cast<std::uint32_t>(bytes_per_s / 1000)});
    }
    return last;
}

TEST(PathModel, StartupLeavesTheStackAloneThenTheWindowIsTwiceTheProduct) {
    PathModel m(MSS, MAX_WINDOW);
    std::uint64_t now = 1'000'000;
    EXPECT_EQ(m.pacing_rate(now), 0) << "no estimate yet";
    EXPECT_FALSE(m.on_loss(now).has_value()) << "no estimate yet: the stack's cut stands";
    // A rate that stops growing ends start-up within a few round trips.
    auto w = drive(m, now, 10e6, 40'000, 400);
    ASSERT_EQ(m.mode(), PathModel::Mode::steady);
    ASSERT_TRUE(w.has_value());
    EXPECT_NEAR(*w, 2 * 10e6 * 0.040, 0.05 * 2 * 10e6 * 0.040);
    // Pacing averages a fixed margin above the rate over a cycle of gains.
    double sum = 0;
    for (int phase = 0; phase < 8; ++phase) sum += m.pacing_rate(now + phase * 40'000);
    EXPECT_NEAR(sum / 8, 1.2 * m.bottleneck_rate(), 1);
}

TEST(PathModel, ALossTakesALittleOnceARoundAndARecoveryGivesNoSample) {
    PathModel m(MSS, MAX_WINDOW);
    std::uint64_t now = 1'000'000;
    drive(m, now, 10e6, 40'000, 400);
    ASSERT_EQ(m.mode(), PathModel::Mode::steady);
    const double rate = m.bottleneck_rate();
    const auto before = m.window();
    auto kept = m.on_loss(now);
    ASSERT_TRUE(kept.has_value());
    EXPECT_NEAR(*kept, 0.98 * before, MSS);
    // A second loss of the same round (one episode) costs nothing more.
    EXPECT_EQ(m.on_loss(now + 1000), kept);
    EXPECT_NEAR(m.bottleneck_rate(), 0.98 * rate, 1);
    // The recovery: little acknowledged for a round, then the bytes the
    // peer held past the hole all at once, several rounds' worth. Neither
    // round moves the estimate.
    const double cut = m.bottleneck_rate();
    for (int i = 0; i < 40; ++i) {
        now += 1000;
        m.on_acked(now, {.bytes = MSS, .in_recovery = true});
    }
    now += 1000;
    m.on_acked(now, {.bytes = 2'000'000});
    now += 40'000;
    m.on_acked(now, {.bytes = 1});
    EXPECT_EQ(m.bottleneck_rate(), cut);
}

TEST(PathModel, LimitedRoundsNeitherEndStartupNorLowerTheEstimate) {
    PathModel m(MSS, MAX_WINDOW);
    std::uint64_t now = 1'000'000;
    // A receiver whose window holds the rate flat for many rounds.
    for (int i = 0; i < 400; ++i) {
        now += 1000;
        if (i % 40 == 0) m.on_rtt_sample(now, 40'000);
        m.on_acked(now, {.bytes = 2000, .limited = true});
    }
    EXPECT_EQ(m.mode(), PathModel::Mode::startup);
    // Unlimited, the same rate ends start-up.
    drive(m, now, 2e6, 40'000, 400);
    ASSERT_EQ(m.mode(), PathModel::Mode::steady);
    const double rate = m.bottleneck_rate();
    // A client that pauses: a trickle for twenty rounds leaves the estimate.
    for (int i = 0; i < 800; ++i) {
        now += 1000;
        m.on_acked(now, {.bytes = 10, .limited = true});
    }
    EXPECT_EQ(m.bottleneck_rate(), rate);
}

TEST(PathModel, TimeoutsAndTheRoundTripProbe) {
    PathModel m(MSS, MAX_WINDOW);
    std::uint64_t now = 1'000'000;
    drive(m, now, 10e6, 40'000, 400);
    ASSERT_EQ(m.mode(), PathModel::Mode::steady);
    // After a timeout the stack's slow start runs until it recovered.
    now += 1000;
    EXPECT_FALSE(m.on_acked(now, {.bytes = MSS, .after_timeout = true}).has_value());
    // No lower round trip for 10 s: a drain to four segments, ended by a
    // fresh sample once 200 ms passed.
    for (int i = 0; i < 10'500; ++i) {
        now += 1000;
        m.on_acked(now, {.bytes = 10'000});
    }
    ASSERT_EQ(m.mode(), PathModel::Mode::probe_rtt);
    EXPECT_EQ(m.on_acked(now + 1000, {.bytes = 10'000}), 4 * MSS);
    now += 250'000;
    m.on_rtt_sample(now, 41'000);
    auto w = m.on_acked(now + 1000, {.bytes = 10'000});
    EXPECT_EQ(m.mode(), PathModel::Mode::steady);
    ASSERT_TRUE(w.has_value());
    EXPECT_GT(*w, 4 * MSS);
    EXPECT_EQ(m.min_rtt_us(), 41'000u);
}

TEST(PathModel, RetransmissionTimeoutFollowsTheSamples) {
    struct Case {
        std::vector<std::uint32_t> samples_us;
        std::uint64_t low_us, high_us;
    };
    const Case cases[] = {
        {{}, 0, 0},                                      // no sample: none
        {{40'000}, 240'000, 240'000},                    // one sample: the floor on the variation
        {std::vector<std::uint32_t>(50, 40'000), 240'000, 241'000},  // steady: the same
        {{40'000, 400'000, 40'000, 400'000}, 600'000, 1'000'000},    // a wild path: the variation counts
    };
    for (const auto& c : cases) {
        PathModel m(MSS, MAX_WINDOW);
        std::uint64_t now = 1'000'000;
        for (auto s : c.samples_us) m.on_rtt_sample(now += 1000, s);
        EXPECT_GE(m.retransmission_timeout_us(), c.low_us) << c.samples_us.size() << " samples";
        EXPECT_LE(m.retransmission_timeout_us(), c.high_us) << c.samples_us.size() << " samples";
    }
}

TEST(PathModel, WindowStaysWithinFourSegmentsAndTheSendBuffer) {
    PathModel slow(MSS, MAX_WINDOW);
    std::uint64_t now = 1'000'000;
    drive(slow, now, 20'000, 2'000, 200);
    EXPECT_EQ(slow.window(), 4 * MSS);
    PathModel fast(MSS, MAX_WINDOW);
    now = 1'000'000;
    drive(fast, now, 2e9, 100'000, 2000);
    EXPECT_EQ(fast.window(), MAX_WINDOW);
}

}  // namespace
