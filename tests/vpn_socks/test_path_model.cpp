// The path model of a tunnel connection: start-up, the window from the
// measured rate and round trip, losses (random ones cut nothing, ones with
// a queue a little), rounds that give no sample (a receiver's or a
// client's limit, a timeout's recovery), the round-trip probe, timeouts.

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
    EXPECT_FALSE(m.on_loss(now, 20'000).has_value()) << "no round trip yet: the stack's cut stands";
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

TEST(PathModel, ALossCutsALittleOnceARoundOnlyWithAQueue) {
    PathModel m(MSS, MAX_WINDOW);
    std::uint64_t now = 1'000'000;
    drive(m, now, 10e6, 40'000, 400);
    ASSERT_EQ(m.mode(), PathModel::Mode::steady);
    const double rate = m.bottleneck_rate();
    const auto before = m.window();
    // Random loss: the round trip is the lowest; nothing is cut.
    auto kept = m.on_loss(now, before);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->window, before);
    EXPECT_EQ(kept->threshold, before);
    EXPECT_EQ(m.bottleneck_rate(), rate);
    // Our own paced queue can hold a round trip's worth: a round trip
    // below twice the lowest is no queue on the path.
    m.on_rtt_sample(now, 79'000);
    EXPECT_EQ(m.on_loss(now, before)->window, before);
    // Beyond it is: 2% off.
    m.on_rtt_sample(now, 83'000);
    kept = m.on_loss(now + 1000, before);
    ASSERT_TRUE(kept.has_value());
    EXPECT_NEAR(kept->window, 0.98 * before, MSS);
    // A second loss of the same round (one episode) costs nothing more.
    EXPECT_EQ(m.on_loss(now + 2000, before)->window, kept->window);
    EXPECT_NEAR(m.bottleneck_rate(), 0.98 * rate, 1);
}

TEST(PathModel, RandomLossInEveryRoundLeavesTheEstimate) {
    // 0.5% of datagrams lost at random on a path of 40 ms and 10 MB/s: a
    // loss and a recovery in nearly every round. The acknowledgements stall
    // at each hole and catch up a round later.
    PathModel m(MSS, MAX_WINDOW);
    std::uint64_t now = 1'000'000;
    drive(m, now, 10e6, 40'000, 400);
    ASSERT_EQ(m.mode(), PathModel::Mode::steady);
    const double rate = m.bottleneck_rate();
    auto lossy_rounds = [&](double bytes_per_s, int rounds) {
        for (int round = 0; round < rounds; ++round) {
            m.on_loss(now, m.window());
            for (int i = 0; i < 40; ++i) {
                now += 1000;
                if (i == 0) m.on_rtt_sample(now, 40'000);
                // A quarter of the round's bytes held behind the hole, then
                // the catch-up with the next round's first acknowledgement.
                const double bytes = (i == 0 ? bytes_per_s * 0.010 : 0) + (i < 30 ? bytes_per_s / 1000 : 0);
                m.on_acked(now, {.bytes = static_cast<std::uint32_t>(bytes), .in_recovery = i < 30});
            }
        }
    };
    lossy_rounds(10e6, 100);
    EXPECT_GT(m.bottleneck_rate(), 0.9 * rate) << "was cut round after round";
    EXPECT_LT(m.bottleneck_rate(), 1.3 * rate) << "catch-ups count for no more than the pacing gain";
    // The path now carries half as much again: the probing rounds find it,
    // losses or not.
    lossy_rounds(15e6, 200);
    EXPECT_GT(m.bottleneck_rate(), 1.35 * rate) << "rounds with a recovery gave no sample";
    EXPECT_LT(m.bottleneck_rate(), 1.3 * 15e6);
}

TEST(PathModel, StartupGoesOnThroughRandomLossAndStopsAtAQueue) {
    PathModel m(MSS, MAX_WINDOW);
    std::uint64_t now = 1'000'000;
    m.on_rtt_sample(now, 40'000);
    EXPECT_TRUE(m.slow_start_open());
    // Losses without a queue in three rounds running: the window before
    // each is kept, and start-up and slow start go on.
    for (int round = 0; round < 3; ++round) {
        drive(m, now, 1e6 * (1 << round), 40'000, 40);
        const auto hold = m.on_loss(now, 100'000);
        ASSERT_TRUE(hold.has_value());
        EXPECT_EQ(hold->window, 100'000u);
        EXPECT_EQ(hold->threshold, 100'000u);
    }
    EXPECT_EQ(m.mode(), PathModel::Mode::startup);
    EXPECT_TRUE(m.slow_start_open());
    // A loss with a queue: slow start is over, and the stack's cut stands
    // down to the model's window.
    m.on_rtt_sample(now, 90'000);
    const auto hold = m.on_loss(now + 1000, 1'000'000);
    ASSERT_TRUE(hold.has_value());
    EXPECT_EQ(hold->window, std::max<std::uint32_t>(700'000, m.window()));
    EXPECT_FALSE(m.slow_start_open());
}

// Start-up's overshoot overflows a buffer on the way whose queue is too
// short to show in the round trip (the tunnel peer's socket buffer): the
// rounds after it send again a large share of what they deliver. One such
// round ends start-up, and slow start with it, though the rate still grew.
// Random loss of a few percent does not: 2% of every round sent again.
TEST(PathModel, StartupEndsAtARoundThatSendsAgainAShareOfWhatItDelivered) {
    PathModel m(MSS, MAX_WINDOW);
    std::uint64_t now = 1'000'000;
    // A round trip of 40 ms at `bytes_per_s`, with `share` of it sent again.
    auto round = [&](double bytes_per_s, double share) {
        for (int ms = 0; ms < 40; ++ms) {
            now += 1000;
            if (ms == 0) m.on_rtt_sample(now, 40'000);
            m.on_resent(static_cast<std::uint32_t>(share * bytes_per_s / 1000));
            m.on_acked(now, {.bytes = static_cast<std::uint32_t>(bytes_per_s / 1000)});
        }
    };
    for (int r = 0; r < 5; ++r) round(10e6 * (1 << r), 0.02);
    EXPECT_EQ(m.mode(), PathModel::Mode::startup);
    EXPECT_TRUE(m.slow_start_open());
    round(320e6, 0.10);
    round(320e6, 0.10);
    EXPECT_EQ(m.mode(), PathModel::Mode::steady);
    EXPECT_FALSE(m.slow_start_open());
    EXPECT_GT(m.bottleneck_rate(), 150e6);
}

TEST(PathModel, AStartupRecoveryRoundCountsForAtMostADoubling) {
    // A short path: rounds of a millisecond. The acknowledgement that
    // ends a recovery brings a megabyte at once.
    PathModel m(MSS, MAX_WINDOW);
    std::uint64_t now = 1'000'000;
    m.on_rtt_sample(now, 300);
    now += 1000;
    m.on_acked(now, {.bytes = 1'000'000, .in_recovery = true});
    now += 1000;
    m.on_acked(now, {.bytes = 1});
    EXPECT_EQ(m.bottleneck_rate(), 0) << "no estimate to double yet";
    drive(m, now, 20e6, 1000, 3);
    ASSERT_EQ(m.mode(), PathModel::Mode::startup);
    const double rate = m.bottleneck_rate();
    ASSERT_GT(rate, 0);
    for (int i = 0; i < 2; ++i) {
        now += 1000;
        m.on_acked(now, {.bytes = 1'000'000, .in_recovery = i == 0});
    }
    now += 1000;
    m.on_acked(now, {.bytes = 1});
    EXPECT_LE(m.bottleneck_rate(), 2 * rate);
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
        {{560'000, 41'000, 40'000}, 240'000, 300'000},               // a connect's wait in the first: forgotten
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
