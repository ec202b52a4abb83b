/*
 * Holds the record operations, a hand-written JSON encoder and a strict parser for the record, and
 * the functions that name, load and save a key's file. encode_into writes the record member by
 * member into one string and calls a drain callback after each list element: encode_traffic_stats
 * passes a drain that keeps everything, while save_traffic_stats passes one that writes the string
 * to a temporary file once it reaches a chunk, then renames it over the real file.
 * parse_traffic_stats runs a Reader over the whole text, where each object's members are
 * dispatched by name, a bit mask catches repeated and missing members, and the first error
 * recorded is returned. The encoder replaces invalid UTF-8, which the reader refuses.
 */
#include "traffic_stats/traffic_stats.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <unordered_set>

#include "app_dirs/app_dirs.hpp"
#include "common/files.hpp"
#include "common/utf8.hpp"

namespace vespra::traffic_stats {

// A negative count from a clock set before the epoch is clamped to 0 rather than wrapped to a huge
// unsigned value.
std::uint64_t now_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// ---------------------------------------------------------------------------
// UTF-8

namespace {

// Length of the valid UTF-8 sequence starting at `p`, or 0 when invalid.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    // The decoded code point is discarded; only the consumed length matters to the callers.
    char32_t cp;
    return utf8::decode(p, end, cp);
}

}  // namespace

// ---------------------------------------------------------------------------
// Record operations

TrafficStats TrafficStats::create(std::string proxy_id, std::optional<std::string> profile_id, std::uint64_t now) {
    TrafficStats s;
    s.proxy_id = std::move(proxy_id);
    s.profile_id = std::move(profile_id);
    s.session_start = now;
    s.last_update = now;
    return s;
}

void TrafficStats::record_request(std::string_view domain_in, std::uint64_t sent, std::uint64_t received,
                                  std::uint64_t now) {
    std::string domain = utf8::lossy(domain_in);
    // Each call counts as one request, whatever its byte counts.
    total_requests += 1;
    auto it = domains.find(domain);
    if (it == domains.end()) {
        DomainAccess entry;
        entry.domain = domain;
        entry.first_access = now;
        entry.last_access = now;
        // first_access is set only when the entry is created, so later calls keep the earliest
        // time.
        it = domains.emplace(domain, std::move(entry)).first;
    }
    DomainAccess& entry = it->second;
    entry.request_count += 1;
    entry.bytes_sent += sent;
    entry.bytes_received += received;
    entry.last_access = now;
    // domain is moved only here, after its last use as a map key and entry name.
    domain_access_history.push_back(DomainAccessPoint{now, std::move(domain), sent, received});
}

void TrafficStats::record_bandwidth(std::uint64_t sent, std::uint64_t received, std::uint64_t now) {
    last_update = now;
    total_bytes_sent += sent;
    total_bytes_received += received;
    // Only the last point is compared: two calls at t=100 sending 5 and 7 merge into one point of
    // 12, while a call with an earlier now appends a new point.
    if (!bandwidth_history.empty() && bandwidth_history.back().timestamp == now) {
        bandwidth_history.back().bytes_sent += sent;
        bandwidth_history.back().bytes_received += received;
    } else {
        bandwidth_history.push_back(BandwidthDataPoint{now, sent, received});
    }
}

void TrafficStats::record_ip(std::string_view address_in) {
    std::string address = utf8::lossy(address_in);
    // A linear search, so each call costs time in proportion to the addresses already listed;
    // equality is on the converted text.
    if (std::find(unique_ips.begin(), unique_ips.end(), address) == unique_ips.end())
        unique_ips.push_back(std::move(address));
}

void TrafficStats::prune_old_data(std::uint64_t now) {
    // Saturates at 0 while now is under seven days; now = 1,000,000 gives cutoff 395,200, so
    // points stamped 395,199 or earlier are dropped.
    const std::uint64_t cutoff = now > RETENTION_SECONDS ? now - RETENTION_SECONDS : 0;
    std::erase_if(bandwidth_history, [cutoff](const BandwidthDataPoint& p) { return p.timestamp < cutoff; });
    std::erase_if(domain_access_history, [cutoff](const DomainAccessPoint& p) { return p.timestamp < cutoff; });

    // Only domains that are old and small can go; look those up in the kept
    // history rather than building a set of the whole history.
    std::vector<const std::string*> candidates;
    // The pointers refer to the map's own keys and stay valid because nothing is erased until
    // every candidate has been checked. 600,000 sent and 500,000 received fails 500,000 <=
    // 400,000, so that domain stays.
    for (const auto& [name, entry] : domains) {
        // The sum is compared without forming it: it may pass 2^64.
        if (entry.last_access < cutoff && entry.bytes_sent <= KEEP_DOMAIN_BYTES &&
            entry.bytes_received <= KEEP_DOMAIN_BYTES - entry.bytes_sent)
            candidates.push_back(&name);
    }
    if (candidates.empty()) return;
    std::unordered_set<std::string_view> in_history;
    // The views point into domain_access_history, which this call does not change again.
    for (const auto& p : domain_access_history) in_history.insert(p.domain);
    // Names are copied because erasing an entry destroys the key that a candidate pointer refers
    // to.
    std::vector<std::string> doomed;
    for (const std::string* name : candidates)
        if (!in_history.contains(*name)) doomed.push_back(*name);
    for (const auto& name : doomed) domains.erase(name);
}

// ---------------------------------------------------------------------------
// Encoding: hand-written because the file reaches tens of megabytes and is
// rewritten on every flush.

namespace {

void put_u64(std::string& out, std::uint64_t v) {
    // 24 bytes hold the 20 digits of the largest uint64_t; to_chars writes no terminator, so only
    // the range up to r.ptr is appended.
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
    while (p < end) {
        const auto* run = p;
        while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        if (p == end) break;
        unsigned char c = *p;
        // A byte at or above 0x80 starts a multi-byte sequence: a valid one is copied whole, while
        // an invalid lead byte alone is replaced and scanning resumes at the next byte.
        if (c >= 0x80) {
            std::size_t n = utf8_sequence(p, end);
            if (n == 0) {
                out += "\xEF\xBF\xBD";
                ++p;
            } else {
                out.append(reinterpret_cast<const char*>(p), n);
                p += n;
            }
            continue;
        }
        // What remains is a byte below 0x20, a quote or a backslash.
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

// The key text already carries its comma, quotes and colon, so each call writes one whole member.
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
    // Members follow the field order of TrafficStats; every key is written even when its list is
    // empty, and an absent profile_id is written as null.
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
    // Domains come out in unordered_map iteration order, so equal records can encode their domains
    // in different orders.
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
    // One last drain hands over the closing bytes; with the chunking drain of save_traffic_stats
    // it writes only if the tail reached a chunk, and the caller writes the rest.
    return ok && drain(out);
}

}  // namespace

std::string encode_traffic_stats(const TrafficStats& s) {
    std::string out;
    // The per-element sizes estimate the encoded lengths so the string seldom reallocates; an
    // underestimate only costs growth.
    out.reserve(256 + s.bandwidth_history.size() * 72 + s.domain_access_history.size() * 110 +
                s.domains.size() * 160 + s.unique_ips.size() * 24);
    // This drain never empties the string, so the whole text is returned in one piece.
    encode_into(out, s, [](std::string&) { return true; });
    return out;
}

// ---------------------------------------------------------------------------
// Strict reading: a small recursive-descent reader for exactly this shape.
// Unknown members are skipped (their syntax is still checked); known
// members must appear at most once and with the right type.

namespace {

// Bounds the nesting of skipped unknown values, so deeply nested input fails with an error instead
// of deep recursion.
constexpr int MAX_DEPTH = 128;

// A cursor over the text plus the first error met. Each read method moves p_ past what it consumed
// and returns false on failure, and callers pass that false straight up to read_document.
class Reader {
public:
    explicit Reader(std::string_view text)
        : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

    Result<TrafficStats> read_document() {
        TrafficStats s;
        // Size the history lists up front (counting is far cheaper than
        // growing lists of half a million points); the counts are upper
        // bounds, and the lists are trimmed afterwards.
        std::string_view all(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(end_ - p_));
        // Only texts over 1 MiB are counted; smaller ones let their lists grow normally.
        if (all.size() > (1 << 20)) {
            // The timestamp key occurs in both history lists and the domain key in domain points
            // and domain entries, so the domain count sizes the domain history and the difference
            // sizes the bandwidth history; min keeps the subtraction from wrapping, and 4096
            // points are added as slack.
            std::size_t stamps = count(all, "\"timestamp\""), domain_keys = count(all, "\"domain\"");
            s.domain_access_history.reserve(domain_keys);
            s.bandwidth_history.reserve(stamps - std::min(stamps, domain_keys) + 4096);
        }
        skip_ws();
        // error_ holds the first failure recorded on the way down.
        if (!read_stats(s)) return make_error(error_);
        skip_ws();
        // Only whitespace may follow the top-level object.
        if (p_ != end_) return fail_result("trailing characters");
        // Returns a reservation that proved far too large: 500,000 reserved for 100,000 read
        // exceeds 201,024, so the list is shrunk, while a small overshoot is kept to spare a copy.
        if (s.bandwidth_history.capacity() > 2 * s.bandwidth_history.size() + 1024)
            s.bandwidth_history.shrink_to_fit();
        if (s.domain_access_history.capacity() > 2 * s.domain_access_history.size() + 1024)
            s.domain_access_history.shrink_to_fit();
        return s;
    }

    // Counts non-overlapping occurrences, resuming just past each match.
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

private:
    const unsigned char* p_;
    const unsigned char* end_;
    std::string error_;
    std::string key_;  // scratch for member names

    // Keeps only the first message, so outer readers failing while unwinding do not mask the
    // cause; it always returns false so callers can return it directly.
    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }
    Result<TrafficStats> fail_result(std::string message) {
        fail(std::move(message));
        return make_error(error_);
    }

    // Only the four JSON whitespace bytes are skipped.
    void skip_ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool consume(char c) {
        skip_ws();
        if (p_ < end_ && *p_ == static_cast<unsigned char>(c)) {
            ++p_;
            return true;
        }
        return false;
    }
    bool expect(char c) {
        if (consume(c)) return true;
        return fail(std::string("expected `") + c + "`");
    }
    bool peek_is(char c) {
        skip_ws();
        return p_ < end_ && *p_ == static_cast<unsigned char>(c);
    }

    static int hex_value(unsigned char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    // Needs four hex digits of either case, e.g. 00e9 gives 0xE9; p_ advances only on success.
    bool read_hex4(std::uint32_t& v) {
        if (end_ - p_ < 4) return fail("EOF while parsing a string");
        v = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex_value(p_[i]);
            if (h < 0) return fail("invalid escape");
            v = (v << 4) | static_cast<std::uint32_t>(h);
        }
        p_ += 4;
        return true;
    }
    // A string value; the text must be valid UTF-8.
    bool read_string(std::string& out) {
        // out is cleared because callers reuse buffers such as key_.
        out.clear();
        skip_ws();
        if (p_ >= end_ || *p_ != '"') return fail("expected a string");
        ++p_;
        for (;;) {
            const auto* run = p_;
            while (p_ < end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
            out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
            if (p_ >= end_) return fail("EOF while parsing a string");
            unsigned char c = *p_;
            if (c == '"') {
                ++p_;
                return true;
            }
            // Raw control bytes are refused, since JSON requires them escaped.
            if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c >= 0x80) {
                std::size_t n = utf8_sequence(p_, end_);
                // Unlike the encoder, which replaces invalid bytes, the reader refuses them and
                // fails the whole parse.
                if (n == 0) return fail("stream did not contain valid UTF-8");
                out.append(reinterpret_cast<const char*>(p_), n);
                p_ += n;
                continue;
            }
            // backslash
            ++p_;
            if (p_ >= end_) return fail("EOF while parsing a string");
            switch (*p_++) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    std::uint32_t cp;
                    if (!read_hex4(cp)) return false;
                    // A low surrogate is accepted only right after a high one.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
                            return fail("lone leading surrogate in hex escape");
                        p_ += 2;
                        std::uint32_t lo;
                        if (!read_hex4(lo)) return false;
                        if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    // Escapes are stored as UTF-8, so the record holds decoded text.
                    utf8::append(out, static_cast<char32_t>(cp));
                    break;
                }
                default: return fail("invalid escape");
            }
        }
    }

    // Scans a JSON number; reports whether it is a plain non-negative
    // integer (or -0) and its value when it fits in 64 bits.
    bool scan_number(bool& is_u64, std::uint64_t& value) {
        skip_ws();
        bool negative = false;
        if (p_ < end_ && *p_ == '-') {
            negative = true;
            ++p_;
        }
        if (p_ >= end_ || *p_ < '0' || *p_ > '9') return fail("invalid number");
        const auto* digits = p_;
        // A leading 0 takes no more digits: in 01 the scan stops after the 0, and the 1 then fails
        // the caller's syntax check.
        if (*p_ == '0') ++p_;
        else
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        const auto* digits_end = p_;
        bool integral = true;
        if (p_ < end_ && *p_ == '.') {
            integral = false;
            ++p_;
            if (p_ >= end_ || *p_ < '0' || *p_ > '9') return fail("invalid number");
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ >= end_ || *p_ < '0' || *p_ > '9') return fail("invalid number");
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        is_u64 = false;
        // Fractions and exponents are valid syntax but not u64, so 1.0 and 1e3 succeed with is_u64
        // false.
        if (!integral) return true;
        // Only -0 counts as u64, with value 0; -1 is valid JSON but not accepted.
        if (negative) {
            is_u64 = (digits_end - digits == 1 && *digits == '0');
            value = 0;
            return true;
        }
        auto r = std::from_chars(reinterpret_cast<const char*>(digits), reinterpret_cast<const char*>(digits_end),
                                 value);
        // from_chars fails on overflow: 18446744073709551616 is one past the maximum and gives
        // is_u64 false.
        is_u64 = r.ec == std::errc{};
        return true;
    }

    // Tells a wrong type (a value that cannot start a number, such as a string or null) from a
    // number that is fractional, negative or too large, and names the member in either message.
    bool read_u64(std::uint64_t& v, const char* what) {
        skip_ws();
        if (p_ >= end_ || (*p_ != '-' && (*p_ < '0' || *p_ > '9')))
            return fail(std::string("invalid type for `") + what + "`: expected u64");
        bool ok = false;
        if (!scan_number(ok, v)) return false;
        if (!ok) return fail(std::string("invalid value for `") + what + "`: expected u64");
        return true;
    }

    bool read_literal(const char* word) {
        std::size_t n = std::strlen(word);
        // Compares bytes exactly, so nul or True fail; whatever follows the word is left to the
        // next syntax check.
        if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return fail("expected value");
        p_ += n;
        return true;
    }

    // Any JSON value, checked and thrown away.
    bool skip_value(int depth) {
        // Depth is checked before anything is consumed, so the limit is reached at 129 levels of
        // skipped nesting.
        if (depth > MAX_DEPTH) return fail("recursion limit exceeded");
        skip_ws();
        if (p_ >= end_) return fail("EOF while parsing a value");
        switch (*p_) {
            case '"': {
                std::string scratch;
                return read_string(scratch);
            }
            case '{': {
                ++p_;
                if (consume('}')) return true;
                // Repeated names inside skipped objects are refused too, by a linear search per
                // member.
                std::vector<std::string> seen;
                do {
                    std::string name;
                    if (!read_string(name)) return false;
                    if (std::find(seen.begin(), seen.end(), name) != seen.end())
                        return fail("duplicate field `" + name + "`");
                    seen.push_back(std::move(name));
                    if (!expect(':') || !skip_value(depth + 1)) return false;
                } while (consume(','));
                return expect('}');
            }
            case '[': {
                ++p_;
                if (consume(']')) return true;
                do {
                    if (!skip_value(depth + 1)) return false;
                } while (consume(','));
                return expect(']');
            }
            case 't': return read_literal("true");
            case 'f': return read_literal("false");
            case 'n': return read_literal("null");
            // Anything else must be a number; a stray character fails inside scan_number as an
            // invalid number.
            default: {
                bool is_u64;
                std::uint64_t v;
                return scan_number(is_u64, v);
            }
        }
    }

    // Walks the members of an object; `on_member` gets the member name (in
    // key_) and reads the value, returning false on failure. Unknown names
    // are skipped by on_member itself via skip_value. Repeats of unknown
    // names are refused as well.
    template <class OnMember>
    bool read_object(OnMember&& on_member) {
        // on_member returns 1 for a member it read, 0 for a name it does not know, and -1 after a
        // failure.
        if (!expect('{')) return false;
        if (consume('}')) return true;
        std::vector<std::string> unknown;
        do {
            // key_ is shared scratch that a nested object would overwrite, so on_member compares
            // the name before reading any value.
            if (!read_string(key_)) return false;
            if (!expect(':')) return false;
            int r = on_member(key_);
            if (r < 0) return false;
            if (r == 0) {  // not a known member
                if (std::find(unknown.begin(), unknown.end(), key_) != unknown.end())
                    return fail("duplicate field `" + key_ + "`");
                unknown.push_back(key_);
                // Skipped values start at depth 1 against MAX_DEPTH.
                if (!skip_value(1)) return false;
            }
        } while (consume(','));
        return expect('}');
    }

    // Marks member `bit` as seen; a second sighting is an error.
    bool mark(std::uint32_t& seen, int bit, const char* name) {
        // seen holds one bit per known member of the object being read; bits 0 to 11 are used.
        if (seen & (1u << bit)) return fail(std::string("duplicate field `") + name + "`");
        seen |= 1u << bit;
        return true;
    }
    bool require(std::uint32_t seen, int bit, const char* name) {
        if (!(seen & (1u << bit))) return fail(std::string("missing field `") + name + "`");
        return true;
    }

    // All three members are required; unknown ones are skipped.
    bool read_bandwidth_point(BandwidthDataPoint& pt) {
        std::uint32_t seen = 0;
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

    // All six members are required; unknown ones are skipped.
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
        // Only the type is checked here; each element is read by read_item, and an empty array is
        // accepted.
        if (!peek_is('[')) return fail(std::string("invalid type for `") + what + "`: expected a sequence");
        ++p_;
        if (consume(']')) return true;
        do {
            if (!read_item()) return false;
        } while (consume(','));
        return expect(']');
    }

    /// A list field: marked as seen once, then each element read in place.
    template <class T, class ReadOne>
    bool read_list(std::uint32_t& seen, int bit, const char* key, std::vector<T>& out, ReadOne&& read_one) {
        if (!mark(seen, bit, key)) return false;
        return read_array(key, [&] {
            // emplace_back adds a default element that read_one fills in place, so no point is
            // copied; on failure the partial element stays, but the whole parse fails.
            out.emplace_back();
            return read_one(out.back());
        });
    }

    // Repeated keys are caught by emplace; the key and the entry's own domain member are read
    // separately and may differ.
    bool read_domains(std::unordered_map<std::string, DomainAccess>& out) {
        if (!peek_is('{')) return fail("invalid type for `domains`: expected a map");
        std::string name;
        ++p_;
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
            if (k == "profile_id") {
                if (!mark(seen, 1, "profile_id")) return -1;
                // null leaves profile_id empty, as in a record made without a profile.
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
            // Keeps each counter's name, bit and member together; these take bits 2 to 7.
            static constexpr U64Field U64_FIELDS[] = {
                {"session_start", 2, &TrafficStats::session_start},
                {"last_update", 3, &TrafficStats::last_update},
                {"last_flush_timestamp", 4, &TrafficStats::last_flush_timestamp},
                {"total_bytes_sent", 5, &TrafficStats::total_bytes_sent},
                {"total_bytes_received", 6, &TrafficStats::total_bytes_received},
                {"total_requests", 7, &TrafficStats::total_requests},
            };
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
        // profile_id, last_flush_timestamp and the four lists may be absent and keep their
        // defaults; the other six members are required.
        return ok && require(seen, 0, "proxy_id") && require(seen, 2, "session_start") &&
               require(seen, 3, "last_update") && require(seen, 5, "total_bytes_sent") &&
               require(seen, 6, "total_bytes_received") && require(seen, 7, "total_requests");
    }
};

}  // namespace

// A Reader is built per call, so parses share no state.
Result<TrafficStats> parse_traffic_stats(std::string_view text) { return Reader(text).read_document(); }

// ---------------------------------------------------------------------------
// Files

bool is_safe_key(std::string_view key) {
    // Rejects empty keys, the two dot names, any slash and any NUL, so a key names a direct entry
    // of the statistics directory: a.b passes, ../x fails on its slash.
    return !key.empty() && key != "." && key != ".." && key.find('/') == std::string_view::npos &&
           key.find('\0') == std::string_view::npos;
}

Error unsafe_key_error(std::string_view key) {
    return Error{"Statistics key is not a plain file name: " + utf8::lossy(key)};
}

std::filesystem::path traffic_stats_dir() { return app_dirs::cache_dir() / "traffic_stats"; }

std::filesystem::path traffic_stats_path(std::string_view key) {
    return traffic_stats_dir() / (std::string(key) + ".json");
}

// Every failure (unsafe key, unreadable file, malformed text) gives nothing, so callers cannot
// tell a missing file from a broken one.
std::optional<TrafficStats> load_traffic_stats(std::string_view key) {
    if (!is_safe_key(key)) return std::nullopt;
    auto text = files::read_all(traffic_stats_path(key));
    if (!text) return std::nullopt;
    auto parsed = parse_traffic_stats(*text);
    if (!parsed) return std::nullopt;
    return std::move(parsed).value();
}

Result<void> save_traffic_stats(const TrafficStats& stats) {
    if (!is_safe_key(stats.key())) return unsafe_key_error(stats.key());
    auto dir = traffic_stats_dir();
    if (auto r = files::create_dirs(dir); !r) return r;
    const std::string& key = stats.key();
    const auto path = dir / (key + ".json");
    // One temporary name per key: writers hold the key's lock, and a file
    // left behind by a killed writer is removed by the next one. Whatever is
    // found under the name goes first (a planted link is removed, never
    // followed), and the file is then created afresh: a link planted in
    // between makes the open fail instead of writing through it.
    const auto tmp = dir / (key + ".json.tmp");
    // ENOENT only means there is no leftover; any other failure to remove stops the save before
    // anything is written.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return make_error(files::errno_text(errno));
    // O_EXCL fails if anything appeared under the name since the unlink, and O_NOFOLLOW refuses a
    // link; 0666 is narrowed by the process umask.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return make_error(files::errno_text(errno));
    // The text goes out in chunks as it is produced: a week of history is
    // tens of megabytes, and a buffer of that size would cost more in page
    // faults than the writing itself.
    constexpr std::size_t CHUNK = 1 << 20;
    int write_error = 0;
    // Writes the whole buffer, retrying partial writes and EINTR, then empties it so the encoder
    // refills from the start; any other errno is kept in write_error.
    auto write_all = [&](std::string& out) {
        std::size_t done = 0;
        while (done < out.size()) {
            ssize_t n = ::write(fd, out.data() + done, out.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                write_error = errno;
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        out.clear();
        return true;
    };
    std::string buffer;
    // Room for one chunk plus the element that crosses the threshold, so the buffer seldom
    // reallocates.
    buffer.reserve(CHUNK + 4096);
    // The buffer is written only once it reaches CHUNK; smaller contents stay in memory.
    bool ok = encode_into(buffer, stats, [&](std::string& out) { return out.size() < CHUNK || write_all(out); });
    // Writes the tail left below CHUNK.
    if (ok) ok = write_all(buffer);
    // Removes the partly written temporary file, so a failed save leaves only the previous record
    // under the real name.
    auto fail = [&](int err) -> Result<void> {
        ::close(fd);
        ::unlink(tmp.c_str());
        return make_error(files::errno_text(err));
    };
    if (!ok) return fail(write_error);
    // The data must be on disk before the name points at it, or a crash
    // could leave an empty file under the old name.
    if (::fdatasync(fd) != 0) return fail(errno);
    // close can report a deferred write error, so its failure also aborts the save.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return make_error(files::errno_text(err));
    }
    // The rename replaces the old file in one step, so readers see either the old record or the
    // new one.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return make_error(files::errno_text(err));
    }
    return {};
}

}  // namespace vespra::traffic_stats
