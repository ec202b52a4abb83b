#pragma once
// What the tunnel tells the user about its peer, all in one place: the
// state changes worth a log line, each reported once per change, and when
// an endpoint given by name is looked up again. Pure logic over the
// engine's view and the time; the device does the logging and the I/O.
//
// Rules:
//  1. Silent: data went out and nothing authenticated came back for
//     SILENT_AFTER (15 s, the point where the engine gives up on the
//     session and starts a handshake). Reported from "up" only.
//  2. Failing: a handshake has gone unanswered, with nothing authenticated
//     from the peer, for FAILING_AFTER (10 s: two initiations). Reported
//     from "up" or "silent".
//  3. Back: the first authenticated datagram after "silent" or "failing".
//  4. A host-name endpoint is resolved again once handshakes have gone
//     unanswered for FAILING_AFTER, then every RESOLVE_INTERVAL (30 s)
//     while they stay unanswered. An endpoint given as an address is never
//     looked up again.

#include <chrono>
#include <optional>

#include "vpn/wireguard/timers.hpp"

namespace vespra::vpn {

class PeerWatch {
public:
    using Clock = wireguard::Clock;
    using Instant = wireguard::Instant;

    static constexpr std::chrono::seconds SILENT_AFTER{15};
    static constexpr std::chrono::seconds FAILING_AFTER{10};
    static constexpr std::chrono::seconds RESOLVE_INTERVAL{30};

    enum class Health { up, silent, failing };

    /// A change worth one log line, with how long the peer has not answered.
    struct Change {
        Health now;
        Clock::duration unanswered;
    };

    /// An authenticated datagram came from the peer: "back" after trouble.
    std::optional<Change> heard(Instant now) {
        resolved_at_.reset();
        if (health_ == Health::up) return std::nullopt;
        const auto unanswered = trouble_since_ ? now - *trouble_since_ : Clock::duration::zero();
        health_ = Health::up;
        trouble_since_.reset();
        return Change{Health::up, unanswered};
    }

    /// Looks at the engine's view (rules 1 and 2).
    std::optional<Change> check(Instant now, std::optional<Instant> handshake_unanswered_since,
                                std::optional<Instant> data_unanswered_since) {
        if (health_ != Health::failing && handshake_unanswered_since &&
            now - *handshake_unanswered_since >= FAILING_AFTER) {
            if (!trouble_since_) trouble_since_ = handshake_unanswered_since;
            health_ = Health::failing;
            return Change{Health::failing, now - *trouble_since_};
        }
        if (health_ == Health::up && data_unanswered_since && now - *data_unanswered_since >= SILENT_AFTER) {
            trouble_since_ = data_unanswered_since;
            health_ = Health::silent;
            return Change{Health::silent, now - *data_unanswered_since};
        }
        return std::nullopt;
    }

    /// True when a host-name endpoint is due to be looked up again (rule
    /// 4); the caller then looks it up and calls `resolving`.
    bool resolve_due(Instant now, std::optional<Instant> handshake_unanswered_since) const {
        if (!handshake_unanswered_since || now - *handshake_unanswered_since < FAILING_AFTER) return false;
        return !resolved_at_ || now - *resolved_at_ >= RESOLVE_INTERVAL;
    }
    void resolving(Instant now) { resolved_at_ = now; }

    Health health() const { return health_; }

private:
    Health health_ = Health::up;
    std::optional<Instant> trouble_since_;
    std::optional<Instant> resolved_at_;
};

}  // namespace vespra::vpn
