#pragma once
// Timer policy of one WireGuard peer, all in one place. The engine reports
// events (named after what happened) and asks `due` what to do now.
//
// Rules, checked in this order by `due`:
//  1. No new session for WIPE_AFTER_TIME (540 s) after the last one was
//     made: wipe every key and forget the handshake.
//  2. A session older than REJECT_AFTER_TIME (180 s) is dropped; nothing
//     is sent or accepted with it any more.
//  3. A handshake in flight is retried with a fresh initiation when
//     REKEY_TIMEOUT (5 s, plus up to 1/3 s of jitter) passes without a
//     response, and abandoned after REKEY_ATTEMPT_TIME (90 s).
//  4. The initiator of the current session starts a new handshake when it
//     sends on it (data or keepalive) once the session is REKEY_AFTER_TIME
//     (120 s) old; an idle session is left to expire. The message-count
//     limit, REKEY_AFTER_MESSAGES, is checked by the engine.
//  5. The initiator of the current session starts a new handshake, once,
//     when it receives data on a session older than
//     REJECT_AFTER_TIME - KEEPALIVE_TIMEOUT - REKEY_TIMEOUT (165 s).
//  6. Data sent and nothing authenticated received for
//     KEEPALIVE_TIMEOUT + REKEY_TIMEOUT (15 s): start a new handshake.
//  7. Passive keepalive: data received and nothing sent back for
//     KEEPALIVE_TIMEOUT (10 s): send an empty packet.
//  8. Persistent keepalive: nothing sent for the configured interval:
//     send an empty packet, or start a handshake when no session is left.
// The responder never starts a handshake for rules 4 and 5; it waits for
// the initiator, which keeps the two sides from racing each other.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "vpn/wireguard/messages.hpp"

namespace vespra::vpn::wireguard {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

class Timers {
public:
    enum class Action { none, wipe_keys, expire_session, retry_handshake, give_up_handshake, start_handshake, keepalive };

    explicit Timers(std::optional<std::uint16_t> persistent_keepalive) {
        if (persistent_keepalive && *persistent_keepalive > 0)
            persistent_keepalive_ = std::chrono::seconds(*persistent_keepalive);
    }

    // Events.
    void handshake_started(Instant now) {
        if (!handshake_started_) handshake_started_ = now;
    }
    void initiation_sent(Instant now, Clock::duration jitter) {
        handshake_started(now);
        last_initiation_ = now;
        retry_jitter_ = jitter;
    }
    void handshake_complete() {
        handshake_started_.reset();
        last_initiation_.reset();
    }
    void session_derived(Instant now, bool initiator) {
        session_started_ = now;
        session_initiator_ = initiator;
        rekey_on_receive_done_ = false;
        ever_had_session_ = true;
        expired_reported_ = false;
    }
    void session_dropped() { session_started_.reset(); }
    void any_sent(Instant now) { last_sent_ = now; }
    void any_received(Instant now) {
        last_received_ = now;
        unanswered_data_sent_.reset();
        silent_since_.reset();
    }
    /// Any transport message, keepalives included.
    void transport_sent(Instant now) {
        if (session_started_ && session_initiator_ && now - *session_started_ >= REKEY_AFTER_TIME)
            rekey_wanted_ = true;
    }
    /// A transport message with a packet in it.
    void data_sent(Instant now) {
        if (!unanswered_data_sent_) unanswered_data_sent_ = now;
        if (!silent_since_) silent_since_ = now;
    }
    void data_received(Instant now) {
        if (!unanswered_data_received_) unanswered_data_received_ = now;
        if (session_started_ && session_initiator_ && !rekey_on_receive_done_ &&
            now - *session_started_ >= REJECT_AFTER_TIME - KEEPALIVE_TIMEOUT - REKEY_TIMEOUT) {
            rekey_on_receive_done_ = true;
            rekey_wanted_ = true;
        }
    }
    void keepalive_or_data_sent() { unanswered_data_received_.reset(); }

    /// True while an initiation is waiting for its response.
    bool handshake_in_flight() const { return last_initiation_.has_value(); }
    /// When the last initiation went out.
    std::optional<Instant> last_initiation() const { return last_initiation_; }
    /// The first initiation of the handshake in flight, if nothing
    /// authenticated came from the peer after it.
    std::optional<Instant> handshake_unanswered_since() const {
        if (!handshake_started_ || !last_initiation_) return std::nullopt;
        if (last_received_ && *last_received_ >= *handshake_started_) return std::nullopt;
        return handshake_started_;
    }
    /// The first data sent after the last datagram from the peer, kept
    /// (unlike the rule 6 mark) across the handshakes that follow.
    std::optional<Instant> data_unanswered_since() const { return silent_since_; }
    /// Age of the current session, if any.
    std::optional<Clock::duration> session_age(Instant now) const {
        if (!session_started_) return std::nullopt;
        return now - *session_started_;
    }

    /// What is due now; the caller carries out the action and reports the
    /// events that follow from it.
    Action due(Instant now) {
        if (ever_had_session_ && session_started_ && now - *session_started_ >= WIPE_AFTER_TIME) {
            ever_had_session_ = false;
            session_started_.reset();
            handshake_complete();
            return Action::wipe_keys;
        }
        if (session_started_ && now - *session_started_ >= REJECT_AFTER_TIME && !expired_reported_) {
            expired_reported_ = true;
            return Action::expire_session;
        }
        if (last_initiation_ && now - *last_initiation_ >= REKEY_TIMEOUT + retry_jitter_) {
            if (handshake_started_ && now - *handshake_started_ >= REKEY_ATTEMPT_TIME) {
                handshake_complete();
                unanswered_data_sent_.reset();
                        rekey_wanted_ = false;
                return Action::give_up_handshake;
            }
            return Action::retry_handshake;
        }
        if (!last_initiation_) {
            const bool unanswered =
                unanswered_data_sent_ && now - *unanswered_data_sent_ >= KEEPALIVE_TIMEOUT + REKEY_TIMEOUT;
            if (rekey_wanted_ || unanswered) {
                rekey_wanted_ = false;
                unanswered_data_sent_.reset();
                return Action::start_handshake;
            }
        }
        if (session_started_ && !expired_reported_) {
            if (unanswered_data_received_ && now - *unanswered_data_received_ >= KEEPALIVE_TIMEOUT) {
                unanswered_data_received_.reset();
                return Action::keepalive;
            }
        }
        // Persistent keepalives go on after a session lapses; they bring a
        // new one up.
        if (persistent_keepalive_ && ever_had_session_ && (!last_sent_ || now - *last_sent_ >= *persistent_keepalive_))
            return Action::keepalive;
        return Action::none;
    }

    /// The earliest time at which `due` may have something to do.
    Instant next_deadline(Instant now) const {
        Instant best = Instant::max();
        auto consider = [&](const std::optional<Instant>& from, Clock::duration after) {
            if (from) best = std::min(best, *from + after);
        };
        consider(session_started_, WIPE_AFTER_TIME);
        if (!expired_reported_) consider(session_started_, REJECT_AFTER_TIME);
        consider(last_initiation_, REKEY_TIMEOUT + retry_jitter_);
        consider(unanswered_data_sent_, KEEPALIVE_TIMEOUT + REKEY_TIMEOUT);
        if (session_started_ && !expired_reported_) consider(unanswered_data_received_, KEEPALIVE_TIMEOUT);
        if (persistent_keepalive_ && ever_had_session_)
            best = std::min(best, last_sent_ ? *last_sent_ + *persistent_keepalive_ : now);
        if (rekey_wanted_) best = now;
        return std::max(best, now);
    }

private:
    std::optional<Clock::duration> persistent_keepalive_;
    std::optional<Instant> session_started_;
    bool session_initiator_ = false;
    bool ever_had_session_ = false;
    bool expired_reported_ = false;
    bool rekey_on_receive_done_ = false;
    bool rekey_wanted_ = false;
    std::optional<Instant> handshake_started_;
    std::optional<Instant> last_initiation_;
    Clock::duration retry_jitter_{};
    std::optional<Instant> last_sent_;
    std::optional<Instant> last_received_;
    std::optional<Instant> unanswered_data_sent_;
    std::optional<Instant> unanswered_data_received_;
    std::optional<Instant> silent_since_;
};

}  // namespace vespra::vpn::wireguard
