// The congestion controller's own rules, where the path model has no
// estimate yet: the initial window, slow start by acknowledged bytes,
// growth by a sixteenth, the cut at a loss, recovery's window, timeouts
// and their back-off, the restart after an idle time.

#include "vpn/stack/congestion.hpp"

#include <gtest/gtest.h>

using vespra::vpn::stack::Congestion;

namespace {

constexpr std::uint32_t MSS = 1380;
constexpr std::uint32_t MAX_WINDOW = 4 << 20;

Congestion::Window window(std::uint32_t cwnd, std::uint32_t ssthresh) {
    return {.mss = MSS, .cwnd = cwnd, .ssthresh = ssthresh, .receive_window = 1 << 30, .sack = true};
}

// A controller whose slow start is over: a timeout came with a queue on
// the path (the round trip grew from 40 to 100 ms).
Congestion past_slow_start() {
    Congestion cc(MSS, MAX_WINDOW);
    cc.on_rtt(0, 40'000);
    cc.on_rtt(0, 100'000);
    auto w = window(10 * MSS, MAX_WINDOW);
    cc.on_timeout(0, 0, w);
    return cc;
}

}  // namespace

TEST(Congestion, GrowthWithoutAnEstimate) {
    struct Case {
        const char* name;
        bool slow_start_over;
        Congestion::Window before;
        std::uint32_t acked;
        std::uint32_t cwnd_after;
    };
    auto after_timeout = window(2 * MSS, 100 * MSS);
    after_timeout.after_timeout = true;
    auto nearly_a_step = window(100 * MSS, 10 * MSS);
    nearly_a_step.bytes_acked = 99 * MSS;
    const Case cases[] = {
        {"slow start: by the bytes acknowledged", false, window(10 * MSS, 100 * MSS), 12 * MSS, 22 * MSS},
        {"slow start after a timeout: one segment", false, after_timeout, 12 * MSS, 3 * MSS},
        {"no queue seen yet: slow start goes on past the threshold", false, window(100 * MSS, 10 * MSS), 5 * MSS,
         105 * MSS},
        {"congestion avoidance: not a window's worth yet", true, window(100 * MSS, 10 * MSS), 50 * MSS, 100 * MSS},
        {"congestion avoidance: a sixteenth", true, nearly_a_step, 2 * MSS, 100 * MSS + 100 * MSS / 16},
        {"congestion avoidance: one segment at least", true, window(8 * MSS, 4 * MSS), 8 * MSS, 9 * MSS},
    };
    for (const auto& c : cases) {
        Congestion cc = c.slow_start_over ? past_slow_start() : Congestion(MSS, MAX_WINDOW);
        auto w = c.before;
        cc.on_ack(1'000'000, c.acked, w);
        EXPECT_EQ(w.cwnd, c.cwnd_after) << c.name;
    }
}

TEST(Congestion, StartLossAndRecovery) {
    Congestion cc(MSS, MAX_WINDOW);
    Congestion::Window w{.mss = MSS, .receive_window = 1 << 30, .sack = true};
    cc.on_start(0, w);
    EXPECT_EQ(w.cwnd, 10 * MSS);
    EXPECT_EQ(w.ssthresh, MAX_WINDOW);
    // No round trip known: the stack's own cut, to 0.7.
    w.cwnd = 100 * MSS;
    w.held = 3 * MSS;
    w.in_recovery = true;
    cc.on_loss(0, w);
    EXPECT_EQ(w.ssthresh, 100 * MSS / 10 * 7);
    EXPECT_EQ(w.cwnd, w.ssthresh + 3 * MSS) << "the held bytes count on top";
    // Each duplicate reports more held: the window follows.
    w.held = 10 * MSS;
    cc.on_duplicate(0, w);
    EXPECT_EQ(w.cwnd, w.ssthresh + 10 * MSS);
    // A partial acknowledgement keeps the window beside what is held.
    w.held = 4 * MSS;
    cc.on_ack(0, 7 * MSS, w);
    EXPECT_EQ(w.cwnd, w.ssthresh + 4 * MSS);
    // The recovery is over: the threshold, and (no queue seen) slow start
    // from there.
    const auto threshold = w.ssthresh;
    w.in_recovery = false;
    w.held = 0;
    cc.on_ack(0, MSS, w);
    EXPECT_EQ(w.cwnd, threshold + MSS);
    EXPECT_EQ(w.ssthresh, MAX_WINDOW);

    // Without SACK: three segments on top, one per duplicate, and a
    // partial acknowledgement takes back what it covers.
    Congestion plain(MSS, MAX_WINDOW);
    auto p = window(100 * MSS, MAX_WINDOW);
    p.sack = false;
    p.in_recovery = true;
    plain.on_loss(0, p);
    EXPECT_EQ(p.cwnd, p.ssthresh + 3 * MSS);
    plain.on_duplicate(0, p);
    EXPECT_EQ(p.cwnd, p.ssthresh + 4 * MSS);
    plain.on_ack(0, 2 * MSS, p);
    EXPECT_EQ(p.cwnd, p.ssthresh + 3 * MSS);
}

TEST(Congestion, TimeoutsKeepTheFirstThresholdAndBackOff) {
    Congestion cc(MSS, MAX_WINDOW);
    EXPECT_EQ(cc.timeout_us(), 1'000'000u) << "before any sample";
    cc.on_rtt(0, 40'000);
    EXPECT_EQ(cc.timeout_us(), 240'000u);
    EXPECT_EQ(cc.backed_off_timeout_us(0), 480'000u);
    EXPECT_EQ(cc.backed_off_timeout_us(1), 960'000u);
    EXPECT_EQ(cc.backed_off_timeout_us(20), 240'000u << 7);

    // No queue on the path: the loss was random, and the window before it
    // is kept as the threshold.
    auto w = window(100 * MSS, MAX_WINDOW);
    cc.on_timeout(0, 0, w);
    EXPECT_EQ(w.cwnd, MSS);
    EXPECT_EQ(w.ssthresh, 100 * MSS);
    // With a queue, half of it; the next timeout in a row keeps that.
    Congestion queued(MSS, MAX_WINDOW);
    queued.on_rtt(0, 40'000);
    queued.on_rtt(0, 100'000);
    auto q = window(100 * MSS, MAX_WINDOW);
    queued.on_timeout(0, 0, q);
    EXPECT_EQ(q.cwnd, MSS);
    EXPECT_EQ(q.ssthresh, 50 * MSS);
    q.cwnd = 4 * MSS;
    queued.on_timeout(0, 1, q);
    EXPECT_EQ(q.ssthresh, 50 * MSS);

    // A timeout in a fast recovery keeps the threshold of its loss.
    Congestion fast(MSS, MAX_WINDOW);
    auto f = window(100 * MSS, MAX_WINDOW);
    f.in_recovery = true;
    fast.on_loss(0, f);
    const auto threshold = f.ssthresh;
    f.in_recovery = false;
    f.after_timeout = true;
    fast.on_timeout(0, 0, f);
    EXPECT_EQ(f.ssthresh, threshold);
    EXPECT_EQ(f.cwnd, MSS);
}

TEST(Congestion, AnIdleTimeStartsAgainFromTheInitialWindow) {
    Congestion cc(MSS, MAX_WINDOW);
    auto w = window(10 * MSS, MAX_WINDOW);
    cc.on_start(0, w);
    cc.on_rtt(0, 40'000);
    w.cwnd = 60 * MSS;
    cc.on_ack(100'000, MSS, w);
    auto soon = w;
    cc.on_send_from_idle(200'000, soon);
    EXPECT_EQ(soon.cwnd, w.cwnd) << "within a timeout: no restart";
    cc.on_send_from_idle(2'000'000, w);
    EXPECT_EQ(w.cwnd, 10 * MSS);
}

// A path of 40 ms that loses a segment in every round (a recovery that
// never ends): the cumulative acknowledgement stands at a hole for a round
// trip while the peer reports, in SACK blocks, what arrives beyond it,
// then jumps to the next hole. The delivery rate the path model sees
// counts the held bytes as they arrive, so every round is a sample; counted
// by the cumulative acknowledgement alone, each round was one of a
// recovery, whose rate start-up may not trust, and no estimate came. Bytes
// reported held and acknowledged later count once.
TEST(Congestion, BytesHeldBeyondAHoleCountAsDelivered) {
    Congestion cc(MSS, MAX_WINDOW);
    auto w = window(100 * MSS, MAX_WINDOW);
    cc.on_start(0, w);
    constexpr double RATE = 20e6;                  // bytes a second reaching the peer
    constexpr std::uint32_t PER_MS = RATE / 1000;  // ... a millisecond
    std::uint64_t now = 1'000'000;
    std::uint64_t arrived = 0, acked = 0;
    std::uint64_t hole = 0;  // where the lost segment of the last round began
    w.in_recovery = true;
    for (int round = 0; round < 20; ++round) {
        cc.on_rtt(now, 40'000);
        for (int ms = 0; ms < 40; ++ms) {
            now += 1000;
            if (ms == 0) {
                // The last round's hole is filled: everything up to this
                // round's hole is acknowledged.
                const auto bytes = static_cast<std::uint32_t>(arrived - acked);
                acked = arrived;
                hole = arrived;
                w.held = 0;
                cc.on_ack(now, bytes, w);
                arrived += PER_MS - MSS;  // the segment at the hole is lost
            } else {
                arrived += PER_MS;
                w.held = static_cast<std::uint32_t>(arrived - hole);
                cc.on_duplicate(now, w);
            }
        }
    }
    EXPECT_NEAR(cc.path().bottleneck_rate(), RATE, 0.1 * RATE);
}
