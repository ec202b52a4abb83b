/*
 * Turns a TrafficStats record into compact JSON text and reads it back. Writing appends to one
 * string through small put_* helpers. encode_into walks the fields in a fixed order and calls a
 * drain callback after each list or map element: encode_traffic_stats passes a drain that never
 * empties the buffer, and encode_traffic_stats_streamed passes one that hands full chunks to a
 * sink. Reading uses a Reader built on the shared strict reader; it records each known key as a
 * bit in a mask and checks the required bits once the enclosing object closes.
 */
#include "traffic_stats/json_form.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/json_strict.hpp"
#include "common/utf8.hpp"

namespace vespra::traffic_stats {

// ---------------------------------------------------------------------------
// Writing: by hand, because the file reaches tens of megabytes and is
// rewritten on every flush.

namespace {

// Twenty-four bytes hold any uint64_t, whose largest value has twenty decimal digits, so to_chars
// cannot run out of room and its result code is left unchecked.
void put_u64(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Standard JSON escaping; the text is valid UTF-8 (kept as it is) except
// where a caller filled a record by hand, and then invalid bytes become
// U+FFFD so that the file stays readable.
void put_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    auto* p = reinterpret_cast<const unsigned char*>(s.data());
    auto* end = p + s.size();
    // Copies each run of plain ASCII in one append, stopping only at a quote, a backslash, a byte
    // below 0x20 or a byte of 0x80 and up; DEL (0x7F) is copied as it is, which JSON allows.
    while (p < end) {
        const auto* run = p;
        while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        if (p == end) break;
        unsigned char c = *p;
        if (c >= 0x80) {
            char32_t cp;
            // A byte of 0x80 or more starts a multi-byte sequence. A nonzero n is its length and
            // is copied unchanged; on 0 only the one leading byte becomes U+FFFD (EF BF BD), so in
            // a lone 0xFF followed by "ab" the "ab" survives.
            std::size_t n = utf8::decode(p, end, cp);
            if (n == 0) {
                out += "\xEF\xBF\xBD";
                ++p;
            } else {
                out.append(reinterpret_cast<const char*>(p), n);
                p += n;
            }
            continue;
        }
        ++p;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
        }
    }
    out.push_back('"');
}

// The key argument carries its own comma, quotes and colon, so each numeric field costs one append
// plus the digits.
void put_key_u64(std::string& out, std::string_view key_with_quotes_and_colon, std::uint64_t v) {
    out.append(key_with_quotes_and_colon);
    put_u64(out, v);
}

// Writes `items` separated by commas, draining after each one.
template <class Items, class PutOne, class Drain>
bool put_items(std::string& out, const Items& items, PutOne&& put_one, Drain& drain) {
    bool first = true;
    for (const auto& item : items) {
        if (!first) out.push_back(',');
        first = false;
        put_one(item);
        if (!drain(out)) return false;
    }
    return true;
}

// Writes the record into `out`, calling `drain(out)` after each element so
// that a caller may move full chunks elsewhere and keep memory flat.
template <class Drain>
bool encode_into(std::string& out, const TrafficStats& s, Drain&& drain) {
    // Once a put_items call returns false, the later lists are skipped through ok && ..., but
    // their brackets are still appended. The final drain runs only when every list succeeded.
    out += "{\"proxy_id\":";
    put_string(out, s.proxy_id);
    out += ",\"profile_id\":";
    if (s.profile_id) put_string(out, *s.profile_id);
    else out += "null";
    put_key_u64(out, ",\"session_start\":", s.session_start);
    put_key_u64(out, ",\"last_update\":", s.last_update);
    put_key_u64(out, ",\"last_flush_timestamp\":", s.last_flush_timestamp);
    put_key_u64(out, ",\"total_bytes_sent\":", s.total_bytes_sent);
    put_key_u64(out, ",\"total_bytes_received\":", s.total_bytes_received);
    put_key_u64(out, ",\"total_requests\":", s.total_requests);
    out += ",\"bandwidth_history\":[";
    bool ok = put_items(out, s.bandwidth_history, [&](const BandwidthDataPoint& p) {
        put_key_u64(out, "{\"timestamp\":", p.timestamp);
        put_key_u64(out, ",\"bytes_sent\":", p.bytes_sent);
        put_key_u64(out, ",\"bytes_received\":", p.bytes_received);
        out.push_back('}');
    }, drain);
    out += "],\"domains\":{";
    // The map key and the entry's own domain member are written separately, and nothing checks
    // that they match. Entries come out in the unordered_map's iteration order.
    ok = ok && put_items(out, s.domains, [&](const auto& entry) {
        const auto& [name, d] = entry;
        put_string(out, name);
        out += ":{\"domain\":";
        put_string(out, d.domain);
        put_key_u64(out, ",\"request_count\":", d.request_count);
        put_key_u64(out, ",\"bytes_sent\":", d.bytes_sent);
        put_key_u64(out, ",\"bytes_received\":", d.bytes_received);
        put_key_u64(out, ",\"first_access\":", d.first_access);
        put_key_u64(out, ",\"last_access\":", d.last_access);
        out.push_back('}');
    }, drain);
    out += "},\"domain_access_history\":[";
    ok = ok && put_items(out, s.domain_access_history, [&](const DomainAccessPoint& p) {
        put_key_u64(out, "{\"timestamp\":", p.timestamp);
        out += ",\"domain\":";
        put_string(out, p.domain);
        put_key_u64(out, ",\"bytes_sent\":", p.bytes_sent);
        put_key_u64(out, ",\"bytes_received\":", p.bytes_received);
        out.push_back('}');
    }, drain);
    out += "],\"unique_ips\":[";
    ok = ok && put_items(out, s.unique_ips, [&](const std::string& ip) { put_string(out, ip); }, drain);
    out += "]}";
    return ok && drain(out);
}

}  // namespace

std::string encode_traffic_stats(const TrafficStats& s) {
    std::string out;
    // Sizes the buffer from rough per-element guesses: 72 bytes per bandwidth point, 110 per
    // access point, 160 per domain, 24 per IP, plus 256 for the fixed fields. A wrong guess only
    // costs extra reallocations.
    out.reserve(256 + s.bandwidth_history.size() * 72 + s.domain_access_history.size() * 110 +
                s.domains.size() * 160 + s.unique_ips.size() * 24);
    // This drain always succeeds and never empties the buffer, so the whole text accumulates in
    // out.
    encode_into(out, s, [](std::string&) { return true; });
    return out;
}

bool encode_traffic_stats_streamed(const TrafficStats& s, std::size_t chunk,
                                   const std::function<bool(std::string_view)>& sink) {
    std::string buffer;
    // The extra 4096 bytes leave room for the element that pushes the buffer past chunk before
    // drain empties it.
    buffer.reserve(chunk + 4096);
    // Sends the buffer only once it holds at least chunk bytes, then clears it even when the sink
    // fails. With chunk 65536, pieces are 65536 bytes or a little more, and an element is never
    // split across two pieces.
    auto drain = [&](std::string& out) {
        if (out.size() < chunk) return true;
        const bool ok = sink(out);
        out.clear();
        return ok;
    };
    // The last drain in encode_into can leave a tail shorter than chunk; it is sent here unless
    // empty. A record of a few hundred bytes therefore reaches the sink in a single call.
    return encode_into(buffer, s, drain) && (buffer.empty() || sink(buffer));
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// The record read straight from the text with the shared strict reader:
// files reach tens of megabytes, and a document in between would cost
// several times the memory and time. Known members must appear at most
// once and with the right type; unknown ones are skipped (their syntax
// still checked).
class Reader : json::StrictReader {
public:
    using StrictReader::StrictReader;

    Result<TrafficStats> read_document() {
        TrafficStats s;
        // Size the history lists up front (counting is far cheaper than
        // growing lists of half a million points); the counts are upper
        // bounds, and the lists are trimmed afterwards.
        const std::string_view all = rest();
        // Only texts over 1 MiB are pre-scanned. Each bandwidth and access point has a "timestamp"
        // key, and each access point and domain entry has a "domain" key. With 1000 bandwidth
        // points, 200 access points and 50 domains: stamps 1200, domain_keys 250, so 250 access
        // slots and 1200 - 250 + 4096 = 5046 bandwidth slots. The min keeps the subtraction from
        // wrapping.
        if (all.size() > (1 << 20)) {
            std::size_t stamps = count(all, "\"timestamp\""), domain_keys = count(all, "\"domain\"");
            s.domain_access_history.reserve(domain_keys);
            s.bandwidth_history.reserve(stamps - std::min(stamps, domain_keys) + 4096);
        }
        if (!read_stats(s)) return make_error(error());
        if (!at_end()) {
            fail("trailing characters");
            return make_error(error());
        }
        // A list is shrunk only when the reservation overshot by more than twice its size plus
        // 1024. Of 5046 slots reserved for 1000 points, 2*1000+1024 = 3024 < 5046, so it is
        // trimmed; a capacity of 3000 would be kept.
        if (s.bandwidth_history.capacity() > 2 * s.bandwidth_history.size() + 1024)
            s.bandwidth_history.shrink_to_fit();
        if (s.domain_access_history.capacity() > 2 * s.domain_access_history.size() + 1024)
            s.domain_access_history.shrink_to_fit();
        return s;
    }

private:
    // Counts non-overlapping hits by restarting just past each match. Hits inside string values
    // count too. memmem is a GNU/BSD function, not standard C++.
    static std::size_t count(std::string_view text, std::string_view needle) {
        std::size_t n = 0;
        const char* p = text.data();
        const char* end = p + text.size();
        while (const void* hit = ::memmem(p, static_cast<std::size_t>(end - p), needle.data(), needle.size())) {
            ++n;
            p = static_cast<const char*>(hit) + needle.size();
        }
        return n;
    }

    bool read_bandwidth_point(BandwidthDataPoint& pt) {
        std::uint32_t seen = 0;
        // The callback returns 1 when it consumed a known key's value, -1 on an error and 0 for a
        // key to be skipped. mark sets the key's bit in seen and rejects a repeat. After the
        // object closes, require fails for any bit still unset, so all three members are
        // mandatory.
        bool ok = read_object([&](const std::string& k) -> int {
            if (k == "timestamp") return mark(seen, 0, "timestamp") && read_u64(pt.timestamp, "timestamp") ? 1 : -1;
            if (k == "bytes_sent") return mark(seen, 1, "bytes_sent") && read_u64(pt.bytes_sent, "bytes_sent") ? 1 : -1;
            if (k == "bytes_received")
                return mark(seen, 2, "bytes_received") && read_u64(pt.bytes_received, "bytes_received") ? 1 : -1;
            return 0;
        });
        return ok && require(seen, 0, "timestamp") && require(seen, 1, "bytes_sent") &&
               require(seen, 2, "bytes_received");
    }

    bool read_domain_point(DomainAccessPoint& pt) {
        std::uint32_t seen = 0;
        bool ok = read_object([&](const std::string& k) -> int {
            if (k == "timestamp") return mark(seen, 0, "timestamp") && read_u64(pt.timestamp, "timestamp") ? 1 : -1;
            if (k == "domain") return mark(seen, 1, "domain") && read_string(pt.domain) ? 1 : -1;
            if (k == "bytes_sent") return mark(seen, 2, "bytes_sent") && read_u64(pt.bytes_sent, "bytes_sent") ? 1 : -1;
            if (k == "bytes_received")
                return mark(seen, 3, "bytes_received") && read_u64(pt.bytes_received, "bytes_received") ? 1 : -1;
            return 0;
        });
        return ok && require(seen, 0, "timestamp") && require(seen, 1, "domain") && require(seen, 2, "bytes_sent") &&
               require(seen, 3, "bytes_received");
    }

    // All six members are required, and a repeat of any of them is an error.
    bool read_domain_access(DomainAccess& d) {
        std::uint32_t seen = 0;
        bool ok = read_object([&](const std::string& k) -> int {
            if (k == "domain") return mark(seen, 0, "domain") && read_string(d.domain) ? 1 : -1;
            if (k == "request_count")
                return mark(seen, 1, "request_count") && read_u64(d.request_count, "request_count") ? 1 : -1;
            if (k == "bytes_sent") return mark(seen, 2, "bytes_sent") && read_u64(d.bytes_sent, "bytes_sent") ? 1 : -1;
            if (k == "bytes_received")
                return mark(seen, 3, "bytes_received") && read_u64(d.bytes_received, "bytes_received") ? 1 : -1;
            if (k == "first_access")
                return mark(seen, 4, "first_access") && read_u64(d.first_access, "first_access") ? 1 : -1;
            if (k == "last_access")
                return mark(seen, 5, "last_access") && read_u64(d.last_access, "last_access") ? 1 : -1;
            return 0;
        });
        return ok && require(seen, 0, "domain") && require(seen, 1, "request_count") &&
               require(seen, 2, "bytes_sent") && require(seen, 3, "bytes_received") &&
               require(seen, 4, "first_access") && require(seen, 5, "last_access");
    }

    template <class ReadItem>
    bool read_array(const char* what, ReadItem&& read_item) {
        // [] is an empty list. Otherwise items follow one per comma until ], so in [x,] the ] is
        // handed to read_item.
        if (!consume('[')) return fail(std::string("invalid type for `") + what + "`: expected a sequence");
        if (consume(']')) return true;
        do {
            if (!read_item()) return false;
        } while (consume(','));
        return expect(']');
    }

    /// A list field: marked as seen once, then each element read in place.
    template <class T, class ReadOne>
    bool read_list(std::uint32_t& seen, int bit, const char* key, std::vector<T>& out, ReadOne&& read_one) {
        // The bit is marked before any element is read, so a second occurrence of the same list
        // key is rejected rather than appended to the first. Each element is default-constructed
        // in the vector and filled in place; a half-filled element is left behind only when the
        // whole parse fails.
        if (!mark(seen, bit, key)) return false;
        return read_array(key, [&] {
            out.emplace_back();
            return read_one(out.back());
        });
    }

    bool read_domains(std::unordered_map<std::string, DomainAccess>& out) {
        if (!consume('{')) return fail("invalid type for `domains`: expected a map");
        // name is reused for every key. A repeated domain name fails through emplace's second
        // result.
        std::string name;
        if (consume('}')) return true;
        do {
            if (!read_string(name)) return false;
            if (!expect(':')) return false;
            DomainAccess d;
            if (!read_domain_access(d)) return false;
            if (!out.emplace(name, std::move(d)).second) return fail("duplicate field `" + name + "`");
        } while (consume(','));
        return expect('}');
    }

    bool read_stats(TrafficStats& s) {
        std::uint32_t seen = 0;
        bool ok = read_object([&](const std::string& k) -> int {
            if (k == "proxy_id") return mark(seen, 0, "proxy_id") && read_string(s.proxy_id) ? 1 : -1;
            // null leaves the optional empty; any other non-string value fails in read_string.
            if (k == "profile_id") {
                if (!mark(seen, 1, "profile_id")) return -1;
                if (peek_is('n')) return read_literal("null") ? 1 : -1;
                std::string v;
                if (!read_string(v)) return -1;
                s.profile_id = std::move(v);
                return 1;
            }
            // The unsigned counters and times: key, bit in `seen`, member.
            struct U64Field {
                const char* key;
                int bit;
                std::uint64_t TrafficStats::*member;
            };
            static constexpr U64Field U64_FIELDS[] = {
                {"session_start", 2, &TrafficStats::session_start},
                {"last_update", 3, &TrafficStats::last_update},
                {"last_flush_timestamp", 4, &TrafficStats::last_flush_timestamp},
                {"total_bytes_sent", 5, &TrafficStats::total_bytes_sent},
                {"total_bytes_received", 6, &TrafficStats::total_bytes_received},
                {"total_requests", 7, &TrafficStats::total_requests},
            };
            // A matching key is read through the pointer-to-member: "total_requests" writes
            // s.total_requests and sets bit 7.
            for (const auto& f : U64_FIELDS)
                if (k == f.key) return mark(seen, f.bit, f.key) && read_u64(s.*f.member, f.key) ? 1 : -1;
            if (k == "bandwidth_history")
                return read_list(seen, 8, "bandwidth_history", s.bandwidth_history,
                                 [&](BandwidthDataPoint& b) { return read_bandwidth_point(b); })
                           ? 1
                           : -1;
            if (k == "domains") return mark(seen, 9, "domains") && read_domains(s.domains) ? 1 : -1;
            if (k == "domain_access_history")
                return read_list(seen, 10, "domain_access_history", s.domain_access_history,
                                 [&](DomainAccessPoint& d) { return read_domain_point(d); })
                           ? 1
                           : -1;
            if (k == "unique_ips")
                return read_list(seen, 11, "unique_ips", s.unique_ips, [&](std::string& ip) { return read_string(ip); })
                           ? 1
                           : -1;
            return 0;
        });
        // Required: proxy_id and the counters at bits 2, 3, 5, 6 and 7. profile_id,
        // last_flush_timestamp and the four collections may be absent and then keep their
        // defaults: no value, 0 and empty.
        return ok && require(seen, 0, "proxy_id") && require(seen, 2, "session_start") &&
               require(seen, 3, "last_update") && require(seen, 5, "total_bytes_sent") &&
               require(seen, 6, "total_bytes_received") && require(seen, 7, "total_requests");
    }
};

}  // namespace

Result<TrafficStats> parse_traffic_stats(std::string_view text) { return Reader(text).read_document(); }

}  // namespace vespra::traffic_stats
