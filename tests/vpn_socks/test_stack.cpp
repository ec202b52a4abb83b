// The stack interface driven with hand-made packets: the fake peer here
// produces the byte-exact and hostile cases (resets, a full receive ring)
// that a real peer cannot be made to send on cue.
#include "vpn/stack/stack.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vespra::vpn::stack;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10, FIN = 0x01;

IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress out;
    out.bytes[0] = a;
    out.bytes[1] = b;
    out.bytes[2] = c;
    out.bytes[3] = d;
    return out;
}

std::uint32_t be32(const Bytes& p, std::size_t i) {
    return (std::uint32_t{p[i]} << 24) | (std::uint32_t{p[i + 1]} << 16) | (std::uint32_t{p[i + 2]} << 8) | p[i + 3];
}
std::uint16_t be16(const Bytes& p, std::size_t i) { return static_cast<std::uint16_t>((p[i] << 8) | p[i + 1]); }
void put16(Bytes& p, std::size_t i, std::uint32_t v) {
    p[i] = static_cast<std::uint8_t>(v >> 8);
    p[i + 1] = static_cast<std::uint8_t>(v);
}
void put32(Bytes& p, std::size_t i, std::uint32_t v) {
    put16(p, i, v >> 16);
    put16(p, i + 2, v & 0xFFFF);
}

std::uint16_t fold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}
std::uint32_t add(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
    if (n % 2) sum += p[n - 1] << 8;
    return sum;
}

// An IPv4 TCP segment from the fake peer 10.9.0.1 to `dst`.
// `options` (TCP options, a multiple of 4 bytes) go between the header and
// the payload.
Bytes segment(const IpAddress& dst, std::uint16_t sport, std::uint16_t dport, std::uint32_t seq, std::uint32_t ack,
              std::uint8_t flags, const std::string& payload = {}, std::uint16_t window = 65535,
              const Bytes& options = {}) {
    const std::size_t head = 40 + options.size();
    Bytes p(head + payload.size(), 0);
    p[0] = 0x45;
    put16(p, 2, static_cast<std::uint32_t>(p.size()));
    p[8] = 64;
    p[9] = 6;
    p[12] = 10, p[13] = 9, p[14] = 0, p[15] = 1;
    std::copy_n(dst.bytes.begin(), 4, p.begin() + 16);
    put16(p, 10, fold(add(p.data(), 20)));
    put16(p, 20, sport);
    put16(p, 22, dport);
    put32(p, 24, seq);
    put32(p, 28, ack);
    p[32] = static_cast<std::uint8_t>((head - 20) / 4 << 4);
    p[33] = flags;
    put16(p, 34, window);
    std::copy(options.begin(), options.end(), p.begin() + 40);
    std::copy(payload.begin(), payload.end(), p.begin() + static_cast<std::ptrdiff_t>(head));
    Bytes pseudo(12, 0);
    std::copy_n(p.begin() + 12, 8, pseudo.begin());
    pseudo[9] = 6;
    put16(pseudo, 10, static_cast<std::uint32_t>(p.size() - 20));
    put16(p, 36, fold(add(p.data() + 20, p.size() - 20, add(pseudo.data(), 12))));
    return p;
}

class StackTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = Interface::create(1420);
        ASSERT_TRUE(made) << made.error().message;
        iface = std::move(*made);
        ASSERT_TRUE(iface->set_address(v4(10, 9, 0, 2), 24));
        ASSERT_TRUE(iface->add_default_ipv4_route(v4(10, 9, 0, 1)));
    }

    // Feeds packets in; returns what the stack sent meanwhile.
    std::deque<Packet> poll(std::deque<Packet> in = {}) {
        std::deque<Packet> out;
        iface->poll(in, out);
        EXPECT_TRUE(in.empty());
        return out;
    }

    // Connects and completes the handshake; returns the peer's view.
    struct Peer {
        std::uint16_t port;      // our local port
        std::uint32_t our_next;  // next sequence number we send
        std::uint32_t peer_next; // next sequence number the peer sends
    };
    // `sack`: the peer's answer offers selective acknowledgements, and
    // scales its window by 16 (a window field of 65535 is then 1 MiB).
    // `mss`: the largest segment the peer takes (536 bytes when 0).
    Peer establish(SocketHandle h, std::uint16_t local_port, bool sack = false, std::uint16_t mss = 0) {
        EXPECT_TRUE(iface->connect(h, v4(10, 9, 0, 1), 80, local_port));
        auto out = poll();
        EXPECT_EQ(out.size(), 1u);
        if (out.empty()) return {};
        const Packet& syn = out.front();
        EXPECT_EQ(syn[9], 6);
        EXPECT_EQ(Bytes(syn.begin() + 12, syn.begin() + 20), (Bytes{10, 9, 0, 2, 10, 9, 0, 1}));
        EXPECT_EQ(be16(syn, 20), local_port);
        EXPECT_EQ(be16(syn, 22), 80);
        EXPECT_EQ(syn[33], SYN);
        EXPECT_EQ(iface->state(h), TcpState::SynSent);
        const std::uint32_t isn = be32(syn, 24);
        Peer peer{local_port, isn + 1, 5000};
        Bytes options = sack ? Bytes{1, 1, 4, 2, 1, 3, 3, 4} : Bytes{};
        if (mss)
            options.insert(options.end(), {2, 4, static_cast<std::uint8_t>(mss >> 8), static_cast<std::uint8_t>(mss)});
        poll({segment(v4(10, 9, 0, 2), 80, local_port, peer.peer_next - 1, peer.our_next, SYN | ACK, {}, 65535,
                      options)});
        EXPECT_EQ(iface->state(h), TcpState::Established);
        return peer;
    }

    // Hands `data` to the socket from `offered` on, as far as its send
    // room allows.
    void offer(SocketHandle h, const std::string& data, std::size_t& offered) {
        while (offered < data.size()) {
            const std::size_t room = iface->send_room(h);
            if (room == 0) break;
            const auto n = iface->enqueue(
                h, std::span(reinterpret_cast<const std::uint8_t*>(data.data()) + offered,
                             std::min(room, data.size() - offered)));
            if (n == 0) break;
            offered += n;
        }
    }

    // The sequence range of a data segment the stack sent.
    struct Sent {
        std::uint32_t start, end;
    };
    // One round: offers more of `data`, feeds `in`, and returns the data
    // segments the stack sent.
    std::vector<Sent> send_round(SocketHandle h, const std::string& data, std::size_t& offered,
                                 std::deque<Packet> in = {}) {
        offer(h, data, offered);
        std::vector<Sent> sent;
        for (const auto& p : poll(std::move(in)))
            if (p.size() > 40) sent.push_back({be32(p, 24), be32(p, 24) + static_cast<std::uint32_t>(p.size() - 40)});
        return sent;
    }

    // Slow start, one acknowledgement a round, until a flight holds
    // `segments` segments (ten rounds at most); returns the last flight.
    // Rounds of slow start, each flight acknowledged whole, until one holds
    // `segments`; `between_rounds` runs before each acknowledgement (a
    // clock moving a round trip).
    std::vector<Sent> grow_flight(SocketHandle h, const Peer& peer, const std::string& data, std::size_t& offered,
                                  std::size_t segments, const std::function<void()>& between_rounds = {}) {
        std::vector<Sent> flight;
        std::deque<Packet> acks;
        for (int round = 0; round < 10; ++round) {
            flight = send_round(h, data, offered, std::move(acks));
            if (flight.size() >= segments) break;
            if (between_rounds) between_rounds();
            acks = {peer_ack(peer, flight.back().end)};
        }
        return flight;
    }

    // An acknowledgement from the peer, with TCP options.
    static Packet peer_ack(const Peer& peer, std::uint32_t cumulative, const Bytes& options = {}) {
        return segment(v4(10, 9, 0, 2), 80, peer.port, peer.peer_next, cumulative, ACK, {}, 65535, options);
    }

    std::unique_ptr<Interface> iface;
};

// One SACK block (with the two padding bytes in front).
Bytes sack_block(std::uint32_t left, std::uint32_t right) {
    Bytes block{1, 1, 5, 10, 0, 0, 0, 0, 0, 0, 0, 0};
    put32(block, 4, left);
    put32(block, 8, right);
    return block;
}

TEST_F(StackTest, ConnectRefusals) {
    const auto h = iface->add_tcp_socket();
    IpAddress v6;
    v6.v6 = true;
    v6.bytes[0] = 0xfd;
    v6.bytes[15] = 1;
    const struct {
        IpAddress address;
        std::uint16_t port;
        std::uint16_t local_port;
        const char* error;
    } cases[] = {
        {v4(10, 9, 0, 1), 0, 40000, "port 0"},
        {v4(10, 9, 0, 1), 80, 0, "port 0"},
        {v4(0, 0, 0, 0), 80, 40000, "unusable address"},
        {v4(224, 0, 0, 1), 80, 40000, "unusable address"},
        {v4(255, 255, 255, 255), 80, 40000, "unusable address"},
        {v6, 80, 40000, "no source address"},  // the interface has no IPv6 address
    };
    for (const auto& c : cases) {
        auto r = iface->connect(h, c.address, c.port, c.local_port);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message, c.error);
    }
    EXPECT_TRUE(poll().empty());
    EXPECT_EQ(iface->state(h), TcpState::Closed);
    iface->remove_socket(h);
}

TEST_F(StackTest, ResetWhileConnectingEndsClosedAndSocketIsSpent) {
    const auto h = iface->add_tcp_socket();
    ASSERT_TRUE(iface->connect(h, v4(10, 9, 0, 1), 9, 41000));
    auto out = poll();
    ASSERT_EQ(out.size(), 1u);
    const std::uint32_t isn = be32(out.front(), 24);
    poll({segment(v4(10, 9, 0, 2), 9, 41000, 0, isn + 1, RST | ACK)});
    EXPECT_EQ(iface->state(h), TcpState::Closed);
    auto again = iface->connect(h, v4(10, 9, 0, 1), 9, 41001);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "socket is not closed");
    iface->remove_socket(h);
}

TEST_F(StackTest, PacketsForOtherAddressesAreDropped) {
    const auto h = iface->add_tcp_socket();
    auto peer = establish(h, 42000);
    // The same data segment, sent to an address that is not ours.
    poll({segment(v4(10, 9, 0, 3), 80, peer.port, peer.peer_next, peer.our_next, ACK | PSH, "stray")});
    EXPECT_FALSE(iface->has_received(h));
    poll({segment(v4(10, 9, 0, 2), 80, peer.port, peer.peer_next, peer.our_next, ACK | PSH, "hello")});
    ASSERT_TRUE(iface->has_received(h));
    const auto run = iface->peek_received(h);
    EXPECT_EQ(std::string(run.begin(), run.end()), "hello");
    iface->remove_socket(h);
}

TEST_F(StackTest, ReceivedBytesWaitUntilTakenAndFinComesAfterThem) {
    int wakes = 0;
    const auto h = iface->add_tcp_socket([&] { ++wakes; });
    auto peer = establish(h, 43000);
    EXPECT_GT(wakes, 0);  // connected
    auto send = [&](const std::string& data) {
        auto out = poll({segment(v4(10, 9, 0, 2), 80, peer.port, peer.peer_next, peer.our_next, ACK | PSH, data)});
        peer.peer_next += static_cast<std::uint32_t>(data.size());
        return out;
    };
    const std::string a(600, 'a'), b(700, 'b');
    send(a);
    send(b);
    EXPECT_EQ(iface->received_size(h), 1300u);
    // Runs in order, across segments, from where the owner stopped.
    iface->discard_received(h, 500);
    std::array<std::span<const std::uint8_t>, 4> runs;
    ASSERT_EQ(iface->peek_received(h, runs), 2u);
    EXPECT_EQ(std::string(runs[0].begin(), runs[0].end()), std::string(100, 'a'));
    EXPECT_EQ(std::string(runs[1].begin(), runs[1].end()), b);
    EXPECT_EQ(iface->peek_received(h).size(), 100u);
    iface->discard_received(h, 100 + 300);
    auto run = iface->peek_received(h);
    EXPECT_EQ(std::string(run.begin(), run.end()), std::string(400, 'b'));

    // The peer's FIN: CloseWait, and the bytes before it still wait.
    poll({segment(v4(10, 9, 0, 2), 80, peer.port, peer.peer_next, peer.our_next, ACK | FIN)});
    EXPECT_EQ(iface->state(h), TcpState::CloseWait);
    EXPECT_TRUE(iface->peer_finished(h));
    EXPECT_EQ(iface->received_size(h), 400u);
    EXPECT_TRUE(iface->can_send(h));
    iface->discard_received(h, 400);

    // Our close sends a FIN; removal leaves the rest to the stack.
    iface->close(h);
    EXPECT_EQ(iface->state(h), TcpState::Closed);
    EXPECT_FALSE(iface->failed(h));
    bool fin_seen = false;
    for (const auto& p : poll())
        if (p[33] & FIN) fin_seen = true;
    EXPECT_TRUE(fin_seen);
    iface->remove_socket(h);
}

// Segments from a path that loses and reorders: runs that grow at their
// end beyond a hole (the common case, which the out-of-order queue takes
// without walking it), a new run after a second hole, holes filled in the
// middle and at the head, copies of what is held, a longer copy over a
// shorter segment and one that overlaps two. Whatever the order, the bytes
// come out whole and in order, and every SACK block sent covers only bytes
// that arrived.
TEST_F(StackTest, SegmentsOutOfOrderComeOutWholeAndBlocksCoverOnlyWhatArrived) {
    const auto h = iface->add_tcp_socket();
    auto peer = establish(h, 49400, true);
    constexpr std::uint32_t SEG = 500;
    std::string stream(40 * SEG, 0);
    for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    const std::uint32_t base = peer.peer_next;
    std::vector<bool> arrived(stream.size(), false);
    std::string out;
    std::size_t blocks_seen = 0;
    // Feeds bytes [from, from + length) of the stream and checks what the
    // stack answers.
    auto feed = [&](std::uint32_t from, std::uint32_t length) {
        const auto answers = poll({segment(v4(10, 9, 0, 2), 80, peer.port, base + from, peer.our_next, ACK | PSH,
                                           stream.substr(from, length))});
        for (std::uint32_t i = from; i < from + length; ++i) arrived[i] = true;
        for (const auto& a : answers) {
            const std::size_t end = 20 + (a[32] >> 4) * 4u;
            for (std::size_t o = 40; o < end && a[o] != 0;) {
                if (a[o] == 1) {
                    ++o;
                    continue;
                }
                if (a[o] == 5)
                    for (std::size_t b = o + 2; b + 8 <= o + a[o + 1]; b += 8) {
                        const std::uint32_t left = be32(a, b) - base, right = be32(a, b + 4) - base;
                        ASSERT_LT(left, right);
                        ASSERT_LE(right, stream.size());
                        for (std::uint32_t i = left; i < right; ++i)
                            ASSERT_TRUE(arrived[i]) << "block " << left << "-" << right << " covers " << i;
                        ++blocks_seen;
                    }
                o += std::max<std::size_t>(a[o + 1], 2);
            }
        }
        while (iface->received_size(h) > 0) {
            const auto run = iface->peek_received(h);
            out.append(run.begin(), run.end());
            iface->discard_received(h, run.size());
        }
    };
    auto segments = [&](std::uint32_t first, std::uint32_t last) {
        for (std::uint32_t k = first; k <= last; ++k) feed(k * SEG, SEG);
    };
    segments(1, 5);                   // beyond a hole at 0: a run growing at its end
    segments(8, 9);                   // a second run after a second hole
    segments(6, 6);                   // the second hole half filled
    feed(3 * SEG, SEG);               // a copy of what is held
    segments(10, 14);                 // the second run grows at its end
    feed(12 * SEG, 2 * SEG);          // a longer copy over a shorter segment
    feed(13 * SEG + 200, SEG);        // a copy overlapping two segments
    segments(16, 18);                 // a third run
    segments(7, 7);                   // the second hole filled: runs join
    EXPECT_TRUE(out.empty()) << "bytes came out before the first hole was filled";
    segments(0, 0);                   // the head filled
    EXPECT_EQ(out, stream.substr(0, 15 * SEG));
    segments(19, 25);                 // beyond the hole at 15 again
    segments(15, 15);
    segments(26, 39);
    EXPECT_EQ(out, stream);
    EXPECT_GT(blocks_seen, 10u);
    iface->remove_socket(h);
}

TEST_F(StackTest, HalfCloseKeepsReceivingUntilThePeerFinishes) {
    const auto h = iface->add_tcp_socket();
    auto peer = establish(h, 43500);
    const std::string request = "request";
    EXPECT_EQ(iface->enqueue(h, std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size())),
              request.size());
    iface->shutdown_send(h);
    std::string on_wire;
    bool fin = false;
    for (const auto& p : poll()) {
        on_wire.append(p.begin() + 40, p.end());
        fin = fin || (p[33] & FIN);
    }
    EXPECT_EQ(on_wire, request);
    EXPECT_TRUE(fin);
    EXPECT_EQ(iface->send_room(h), 0u);
    peer.our_next += static_cast<std::uint32_t>(request.size()) + 1;  // data and FIN

    // The answer still arrives, then the peer's FIN ends the connection cleanly.
    const std::string answer(3000, 'z');
    poll({segment(v4(10, 9, 0, 2), 80, peer.port, peer.peer_next, peer.our_next, ACK | PSH, answer)});
    peer.peer_next += static_cast<std::uint32_t>(answer.size());
    EXPECT_EQ(iface->received_size(h), answer.size());
    poll({segment(v4(10, 9, 0, 2), 80, peer.port, peer.peer_next, peer.our_next, ACK | FIN)});
    EXPECT_TRUE(iface->peer_finished(h));
    EXPECT_FALSE(iface->failed(h));
    EXPECT_EQ(iface->received_size(h), answer.size());  // still the owner's to take
    iface->discard_received(h, answer.size());
    iface->remove_socket(h);
}

TEST_F(StackTest, ResetFromThePeerIsAFailure) {
    int wakes = 0;
    const auto h = iface->add_tcp_socket([&] { ++wakes; });
    auto peer = establish(h, 43700);
    const int before = wakes;
    poll({segment(v4(10, 9, 0, 2), 80, peer.port, peer.peer_next, peer.our_next, RST | ACK)});
    EXPECT_GT(wakes, before);
    EXPECT_TRUE(iface->failed(h));
    EXPECT_EQ(iface->state(h), TcpState::Closed);
    iface->remove_socket(h);
}

// A connection we closed first waits in TIME_WAIT for minutes. Its local
// port stays taken for that one peer address and port, and only for it:
// a busy client drawing random ports would otherwise run out of them.
TEST_F(StackTest, ALocalPortInTimeWaitIsTakenOnlyForItsOwnPeer) {
    const auto first = iface->add_tcp_socket();
    auto peer = establish(first, 44100);
    iface->shutdown_send(first);
    bool fin = false;
    for (const auto& p : poll()) fin = fin || (p[33] & FIN);
    ASSERT_TRUE(fin);
    poll({segment(v4(10, 9, 0, 2), 80, peer.port, peer.peer_next, peer.our_next + 1, ACK | FIN)});
    iface->remove_socket(first);  // the stack keeps the connection in TIME_WAIT

    const struct {
        std::uint16_t port;
        bool taken;
    } cases[] = {{80, true}, {81, false}};
    for (const auto& c : cases) {
        const auto h = iface->add_tcp_socket();
        const auto r = iface->connect(h, v4(10, 9, 0, 1), c.port, 44100);
        if (c.taken) {
            ASSERT_FALSE(r) << c.port;
            EXPECT_EQ(r.error().kind, Interface::ConnectError::Kind::local_port_taken);
            EXPECT_TRUE(poll().empty());
        } else {
            ASSERT_TRUE(r) << c.port << ": " << r.error().message;
            const auto out = poll();
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(be16(out.front(), 20), 44100);
            EXPECT_EQ(out.front()[33], SYN);
        }
        iface->remove_socket(h);
    }
}

// An answer from the name server 10.9.0.1 to the DNS query `query` (a
// packet the stack sent): one A record with `address`.
Bytes dns_answer(const Bytes& query, const IpAddress& address) {
    std::size_t end = 28 + 12;
    while (end < query.size() && query[end]) end += query[end] + 1u;
    const Bytes question(query.begin() + 40, query.begin() + static_cast<std::ptrdiff_t>(end + 5));
    Bytes dns{query[28], query[29], 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
    dns.insert(dns.end(), question.begin(), question.end());
    dns.insert(dns.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4});
    dns.insert(dns.end(), address.bytes.begin(), address.bytes.begin() + 4);
    Bytes p(28 + dns.size(), 0);
    p[0] = 0x45;
    put16(p, 2, static_cast<std::uint32_t>(28 + dns.size()));
    p[8] = 64;
    p[9] = 17;
    std::copy_n(query.begin() + 16, 4, p.begin() + 12);  // from the server
    std::copy_n(query.begin() + 12, 4, p.begin() + 16);  // to the asker
    put16(p, 10, fold(add(p.data(), 20)));
    put16(p, 20, be16(query, 22));
    put16(p, 22, be16(query, 20));
    put16(p, 24, static_cast<std::uint32_t>(8 + dns.size()));  // no UDP checksum
    std::copy(dns.begin(), dns.end(), p.begin() + 28);
    return p;
}

// A name no earlier look-up of this process asked for: the DNS client and
// its cache belong to the process, not to one interface.
std::string fresh_name(const std::string& label) {
    static int made = 0;
    return label + ".n" + std::to_string(++made) + ".example";
}

// The DNS client asks for a bounded number of names at once. Look-ups
// beyond that wait their turn rather than fail: a page naming a hundred
// hosts must not see the later ones as unreachable.
TEST_F(StackTest, LookupsBeyondTheClientsTableWaitTheirTurn) {
    const IpAddress server = v4(10, 9, 0, 1);
    ASSERT_TRUE(iface->set_dns_servers(std::span(&server, 1)));
    constexpr int NAMES = 100;
    std::map<int, std::optional<IpAddress>> answers;
    for (int i = 0; i < NAMES; ++i)
        iface->resolve(fresh_name("host" + std::to_string(i)), [&answers, i](std::optional<IpAddress> a) {
            answers[i] = a;
        });
    EXPECT_TRUE(answers.empty());
    auto asked = poll();
    ASSERT_GT(asked.size(), 0u);
    ASSERT_LT(asked.size(), static_cast<std::size_t>(NAMES));
    // Each answer lets one more query out, until every name was asked for.
    std::size_t queries = asked.size();
    for (int round = 0; round < NAMES && !asked.empty(); ++round) {
        const Bytes query = asked.front();
        asked.pop_front();
        ASSERT_EQ(query[9], 17);
        ASSERT_EQ(be16(query, 22), 53);
        for (auto& more : poll({dns_answer(query, v4(10, 9, 0, 7))})) asked.push_back(std::move(more));
        queries = std::max(queries, answers.size() + asked.size());
    }
    EXPECT_EQ(queries, static_cast<std::size_t>(NAMES));
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(NAMES));
    for (const auto& [i, a] : answers) {
        ASSERT_TRUE(a) << i;
        EXPECT_EQ(a->bytes[3], 7) << i;
    }
}

// A name written with its final dot (an absolute name) is asked for as the
// same name; one with an empty or over-long label is no name, and fails at
// once without a query (the client would send a malformed one).
TEST_F(StackTest, NamesAreAskedForInTheirWireForm) {
    const IpAddress server = v4(10, 9, 0, 1);
    ASSERT_TRUE(iface->set_dns_servers(std::span(&server, 1)));
    const std::string one = fresh_name("one"), two = fresh_name("two");
    // The query's form of a name: each label after its length, then the root.
    auto wire_form = [](const std::string& name) {
        Bytes out;
        std::size_t start = 0;
        for (std::size_t dot; (dot = name.find('.', start)) != std::string::npos; start = dot + 1) {
            out.push_back(static_cast<std::uint8_t>(dot - start));
            out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                       name.begin() + static_cast<std::ptrdiff_t>(dot));
        }
        out.push_back(static_cast<std::uint8_t>(name.size() - start));
        out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.end());
        out.push_back(0);
        return out;
    };
    const struct {
        std::string name, other_form;
        Bytes wire;
    } cases[] = {
        {one, one + ".", wire_form(one)},
        {two + ".", two, wire_form(two)},
    };
    for (const auto& c : cases) {
        std::optional<std::optional<IpAddress>> answer;
        iface->resolve(c.name, [&answer](std::optional<IpAddress> a) { answer = a; });
        auto asked = poll();
        ASSERT_EQ(asked.size(), 1u) << c.name;
        const Bytes& q = asked.front();
        ASSERT_GE(q.size(), 40 + c.wire.size() + 4) << c.name;
        EXPECT_EQ(Bytes(q.begin() + 40, q.begin() + 40 + static_cast<std::ptrdiff_t>(c.wire.size())), c.wire)
            << c.name;
        EXPECT_EQ(be16(q, 40 + c.wire.size()), 1) << c.name;  // an A record
        poll({dns_answer(q, v4(10, 9, 0, 7))});
        ASSERT_TRUE(answer && *answer) << c.name;
        EXPECT_EQ((*answer)->bytes[3], 7) << c.name;
        // Asked again in the other form, the name is answered from the cache.
        answer.reset();
        iface->resolve(c.other_form, [&answer](std::optional<IpAddress> a) { answer = a; });
        EXPECT_TRUE(answer && *answer) << c.other_form;
        EXPECT_TRUE(poll().empty()) << c.other_form;
    }
    const std::string not_names[] = {"host..example", ".host.example", "host.example..", ".",
                                     std::string(64, 'a') + ".example"};
    for (const auto& name : not_names) {
        std::optional<std::optional<IpAddress>> answer;
        iface->resolve(name, [&answer](std::optional<IpAddress> a) { answer = a; });
        EXPECT_TRUE(answer && !*answer) << name;
        EXPECT_TRUE(poll().empty()) << name;
    }
}

TEST_F(StackTest, EnqueuedBytesLeaveInOrderWithinSendRoom) {
    const auto h = iface->add_tcp_socket();
    auto peer = establish(h, 44000);
    poll();  // the ACK of the handshake
    EXPECT_GT(iface->send_room(h), 4096u);
    std::string sent;
    for (int i = 0; i < 3; ++i) {
        const std::string chunk(1000, static_cast<char>('x' + i));
        iface->enqueue(h, std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
        sent += chunk;
    }
    // The congestion window lets part out at first; acknowledging what
    // arrived releases the rest.
    std::string on_wire;
    std::deque<Packet> acks;
    for (int round = 0; round < 10 && on_wire.size() < sent.size(); ++round) {
        for (const auto& p : poll(std::move(acks))) {
            if (p.size() <= 40) continue;
            EXPECT_EQ(be32(p, 24), peer.our_next + on_wire.size());
            on_wire.append(p.begin() + 40, p.end());
        }
        acks = {segment(v4(10, 9, 0, 2), 80, peer.port, peer.peer_next,
                        peer.our_next + static_cast<std::uint32_t>(on_wire.size()), ACK)};
    }
    EXPECT_EQ(on_wire, sent);
    iface->remove_socket(h);
    // A reset for a removed socket is harmless.
    poll({segment(v4(10, 9, 0, 2), 80, peer.port, peer.peer_next, peer.our_next, RST)});
}

// Steps the stack's clock by hand for the length of a test. It never goes
// back, from one test to the next either: the stack's timers wait for a
// clock that went back to catch up.
class ManualClock {
public:
    ManualClock() : now_(std::max(Interface::now_ms(), latest_)) { Interface::set_manual_clock(now_); }
    ~ManualClock() {
        latest_ = now_;
        Interface::set_manual_clock(std::nullopt);
    }
    void advance(Interface& iface, std::uint32_t ms) {
        now_ += ms;
        Interface::set_manual_clock(now_);
        iface.run_timers();
    }

private:
    std::uint32_t now_;
    static inline std::uint32_t latest_ = 0;
};

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A lost SYN goes again after the first timeout of a path not yet
// measured, a second (RFC 6298); the next wait is twice as long, and no
// wait is longer than three seconds.
TEST_F(StackTest, ALostSynGoesAgainAfterASecondThenBacksOff) {
    ManualClock clock;
    const auto h = iface->add_tcp_socket();
    ASSERT_TRUE(iface->connect(h, v4(10, 9, 0, 1), 9, 41100));
    auto first = poll();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(first.front()[33], SYN);
    auto wait_for_syn = [&] {
        for (int waited = 10; waited <= 10000; waited += 10) {
            clock.advance(*iface, 10);
            for (const auto& p : poll())
                if (p[33] == SYN) return waited;
        }
        return -1;
    };
    // On a timer that ticks every 100 ms.
    const int first_wait = wait_for_syn();
    EXPECT_GE(first_wait, 900);
    EXPECT_LE(first_wait, 1000) << "a lost SYN stalls the connection for longer than a second";
    const int second_wait = wait_for_syn();
    EXPECT_GE(second_wait, 1900) << "no back-off";
    EXPECT_LE(second_wait, 2100);
    for (int i = 0; i < 2; ++i) {
        const int later_wait = wait_for_syn();
        EXPECT_GE(later_wait, 2900);
        EXPECT_LE(later_wait, 3100) << "a connection attempt waits at most three seconds between SYNs";
    }
    iface->remove_socket(h);
}

// With the peer's window closed the stack probes with one byte. A peer
// that drops that byte must still find every later segment where it
// expects it; a probe that moved the next sequence number past the byte
// made every later acknowledgement fall outside the peer's window, and a
// download through a reader that paused froze for good.
TEST_F(StackTest, ZeroWindowProbeLeavesTheNextSequenceNumber) {
    ManualClock clock;
    const auto h = iface->add_tcp_socket();
    auto peer = establish(h, 47000);
    poll({segment(v4(10, 9, 0, 2), 80, peer.port, peer.peer_next, peer.our_next, ACK, "", 0)});
    const std::string data(2000, 'd');
    ASSERT_EQ(iface->enqueue(h, bytes_of(data)), data.size());
    for (const auto& p : poll()) EXPECT_LE(p.size(), 40u);  // nothing fits a closed window

    bool probed = false;
    for (int step = 0; step < 100 && !probed; ++step) {
        clock.advance(*iface, 250);
        for (const auto& p : poll()) {
            if (p.size() != 41) continue;
            EXPECT_EQ(be32(p, 24), peer.our_next);
            probed = true;
        }
    }
    ASSERT_TRUE(probed);

    // The peer dropped the byte and sends data of its own, window still shut.
    auto out = poll({segment(v4(10, 9, 0, 2), 80, peer.port, peer.peer_next, peer.our_next, ACK | PSH, "ping", 0)});
    peer.peer_next += 4;
    for (int step = 0; step < 4 && out.empty(); ++step) {
        clock.advance(*iface, 250);
        out = poll();
    }
    bool acked = false;
    for (const auto& p : out) {
        if (p.size() != 40) continue;
        EXPECT_EQ(be32(p, 24), peer.our_next) << "acknowledgement beyond the probe's byte";
        EXPECT_EQ(be32(p, 28), peer.peer_next);
        acked = true;
    }
    EXPECT_TRUE(acked);

    // The window opens: the data goes out from its first byte.
    std::string on_wire;
    std::deque<Packet> in = {segment(v4(10, 9, 0, 2), 80, peer.port, peer.peer_next, peer.our_next, ACK)};
    for (int round = 0; round < 20 && on_wire.size() < data.size(); ++round) {
        for (const auto& p : poll(std::move(in))) {
            if (p.size() <= 40) continue;
            EXPECT_EQ(be32(p, 24), peer.our_next + on_wire.size());
            on_wire.append(p.begin() + 40, p.end());
        }
        in = {segment(v4(10, 9, 0, 2), 80, peer.port, peer.peer_next,
                      peer.our_next + static_cast<std::uint32_t>(on_wire.size()), ACK)};
    }
    EXPECT_EQ(on_wire, data);
    iface->remove_socket(h);
}

// Segments lost on the way come back through fast retransmits (one
// segment put back in the middle of the sent list) and retransmission
// timeouts (the whole list requeued), while new data keeps being added at
// the list's end: the stream arrives whole and in order, and the stack's
// own check of its send list holds throughout.
TEST_F(StackTest, LossesAndRetransmissionsKeepTheStreamWhole) {
    ManualClock clock;
    const auto h = iface->add_tcp_socket();
    auto peer = establish(h, 48000);
    std::string data(200000, '\0');
    std::uint32_t x = 12345;
    for (auto& ch : data) {
        x = x * 1103515245u + 12345u;
        ch = static_cast<char>('a' + (x >> 16) % 26);
    }
    std::size_t offered = 0;
    std::string received;
    std::uint32_t rcv_next = peer.our_next;
    std::deque<Packet> acks;
    unsigned segments = 0, dropped = 0;
    for (int round = 0; round < 5000 && received.size() < data.size(); ++round) {
        offer(h, data, offered);
        auto out = poll(std::move(acks));
        acks.clear();
        for (const auto& p : out) {
            if (p.size() <= 40) continue;
            const std::uint32_t seq = be32(p, 24);
            // Every 13th segment sent is lost; out-of-order segments are
            // not kept, so the peer acknowledges only what is in order.
            if (++segments % 13 == 0) {
                ++dropped;
                continue;
            }
            if (seq == rcv_next) {
                received.append(p.begin() + 40, p.end());
                rcv_next += static_cast<std::uint32_t>(p.size() - 40);
            }
            acks.push_back(segment(v4(10, 9, 0, 2), 80, peer.port, peer.peer_next, rcv_next, ACK));
        }
        if (acks.empty()) clock.advance(*iface, 100);
    }
    EXPECT_GT(dropped, 10u);
    // Each loss that cut the window is counted, for the device's pacing.
    EXPECT_GT(iface->congestion_events(), 0u);
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
    iface->remove_socket(h);
}

// A peer behind a tunnel that merges segments acknowledges many at once.
// In slow start each such acknowledgement must grow the window by what it
// covers: the window doubles every round trip. (Growth capped at two
// segments per acknowledgement added two segments a round.)
TEST_F(StackTest, SlowStartDoublesWithOneAcknowledgementPerRound) {
    ManualClock clock;
    const auto h = iface->add_tcp_socket();
    auto peer = establish(h, 48200, true);
    const std::string data(2000000, 'x');
    std::size_t offered = 0;
    std::uint32_t rcv_next = peer.our_next;
    std::deque<Packet> acks;
    std::vector<std::size_t> per_round;
    for (int round = 0; round < 6; ++round) {
        const auto sent = send_round(h, data, offered, std::move(acks));
        for (const auto& seg : sent) {
            ASSERT_EQ(seg.start, rcv_next);
            rcv_next = seg.end;
        }
        per_round.push_back(sent.size());
        // One acknowledgement for the whole round.
        acks = {peer_ack(peer, rcv_next)};
    }
    ASSERT_GE(per_round.front(), 2u);
    for (std::size_t i = 1; i < per_round.size(); ++i)
        EXPECT_EQ(per_round[i], 2 * per_round[i - 1]) << "round " << i;
    iface->remove_socket(h);
}

// A hole sent again in recovery and lost again: once the peer reports
// data sent well after that retransmission, the hole goes a third time
// without waiting for the retransmission timer (which this test never lets
// run: the clock stands still).
TEST_F(StackTest, ARetransmissionLostAgainIsSentAgainBeforeTheTimer) {
    ManualClock clock;
    const auto h = iface->add_tcp_socket();
    auto peer = establish(h, 48100, true);
    const std::string data(400000, 'x');
    std::size_t offered = 0;
    // Everything arrives until the window holds a few dozen segments.
    std::uint32_t rcv_next = peer.our_next;
    std::deque<Packet> acks;
    for (int round = 0; round < 100 && rcv_next - peer.our_next < 60000; ++round) {
        for (const auto& seg : send_round(h, data, offered, std::move(acks))) {
            if (seg.start == rcv_next) rcv_next = seg.end;
            acks.push_back(peer_ack(peer, rcv_next));
        }
    }
    ASSERT_GE(rcv_next - peer.our_next, 60000u);
    // The next segment is lost, and so is its first copy sent again; every
    // other segment arrives and is reported in one SACK block.
    const std::uint32_t lost = rcv_next;
    std::uint32_t held_left = 0, held_right = 0;
    int copies_of_lost = 0;
    for (int round = 0; round < 500 && copies_of_lost < 3; ++round) {
        for (const auto& seg : send_round(h, data, offered, std::move(acks))) {
            if (seg.start == lost) {
                ++copies_of_lost;
                continue;
            }
            if (held_left == 0) held_left = seg.start;
            if (seg.end - held_right < 0x80000000u || held_right == 0) held_right = seg.end;
            acks.push_back(peer_ack(peer, lost, sack_block(held_left, held_right)));
        }
        if (acks.empty()) break;  // nothing more will come without the timer
    }
    EXPECT_EQ(copies_of_lost, 3);
    iface->remove_socket(h);
}

// The last flight of a transfer loses its first ten segments; the ten go
// again, and the first copy is lost too. Nothing new follows the copies
// (there is nothing more to send), but the peer reports the later copies
// held: the first hole, sent before them, goes a third time at once.
TEST_F(StackTest, ACopyLostAgainShowsFromLaterCopiesHeld) {
    ManualClock clock;
    const auto h = iface->add_tcp_socket();
    auto peer = establish(h, 49100, true);
    // Slow start sends 10, 20 and 40 segments (of 536 bytes: the fake peer
    // states no segment size): then all of it is out.
    const std::string data(70 * 536, 'x');
    std::size_t offered = 0;
    const auto flight = grow_flight(h, peer, data, offered, 40);
    ASSERT_EQ(flight.size(), 40u);
    ASSERT_EQ(flight.back().end - peer.our_next, data.size());
    const std::uint32_t lost = flight.front().start;
    std::deque<Packet> acks;
    for (std::size_t i = 10; i < flight.size(); ++i)
        acks.push_back(peer_ack(peer, lost, sack_block(flight[10].start, flight[i].end)));
    std::set<std::uint32_t> copies;
    for (const auto& seg : send_round(h, data, offered, std::move(acks))) copies.insert(seg.start);
    for (std::size_t i = 0; i < 10; ++i) ASSERT_TRUE(copies.count(flight[i].start)) << "hole " << i;
    // The copies of holes 1 to 9 arrive, the first one's does not.
    acks.clear();
    for (std::size_t j = 1; j < 10; ++j) {
        Bytes blocks = sack_block(flight[1].start, flight[j].end);
        if (j < 9) {
            const Bytes later = sack_block(flight[10].start, flight.back().end);
            blocks.insert(blocks.end(), later.begin() + 4, later.end());
            blocks[3] = 18;  // one option of two blocks
        } else {
            blocks = sack_block(flight[1].start, flight.back().end);
        }
        acks.push_back(peer_ack(peer, lost, blocks));
    }
    bool third = false;
    for (const auto& seg : send_round(h, data, offered, std::move(acks)))
        if (seg.start == lost) third = true;
    EXPECT_TRUE(third) << "the lost copy waits for the retransmission timer";
    iface->remove_socket(h);
}

// A burst that loses most of a window: the holes go again as far as the
// window allows as soon as the losses show, not one per duplicate
// acknowledgement (which could resend no more holes than segments arrived).
TEST_F(StackTest, RecoveryAfterABurstLossResendsTheHolesAtOnce) {
    ManualClock clock;
    const auto h = iface->add_tcp_socket();
    auto peer = establish(h, 48300, true);
    const std::string data(2000000, 'x');
    std::size_t offered = 0;
    // Slow start, one acknowledgement a round, until a flight holds 40 segments.
    std::uint32_t rcv_next = peer.our_next;
    std::vector<Sent> flight;
    std::deque<Packet> acks;
    for (int round = 0; round < 10; ++round) {
        flight = send_round(h, data, offered, std::move(acks));
        if (flight.size() >= 40) break;
        rcv_next = flight.back().end;
        acks = {peer_ack(peer, rcv_next)};
    }
    ASSERT_GE(flight.size(), 40u);
    // Of this flight only the last quarter arrives; each arrival is
    // reported in a SACK block.
    const std::size_t first_arrived = flight.size() * 3 / 4;
    acks.clear();
    for (std::size_t i = first_arrived; i < flight.size(); ++i)
        acks.push_back(peer_ack(peer, rcv_next, sack_block(flight[first_arrived].start, flight[i].end)));
    std::set<std::uint32_t> lost;
    for (std::size_t i = 0; i < first_arrived; ++i) lost.insert(flight[i].start);
    std::set<std::uint32_t> resent;
    for (const auto& seg : send_round(h, data, offered, std::move(acks)))
        if (lost.count(seg.start)) resent.insert(seg.start);
    // Every hole but at most the few that the first duplicates leave.
    EXPECT_GE(resent.size(), lost.size() - 3) << "of " << lost.size() << " holes";
    iface->remove_socket(h);
}

// One segment lost at random in slow start, on a path whose round trip
// shows no queue (the clock stands still): the window before the loss is
// kept through the recovery, and slow start goes on after it. A
// loss-driven answer cut it to 0.7 and grew it by a sixteenth a round.
TEST_F(StackTest, ARandomLossInSlowStartKeepsTheWindowGrowing) {
    ManualClock clock;
    const auto h = iface->add_tcp_socket();
    auto peer = establish(h, 48400, true);
    // The stack times a segment only once its tick counter has started.
    clock.advance(*iface, 200);
    const std::string data(8000000, 'x');
    std::size_t offered = 0;
    std::deque<Packet> acks;
    auto flight = grow_flight(h, peer, data, offered, 40);
    ASSERT_GE(flight.size(), 40u);
    const std::size_t before = flight.size();
    // The sixth segment of the flight is lost; the rest arrive, each
    // reported as it comes.
    const std::uint32_t lost = flight[5].start;
    acks.clear();
    for (std::size_t i = 0; i < 5; ++i) acks.push_back(peer_ack(peer, flight[i].end));
    for (std::size_t i = 6; i < flight.size(); ++i)
        acks.push_back(peer_ack(peer, lost, sack_block(flight[6].start, flight[i].end)));
    std::uint32_t highest = flight.back().end;
    bool hole_resent = false;
    std::size_t new_segments = 0;
    for (const auto& seg : send_round(h, data, offered, std::move(acks))) {
        if (seg.start == lost) hole_resent = true;
        if (seg.end - highest < 0x80000000u) {
            highest = seg.end;
            ++new_segments;
        }
    }
    ASSERT_TRUE(hole_resent);
    // What the peer holds has left the network: as much new data went in
    // its place, one segment for each duplicate.
    EXPECT_GE(new_segments, before - 8);
    // The hole and everything after it arrive: the recovery is over. Then
    // one acknowledgement a round.
    acks = {peer_ack(peer, highest)};
    std::vector<std::size_t> per_round;
    for (int round = 0; round < 3; ++round) {
        const auto sent = send_round(h, data, offered, std::move(acks));
        ASSERT_FALSE(sent.empty());
        per_round.push_back(sent.size());
        acks = {peer_ack(peer, sent.back().end)};
    }
    EXPECT_GE(per_round[0], before) << "the window was cut";
    EXPECT_GE(per_round[2], 3 * per_round[0]) << "slow start did not go on";
    iface->remove_socket(h);
}

// Round trips of 40 ms: the retransmission timeout follows them (the
// round trip and at least 200 ms for its variation, from samples timed in
// microseconds), and doubles with each timeout in a row. The stack's own
// estimate, counted in 100 ms ticks from a first guess of 3 s, waited a
// second and more.
TEST_F(StackTest, TheRetransmissionTimeoutFollowsTheRoundTripAndBacksOff) {
    ManualClock clock;
    const auto h = iface->add_tcp_socket();
    auto peer = establish(h, 48500, true);
    clock.advance(*iface, 200);
    const std::string data(400000, 'x');
    std::size_t offered = 0;
    std::deque<Packet> acks;
    for (int round = 0; round < 3; ++round) {
        const auto sent = send_round(h, data, offered, std::move(acks));
        ASSERT_FALSE(sent.empty());
        clock.advance(*iface, 40);
        acks = {peer_ack(peer, sent.back().end)};
    }
    // From here on nothing arrives: the first segment goes again once the
    // timeout is over, alone (the window starts again from one segment),
    // and the next timeout waits twice as long.
    const auto sent = send_round(h, data, offered, std::move(acks));
    ASSERT_FALSE(sent.empty());
    std::size_t segments = 0;
    auto wait_for_resend = [&] {
        for (int waited = 10; waited <= 5000; waited += 10) {
            clock.advance(*iface, 10);
            segments = 0;
            bool resent = false;
            for (const auto& p : poll()) {
                if (p.size() <= 40) continue;
                ++segments;
                if (be32(p, 24) == sent.front().start) resent = true;
            }
            if (resent) return waited;
        }
        return -1;
    };
    // 240 ms, on a timer that ticks every 100 ms.
    const int first_wait = wait_for_resend();
    EXPECT_GE(first_wait, 100);
    EXPECT_LE(first_wait, 400);
    EXPECT_EQ(segments, 1u) << "the window did not start again from one segment";
    const int second_wait = wait_for_resend();
    EXPECT_GE(second_wait, 400) << "no back-off";
    EXPECT_LE(second_wait, 600);
    iface->remove_socket(h);
}

// A connection that has not measured its path yet and then waits longer
// than a timeout starts again from the initial window (RFC 5681, section
// 4.1): a window grown long ago would otherwise go out in one burst.
TEST_F(StackTest, AfterAnIdleTimeSlowStartBeginsAgain) {
    ManualClock clock;
    const auto h = iface->add_tcp_socket();
    auto peer = establish(h, 48600, true);
    const std::string part(150000, 'x');
    std::size_t offered = 0;
    std::deque<Packet> acks;
    std::size_t largest_round = 0;
    for (int round = 0; round < 10; ++round) {
        const auto sent = send_round(h, part, offered, std::move(acks));
        if (sent.empty()) break;
        largest_round = std::max(largest_round, sent.size());
        acks = {peer_ack(peer, sent.back().end)};
    }
    ASSERT_EQ(offered, part.size());
    ASSERT_GE(largest_round, 30u);
    // All of it acknowledged; nothing more to send for a while.
    clock.advance(*iface, 4000);
    (void)poll();
    const std::string data(2000000, 'x');
    std::size_t more = 0;
    const auto sent = send_round(h, data, more);
    EXPECT_GE(sent.size(), 1u);
    EXPECT_LE(sent.size(), 10u) << "the window grown before the pause went out at once";
    iface->remove_socket(h);
}

// A peer without SACK loses two segments of a window. The acknowledgement
// that the first one's copy brings stops short of what was sent when the
// loss showed (a partial acknowledgement, RFC 6582): the second goes again
// at once, not after three more duplicates or the timeout.
TEST_F(StackTest, APartialAcknowledgementSendsTheNextHoleAtOnce) {
    ManualClock clock;
    const auto h = iface->add_tcp_socket();
    auto peer = establish(h, 48900);
    const std::string data(400000, 'x');
    std::size_t offered = 0;
    std::deque<Packet> acks;
    auto flight = grow_flight(h, peer, data, offered, 20);
    ASSERT_GE(flight.size(), 20u);
    // The fourth and the eleventh are lost: duplicates for each arrival
    // after the fourth.
    acks.clear();
    for (std::size_t i = 0; i < 3; ++i) acks.push_back(peer_ack(peer, flight[i].end));
    for (std::size_t i = 4; i < flight.size(); ++i)
        if (i != 10) acks.push_back(peer_ack(peer, flight[3].start));
    bool first_resent = false;
    for (const auto& seg : send_round(h, data, offered, std::move(acks)))
        if (seg.start == flight[3].start) first_resent = true;
    ASSERT_TRUE(first_resent);
    bool second_resent = false;
    for (const auto& seg : send_round(h, data, offered, {peer_ack(peer, flight[10].start)}))
        if (seg.start == flight[10].start) second_resent = true;
    EXPECT_TRUE(second_resent);
    iface->remove_socket(h);
}

// A two-way exchange (an echo, a call): the peer acknowledges with its own
// data, and every segment it sends repeats the acknowledgement, some with
// SACK blocks that report more of ours held, some without news. One of our
// segments is lost: the news on the peer's data counts as duplicates and
// the hole goes again at once; the segments without news reset nothing.
// Counting only bare duplicates left the hole to the retransmission timer.
TEST_F(StackTest, ALossInATwoWayExchangeIsRepairedFromTheBlocksOnThePeersData) {
    ManualClock clock;
    const auto h = iface->add_tcp_socket();
    auto peer = establish(h, 49000, true);
    const std::string data(400000, 'x');
    std::size_t offered = 0;
    auto flight = grow_flight(h, peer, data, offered, 12);
    ASSERT_GE(flight.size(), 12u);
    const std::uint32_t lost = flight.front().start;
    std::deque<Packet> from_peer;
    const std::string chunk(100, 'e');
    auto peer_data = [&](const Bytes& options) {
        from_peer.push_back(segment(v4(10, 9, 0, 2), 80, peer.port, peer.peer_next, lost, ACK | PSH, chunk, 65535,
                                    options));
        peer.peer_next += static_cast<std::uint32_t>(chunk.size());
    };
    for (std::size_t i = 1; i < 5; ++i) {
        const Bytes blocks = sack_block(flight[1].start, flight[i].end);
        peer_data(blocks);  // news: one more of ours held
        peer_data(blocks);  // the same again, riding on more of its data
    }
    bool resent = false;
    for (const auto& seg : send_round(h, data, offered, std::move(from_peer)))
        if (seg.start == lost) resent = true;
    EXPECT_TRUE(resent) << "the hole waits for the retransmission timer";
    iface->remove_socket(h);
}

// A hostile or broken peer reports our first segment held and then keeps
// acknowledging short of it (it dropped what it reported: it may renege).
// The first segment goes again, the reports are forgotten, and the
// recovery goes on from the peer's next reports: the second segment, which
// it then reports missing, goes again too, and the transfer goes on once
// everything is acknowledged.
TEST_F(StackTest, APeerThatRenegesOnTheFirstSegmentGetsItAgainAndTheTransferGoesOn) {
    ManualClock clock;
    const auto h = iface->add_tcp_socket();
    auto peer = establish(h, 49500, true);
    const std::string data(400000, 'x');
    std::size_t offered = 0;
    auto flight = grow_flight(h, peer, data, offered, 12);
    ASSERT_GE(flight.size(), 12u);
    const std::uint32_t first = flight[0].start;
    std::deque<Packet> acks;
    for (int i = 0; i < 3; ++i) acks.push_back(peer_ack(peer, first, sack_block(first, flight[0].end)));
    std::set<std::uint32_t> sent;
    for (const auto& seg : send_round(h, data, offered, std::move(acks))) sent.insert(seg.start);
    EXPECT_TRUE(sent.count(first)) << "the first segment was not sent again";
    acks.clear();
    for (std::size_t i = 3; i < flight.size(); ++i)
        acks.push_back(peer_ack(peer, first, sack_block(flight[2].start, flight[i].end)));
    sent.clear();
    for (const auto& seg : send_round(h, data, offered, std::move(acks))) sent.insert(seg.start);
    EXPECT_TRUE(sent.count(flight[1].start)) << "the second segment, reported missing, was not sent again";
    EXPECT_EQ(iface->state(h), TcpState::Established);
    const auto after = send_round(h, data, offered, {peer_ack(peer, flight.back().end)});
    EXPECT_FALSE(after.empty()) << "nothing new went once everything was acknowledged";
    iface->remove_socket(h);
}

// A flight lost whole: after the timeout the first segment goes again
// alone. Duplicates of what was in flight before the timeout then start no
// fast retransmit (RFC 6582, section 4.1): they tell nothing of the copy
// just sent, and a second copy would only double it.
TEST_F(StackTest, DuplicatesFromBeforeATimeoutStartNoFastRetransmit) {
    ManualClock clock;
    const auto h = iface->add_tcp_socket();
    auto peer = establish(h, 48700, true);
    const std::string data(400000, 'x');
    std::size_t offered = 0;
    std::deque<Packet> acks;
    auto flight = grow_flight(h, peer, data, offered, 12);
    ASSERT_GE(flight.size(), 12u);
    const std::uint32_t first = flight.front().start;
    int copies = 0;
    for (int step = 0; step < 400 && copies == 0; ++step) {
        clock.advance(*iface, 10);
        for (const auto& p : poll())
            if (p.size() > 40 && be32(p, 24) == first) ++copies;
    }
    ASSERT_EQ(copies, 1);
    // The first segment of the old flight was lost, the rest arrive late.
    acks.clear();
    for (std::size_t i = 1; i < flight.size(); ++i)
        acks.push_back(peer_ack(peer, first, sack_block(flight[1].start, flight[i].end)));
    for (const auto& seg : send_round(h, data, offered, std::move(acks)))
        EXPECT_NE(seg.start, first) << "a fast retransmit of the timeout's copy";
    iface->remove_socket(h);
}

// A hole lost again in a fast recovery, with no later data to show it:
// the timeout ends the recovery, and what follows is slow start from one
// segment, not a recovery's window.
TEST_F(StackTest, ATimeoutEndsAFastRecovery) {
    ManualClock clock;
    const auto h = iface->add_tcp_socket();
    auto peer = establish(h, 48800, true);
    const std::string data(4000000, 'x');
    std::size_t offered = 0;
    std::deque<Packet> acks;
    auto flight = grow_flight(h, peer, data, offered, 40);
    ASSERT_GE(flight.size(), 40u);
    // Two segments are lost, the first and the twenty-first; the rest
    // arrive. Both holes go again, and both copies are lost too.
    const std::uint32_t lost = flight.front().start;
    const Sent second = flight[20];
    acks.clear();
    for (std::size_t i = 1; i < flight.size(); ++i) {
        Bytes blocks = sack_block(flight[1].start, flight[std::min<std::size_t>(i, 19)].end);
        if (i > 20) {
            const Bytes later = sack_block(flight[21].start, flight[i].end);
            blocks.insert(blocks.end(), later.begin() + 2, later.end());
            blocks[3] = 18;  // one option of two blocks
            blocks.erase(blocks.begin() + 12, blocks.begin() + 14);
        }
        acks.push_back(peer_ack(peer, lost, blocks));
    }
    std::set<std::uint32_t> resent;
    for (const auto& seg : send_round(h, data, offered, std::move(acks))) resent.insert(seg.start);
    ASSERT_TRUE(resent.count(lost) && resent.count(second.start));
    // The timeout: the first hole goes once more, alone.
    std::size_t segments = 0;
    for (int step = 0; step < 400 && segments == 0; ++step) {
        clock.advance(*iface, 10);
        for (const auto& p : poll())
            if (p.size() > 40) ++segments;
    }
    ASSERT_EQ(segments, 1u);
    // It arrives: the peer holds all up to the second hole, which is now
    // sent again at the pace of a slow start from one segment.
    const auto after = send_round(h, data, offered, {peer_ack(peer, second.start)});
    EXPECT_GE(after.size(), 1u);
    EXPECT_LE(after.size(), 2u) << "the recovery's window outlived the timeout";
    iface->remove_socket(h);
}

TEST_F(StackTest, OnlyTcpAndUdpReachTheStack) {
    // A UDP-Lite packet claiming a checksum coverage 32 KiB beyond its own
    // end makes the stack's checksum code abort the process; a peer inside
    // the tunnel can send one. It must be dropped before the stack sees it.
    Bytes p(64, 0);
    p[0] = 0x45;
    put16(p, 2, static_cast<std::uint32_t>(p.size()));
    p[8] = 64;
    p[9] = 136;  // UDP-Lite
    p[12] = 10, p[13] = 9, p[14] = 0, p[15] = 1;
    p[16] = 10, p[17] = 9, p[18] = 0, p[19] = 2;
    put16(p, 10, fold(add(p.data(), 20)));
    put16(p, 20, 1234);
    put16(p, 22, 5678);
    put16(p, 24, 0xFFFF);  // checksum coverage
    put16(p, 26, 0x1234);
    EXPECT_TRUE(poll({p}).empty());

    // TCP still goes in.
    const auto h = iface->add_tcp_socket();
    establish(h, 46000);
    iface->remove_socket(h);
}

TEST(StackV6, ConnectsFromTheIpv6AddressAndRefusesIpv4) {
    auto made = Interface::create(1420);
    ASSERT_TRUE(made) << made.error().message;
    auto& iface = *made;
    IpAddress ours, peer;
    ours.v6 = peer.v6 = true;
    ours.bytes[0] = peer.bytes[0] = 0xfd;
    ours.bytes[15] = 2;
    peer.bytes[15] = 1;
    ASSERT_TRUE(iface->set_address(ours, 64));
    const auto h = iface->add_tcp_socket();
    auto refused = iface->connect(h, v4(10, 9, 0, 1), 80, 45000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "no source address");
    ASSERT_TRUE(iface->connect(h, peer, 80, 45000));
    std::deque<Packet> in, out;
    iface->poll(in, out);
    ASSERT_EQ(out.size(), 1u);
    const Packet& syn = out.front();
    ASSERT_GE(syn.size(), 60u);
    EXPECT_EQ(syn[0] >> 4, 6);
    EXPECT_EQ(syn[6], 6);  // next header: TCP
    EXPECT_TRUE(std::equal(ours.bytes.begin(), ours.bytes.end(), syn.begin() + 8));
    EXPECT_TRUE(std::equal(peer.bytes.begin(), peer.bytes.end(), syn.begin() + 24));
    EXPECT_EQ(be16(syn, 40), 45000);
    EXPECT_EQ(be16(syn, 42), 80);
    EXPECT_EQ(syn[53], SYN);
    iface->remove_socket(h);
}

}  // namespace

// A connection whose peer goes silent sits on its retransmission timer.
// Its owner hears of each timeout with the time since the connection last
// made progress (the worker's debug log times stalls with it): counted
// from the send, through backed-off timeouts, from the latest
// acknowledgement of new data, and from the send after an idle spell, not
// from the acknowledgement before it.
TEST_F(StackTest, RetransmissionTimeoutsAreReportedWithTheTimeWithoutProgress) {
    ManualClock clock;
    std::vector<Interface::RetransmissionTimeout> seen;
    std::vector<std::uint64_t> at;  // when each was reported
    iface->set_timeout_observer([&](const Interface::RetransmissionTimeout& t) {
        seen.push_back(t);
        at.push_back(Interface::now_us());
    });
    const auto h = iface->add_tcp_socket();
    auto peer = establish(h, 48400);
    auto lose_until_timeouts = [&](std::size_t count) {
        for (int step = 0; step < 600 && seen.size() < count; ++step) {
            clock.advance(*iface, 50);
            poll();  // lost
        }
        return seen.size() == count;
    };

    const std::string data(1000, 'x');
    const std::uint64_t sent = Interface::now_us();
    ASSERT_EQ(iface->enqueue(h, bytes_of(data)), data.size());
    ASSERT_FALSE(poll().empty());  // lost
    ASSERT_TRUE(lose_until_timeouts(2));
    EXPECT_EQ(seen[0].handle, h);
    EXPECT_EQ(seen[0].local_port, 48400);
    EXPECT_EQ(seen[0].remote_port, 80);
    EXPECT_FALSE(seen[0].connecting);
    EXPECT_EQ(seen[0].retransmissions, 1u);
    EXPECT_EQ(seen[1].retransmissions, 2u);
    EXPECT_EQ(seen[0].stalled_us, at[0] - sent);
    EXPECT_EQ(seen[1].stalled_us, at[1] - sent);
    // The second waited for the first's backed-off period (within a tick).
    EXPECT_NEAR(static_cast<double>(at[1] - at[0]), 1000.0 * seen[0].next_timeout_ms, 150'000);

    // The peer takes it all; after 10 s of quiet, two segments go out and
    // only the first is acknowledged, a second later.
    std::uint32_t acked = peer.our_next + static_cast<std::uint32_t>(data.size());
    poll({peer_ack(peer, acked)});
    for (int step = 0; step < 100; ++step) clock.advance(*iface, 100);
    poll();
    ASSERT_EQ(seen.size(), 2u);
    const std::string more(2000, 'y');
    ASSERT_EQ(iface->enqueue(h, bytes_of(more)), more.size());
    const auto out = poll();
    ASSERT_FALSE(out.empty());
    clock.advance(*iface, 1000);
    ASSERT_EQ(seen.size(), 2u);
    acked += static_cast<std::uint32_t>(out.front().size() - 40);
    const std::uint64_t progress = Interface::now_us();
    poll({peer_ack(peer, acked)});
    ASSERT_TRUE(lose_until_timeouts(3));
    EXPECT_EQ(seen[2].retransmissions, 1u);
    EXPECT_EQ(seen[2].stalled_us, at[2] - progress);
    iface->remove_socket(h);
}

// The output gate: while the owner's queue is at its limit, new data stays
// in the stack, a hole the peer's SACK blocks show goes again at once (it
// would otherwise wait behind a window of new data in the pacer's queue),
// and an acknowledgement owed for the peer's data goes alone. Once the
// queue went down the data held back goes.
TEST_F(StackTest, AtTheOutputLimitNewDataWaitsAndRetransmissionsAndAcknowledgementsGo) {
    ManualClock clock;
    const auto h = iface->add_tcp_socket();
    auto peer = establish(h, 48700, true);
    const std::string data(400000, 'x');
    std::size_t offered = 0;
    auto flight = grow_flight(h, peer, data, offered, 20);
    ASSERT_GE(flight.size(), 20u);
    std::size_t queued = 4;
    iface->set_output_limit(4, [&] { return queued; });
    // The first segment is lost; the next four arrive and are reported.
    std::deque<Packet> acks;
    for (std::size_t i = 1; i <= 4; ++i)
        acks.push_back(peer_ack(peer, flight[0].start, sack_block(flight[1].start, flight[i].end)));
    auto sent = send_round(h, data, offered, std::move(acks));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.front().start, flight[0].start) << "not the hole";
    // Everything arrived: the window opens, and new data waits.
    EXPECT_TRUE(send_round(h, data, offered, {peer_ack(peer, flight.back().end)}).empty());
    // The peer's data: two segments call for an acknowledgement at once,
    // which would have gone with new data.
    const std::string reply(500, 'r');
    std::deque<Packet> in;
    for (std::uint32_t i = 0; i < 2; ++i)
        in.push_back(segment(v4(10, 9, 0, 2), 80, peer.port, peer.peer_next + i * 500, flight.back().end, ACK | PSH,
                             reply, 65535));
    bool acknowledged = false;
    for (const auto& p : poll(std::move(in))) {
        EXPECT_EQ(p.size(), 40u) << "new data passed the limit";
        if (be32(p, 28) == peer.peer_next + 1000) acknowledged = true;
    }
    EXPECT_TRUE(acknowledged);
    // The queue went down: new data goes.
    queued = 0;
    iface->resume_output();
    sent = send_round(h, data, offered);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front().start, flight.back().end);
    iface->remove_socket(h);
}

// Slow start's overshoot overflowed a buffer on the way whose queue does
// not show in the round trip (the clock moves 40 ms a round, every sample
// is the same): a quarter of a flight is lost and sent again. The model
// counts what went again against what arrived, start-up ends, and the
// window stops doubling; a loss of a segment or two would not end it
// (see ARandomLossInSlowStartKeepsTheWindowGrowing).
TEST_F(StackTest, AStartupRoundThatSendsAgainAQuarterOfItsFlightEndsSlowStart) {
    ManualClock clock;
    const auto h = iface->add_tcp_socket();
    auto peer = establish(h, 48800, true);
    clock.advance(*iface, 200);
    const std::string data(8000000, 'x');
    std::size_t offered = 0;
    std::deque<Packet> acks;
    const auto flight = grow_flight(h, peer, data, offered, 100, [&] { clock.advance(*iface, 40); });
    ASSERT_GE(flight.size(), 100u);
    // The first quarter is lost; the rest arrive, each reported as it comes.
    const std::size_t lost = flight.size() / 4;
    clock.advance(*iface, 40);
    acks.clear();
    for (std::size_t i = lost; i < flight.size(); ++i)
        acks.push_back(peer_ack(peer, flight[0].start, sack_block(flight[lost].start, flight[i].end)));
    std::uint32_t highest = flight.back().end;
    std::size_t resent = 0;
    for (const auto& seg : send_round(h, data, offered, std::move(acks))) {
        if (seg.end - flight[lost].start > 0x80000000u || seg.end == flight[lost].start) ++resent;
        if (seg.end - highest < 0x80000000u) highest = seg.end;
    }
    ASSERT_GE(resent, lost - 3);
    // Everything arrives a round trip later; then one acknowledgement a round.
    clock.advance(*iface, 40);
    acks = {peer_ack(peer, highest)};
    std::vector<std::size_t> per_round;
    for (int round = 0; round < 4; ++round) {
        const auto sent = send_round(h, data, offered, std::move(acks));
        ASSERT_FALSE(sent.empty());
        per_round.push_back(sent.size());
        clock.advance(*iface, 40);
        acks = {peer_ack(peer, sent.back().end)};
    }
    EXPECT_LT(per_round[3], 2 * per_round[1]) << "slow start went on: " << per_round[1] << ", " << per_round[2]
                                              << ", " << per_round[3];
    iface->remove_socket(h);
}

// A recovery that stands still: the last flight of a transfer loses its
// first segment, and the copy the duplicates send is lost too. Nothing
// was sent after the copy to show that; two round trips later the hole
// goes again as a probe, not after the retransmission timeout (which would
// send everything past the hole again, though the peer holds it).
TEST_F(StackTest, ARecoveryThatStandsStillProbesItsFirstHole) {
    ManualClock clock;
    const auto h = iface->add_tcp_socket();
    auto peer = establish(h, 49300, true);
    int timeouts = 0;
    iface->set_timeout_observer([&](const Interface::RetransmissionTimeout&) { ++timeouts; });
    clock.advance(*iface, 200);
    // Slow start sends 10, 20 and 40 segments (of 536 bytes: the fake peer
    // states no segment size): then all of it is out.
    const std::string data(70 * 536, 'x');
    std::size_t offered = 0;
    const auto flight = grow_flight(h, peer, data, offered, 40, [&] { clock.advance(*iface, 40); });
    ASSERT_EQ(flight.size(), 40u);
    ASSERT_EQ(flight.back().end - peer.our_next, data.size());
    const std::uint32_t lost = flight.front().start;
    clock.advance(*iface, 40);
    std::deque<Packet> acks;
    for (std::size_t i = 1; i < flight.size(); ++i)
        acks.push_back(peer_ack(peer, lost, sack_block(flight[1].start, flight[i].end)));
    int copies = 0;
    for (const auto& seg : send_round(h, data, offered, std::move(acks))) copies += seg.start == lost;
    ASSERT_EQ(copies, 1);
    int waited = 0;
    std::size_t others = 0;
    while (copies < 2 && waited < 1000) {
        clock.advance(*iface, 10);
        waited += 10;
        for (const auto& seg : send_round(h, data, offered)) {
            if (seg.start == lost) ++copies;
            else ++others;
        }
    }
    ASSERT_EQ(copies, 2);
    EXPECT_EQ(timeouts, 0) << "no probe before the retransmission timeout";
    EXPECT_EQ(others, 0u) << "segments the peer holds went again";
    iface->remove_socket(h);
}

// Which acknowledgement a later one makes needless (the server leaves it
// out of a run): a bare one of the same connection that acknowledges
// less. Anything that tells more (data, a FIN, SACK blocks) or belongs to
// another connection is kept.
TEST(AcknowledgementSupersedes, OnlyABareAcknowledgementOfTheSameConnectionThatAcknowledgesLess) {
    using vespra::vpn::stack::acknowledgement_supersedes;
    const auto us = v4(10, 9, 0, 2);
    auto ack = [&](std::uint32_t number, std::uint16_t port = 40000, std::uint8_t flags = ACK,
                   const std::string& data = {}, const Bytes& options = {}) {
        return segment(us, 80, port, 7000, number, flags, data, 65535, options);
    };
    const struct {
        const char* what;
        Bytes later, earlier;
        bool supersedes;
    } cases[] = {
        {"acknowledges more", ack(2000), ack(1000), true},
        {"acknowledges as much (a duplicate)", ack(1000), ack(1000), false},
        {"acknowledges less", ack(1000), ack(2000), false},
        {"across the wrap of the numbers", ack(0x10), ack(0xFFFFFF00u), true},
        {"another connection", ack(2000, 40001), ack(1000), false},
        {"the earlier one carries data", ack(2000), ack(1000, 40000, ACK | PSH, "x"), false},
        {"the earlier one is a FIN", ack(2000), ack(1000, 40000, ACK | FIN), false},
        {"the earlier one has SACK blocks", ack(2000), ack(1000, 40000, ACK, {}, sack_block(3000, 4000)), false},
        {"the later one has SACK blocks", ack(2000, 40000, ACK, {}, sack_block(3000, 4000)), ack(1000), false},
        {"not TCP", Bytes(40, 0), ack(1000), false},
    };
    for (const auto& c : cases) EXPECT_EQ(acknowledgement_supersedes(c.later, c.earlier), c.supersedes) << c.what;
}

// The last two segments of a flight are lost: nothing comes after them to
// raise duplicates. Two round trips later (not a timeout's 240 ms and
// more) the last one goes again as a probe; the peer's answer reports it
// held beyond the other hole, and that one goes at once.
TEST_F(StackTest, ALostTailIsProbedAfterTwoRoundTripsAndTheAnswerStartsTheRecovery) {
    ManualClock clock;
    const auto h = iface->add_tcp_socket();
    auto peer = establish(h, 49200, true);
    clock.advance(*iface, 200);
    // Slow start sends 10, 20 and 40 segments (of 536 bytes: the fake peer
    // states no segment size), then the last four.
    const std::string data(74 * 536, 'x');
    std::size_t offered = 0;
    std::deque<Packet> acks;
    std::vector<Sent> sent;
    for (int round = 0; round < 3; ++round) {
        sent = send_round(h, data, offered, std::move(acks));
        ASSERT_FALSE(sent.empty());
        clock.advance(*iface, 40);
        acks = {peer_ack(peer, sent.back().end)};
    }
    // The last flight of the data: all but its last two segments arrive.
    std::vector<Sent> flight = send_round(h, data, offered, std::move(acks));
    ASSERT_EQ(flight.size(), 4u);
    ASSERT_EQ(offered, data.size());
    const Sent second_last = flight[flight.size() - 2];
    const Sent last = flight.back();
    clock.advance(*iface, 40);
    EXPECT_TRUE(send_round(h, data, offered, {peer_ack(peer, second_last.start)}).empty());
    int waited = 0;
    bool probed = false;
    while (!probed && waited < 1000) {
        clock.advance(*iface, 10);
        waited += 10;
        for (const auto& seg : send_round(h, data, offered)) probed = probed || seg.start == last.start;
    }
    ASSERT_TRUE(probed);
    EXPECT_LE(waited, 140) << "no probe before the retransmission timeout";
    bool hole_resent = false;
    for (const auto& seg :
         send_round(h, data, offered, {peer_ack(peer, second_last.start, sack_block(last.start, last.end))}))
        hole_resent = hole_resent || seg.start == second_last.start;
    EXPECT_TRUE(hole_resent);
    iface->remove_socket(h);
}

// The instructions this thread runs outside the kernel while `work` runs,
// counted one by one: with the trap flag set the processor stops after
// each instruction and the kernel raises SIGTRAP. Exact, and needs no
// hardware counter (virtual machines often have none), but a few
// microseconds an instruction: for short stretches of work only. 0 where
// instructions cannot be counted so.
template <class Work>
std::uint64_t instructions_of(Work&& work) {
#if defined(__x86_64__) && defined(__linux__)
    static std::atomic<std::uint64_t> steps;
    struct sigaction step {}, before{};
    step.sa_sigaction = [](int, siginfo_t*, void*) { steps.fetch_add(1, std::memory_order_relaxed); };
    step.sa_flags = SA_SIGINFO;
    sigemptyset(&step.sa_mask);
    if (sigaction(SIGTRAP, &step, &before) != 0) return 0;
    steps = 0;
    asm volatile("pushfq\n\torq $0x100, (%%rsp)\n\tpopfq" ::: "memory", "cc");
    work();
    asm volatile("pushfq\n\tandq $~0x100, (%%rsp)\n\tpopfq" ::: "memory", "cc");
    const std::uint64_t counted = steps;
    sigaction(SIGTRAP, &before, nullptr);
    return counted;
#else
    work();
    return 0;
#endif
}

// The work of a segment does not grow with the segments a connection
// holds: the sender finds the last of thousands of segments in flight,
// and the receiver the last of a queue beyond a hole, without walking the
// list (which made a window's worth of acknowledgements, or of segments
// beyond a hole, cost the square of the window). Work is counted in
// instructions, not time, with a hundred segments held and with thousands.
TEST_F(StackTest, TheWorkOfASegmentDoesNotGrowWithTheSegmentsHeld) {
    if (instructions_of([] {}) == 0) GTEST_SKIP() << "instructions cannot be counted here (x86-64 Linux only)";
    ManualClock clock;
    std::uint16_t port = 49500;
    // Feeds `events` one at a time; returns the instructions of all but the
    // first (which also pays the allocator's tidying after the set-up).
    auto work_of = [&](std::deque<Packet> events) {
        std::deque<Packet> out;
        auto next = [&] {
            std::deque<Packet> in{std::move(events.front())};
            events.pop_front();
            iface->poll(in, out);
        };
        next();
        return instructions_of([&] {
            while (!events.empty()) next();
        });
    };
    constexpr std::size_t EVENTS = 4;
    const std::string outgoing(3000000, 'x');
    // A slow-start flight of at least `segments` segments of 128 bytes, with
    // more data waiting; `events` makes the events from it (and feeds what
    // comes before them).
    using Events = std::function<std::deque<Packet>(SocketHandle, const Peer&, const std::vector<Sent>&,
                                                    std::size_t& offered)>;
    auto sender = [&](std::size_t segments, const Events& events) {
        const auto h = iface->add_tcp_socket();
        const auto peer = establish(h, port++, true, 128);
        std::size_t offered = 0;
        const auto flight = grow_flight(h, peer, outgoing, offered, segments);
        EXPECT_GE(flight.size(), segments);
        const auto work = work_of(events(h, peer, flight, offered));
        EXPECT_LT(offered, outgoing.size()) << "the send queue ran dry";
        iface->remove_socket(h);
        poll();
        return work;
    };
    // The events: acknowledgements of one segment each, each sending two
    // more.
    auto sending = [&](std::size_t segments) {
        return sender(segments, [&](SocketHandle, const Peer& peer, const std::vector<Sent>& flight, std::size_t&) {
            std::deque<Packet> acks;
            for (std::size_t i = 0; i < EVENTS; ++i) acks.push_back(peer_ack(peer, flight[i].end));
            return acks;
        });
    };
    // The first three segments are lost and the rest arrive: duplicates
    // start a recovery that sends the holes again, and the peer reports the
    // first half of the flight held (thousands of segments beyond the holes,
    // as many again beyond them). The events, each reporting two more held
    // and sending two more: acknowledgements of a hole's copy (partial ones;
    // the first, not counted, is the first to free memory since the set-up)
    // and duplicates. The recovery's scoreboard walked every segment in
    // flight for each.
    auto recovering = [&](std::size_t segments) {
        return sender(segments, [&](SocketHandle h, const Peer& peer, const std::vector<Sent>& flight,
                                    std::size_t& offered) {
            const auto losses = iface->congestion_events();
            const std::size_t held = flight.size() / 2;
            auto held_to = [&](std::uint32_t cumulative, std::size_t last) {
                return peer_ack(peer, cumulative, sack_block(flight[3].start, flight[last].end));
            };
            std::deque<Packet> acks;
            for (std::size_t i = 3; i < 6; ++i) acks.push_back(held_to(flight[0].start, i));
            acks.push_back(held_to(flight[0].start, held));
            std::set<std::uint32_t> resent;
            for (const auto& seg : send_round(h, outgoing, offered, std::move(acks))) resent.insert(seg.start);
            for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(resent.count(flight[i].start)) << "hole " << i;
            EXPECT_EQ(iface->congestion_events(), losses + 1);
            std::deque<Packet> events;
            for (std::size_t k = 1; k <= EVENTS; ++k)
                events.push_back(held_to(flight[(k + 1) / 2].start, held + 2 * k));
            return events;
        });
    };
    // `segments` segments queued behind the first window; the events:
    // writes of a few segments more, each of which walked the queue to its
    // end.
    auto writing = [&](std::size_t segments) {
        const auto h = iface->add_tcp_socket();
        establish(h, port++, true, 128);
        const std::string queued = outgoing.substr(0, segments * 128);
        EXPECT_EQ(iface->enqueue(h, bytes_of(queued)), queued.size());
        poll();
        const std::string more(1000, 'z');
        // The first write is not counted (see work_of).
        EXPECT_EQ(iface->enqueue(h, bytes_of(more)), more.size());
        std::size_t written = 0;
        const auto work = instructions_of([&] {
            for (std::size_t i = 1; i < EVENTS; ++i) written += iface->enqueue(h, bytes_of(more));
        });
        EXPECT_EQ(written, (EVENTS - 1) * more.size());
        iface->remove_socket(h);
        poll();
        return work;
    };
    // `segments` segments held beyond a hole at the head; the events: the
    // next ones in order.
    auto receiving = [&](std::size_t segments) {
        const auto h = iface->add_tcp_socket();
        const auto peer = establish(h, port++, true);
        const std::string payload(16, 'y');
        auto data = [&](std::size_t k) {
            const auto seq = peer.peer_next + static_cast<std::uint32_t>(k * payload.size());
            return segment(v4(10, 9, 0, 2), 80, peer.port, seq, peer.our_next, ACK, payload);
        };
        std::deque<Packet> held, more;
        for (std::size_t k = 1; k <= segments; ++k) held.push_back(data(k));
        poll(std::move(held));
        for (std::size_t k = segments + 1; k <= segments + EVENTS; ++k) more.push_back(data(k));
        const auto work = work_of(std::move(more));
        EXPECT_EQ(iface->received_size(h), 0u) << "bytes passed the hole";
        iface->remove_socket(h);
        poll();
        return work;
    };
    const struct {
        const char* what;
        std::function<std::uint64_t(std::size_t)> work;
    } cases[] = {{"sending", sending}, {"writing", writing}, {"receiving", receiving}, {"recovering", recovering}};
    for (const auto& c : cases) {
        const auto few = c.work(100), many = c.work(4000);
        EXPECT_LT(many, few * 3 / 2) << c.what << ": " << many << " instructions with 4000 segments or more held, "
                                     << few << " with 100 or more";
    }
}
