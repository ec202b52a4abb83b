/*
 * Matches hosts against two kinds of configured filter. BypassMatcher compiles each rule as an RE2
 * pattern within nesting and memory limits, keeps any rule that exceeds those limits or fails to
 * compile as exact text, and tests the rules in configured order. BlocklistMatcher loads one
 * domain per line from a UTF-8 file, lower-cases each, and blocks a host when it or any parent
 * domain is in the set. Both are built by factory functions and handed out as shared pointers to
 * const.
 */
#include "proxy_server/upstream/filters.hpp"

#include <cerrno>
#include <clocale>
#include <cwctype>
#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <unordered_set>
#include <variant>

#include <re2/re2.h>

#include "common/files.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace vespra::proxy_server {

// ---------------------------------------------------------------------------
// Bypass rules

namespace {

/// Deepest group nesting a bypass pattern may have.
constexpr int MAX_NESTING = 50;
/// Compiled-program budget of one pattern.
constexpr std::int64_t MAX_PROGRAM_BYTES = 10485760;

// Depth of the deepest group in a pattern, reading past escapes and
// bracketed classes (where parentheses are literal).
int group_depth(std::string_view p) {
    // Example: "a(b(c))" gives 2, "[(]" gives 0, and "\(" gives 0 because the escape skips the
    // parenthesis.
    int depth = 0, deepest = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        char c = p[i];
        if (c == '\\') {
            ++i;
        } else if (c == '[') {
            std::size_t j = i + 1;
            if (j < p.size() && p[j] == '^') ++j;
            // So "[]a]" and "[^]a]" are each one class that contains "]".
            if (j < p.size() && p[j] == ']') ++j;  // a leading "]" is literal
            while (j < p.size() && p[j] != ']') {
                if (p[j] == '\\') ++j;
                else if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
                    auto close = p.find(":]", j + 2);
                    if (close != std::string_view::npos) j = close + 1;
                }
                ++j;
            }
            // i lands on the closing bracket, or at the end, and the loop's increment steps past
            // it.
            i = j;
        } else if (c == '(') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ')') {
            // An unmatched ")" never drives depth below zero.
            if (depth > 0) --depth;
        }
    }
    return deepest;
}

}  // namespace

struct BypassMatcher::Impl {
    // A `Pattern` (compiled) or an `Exact` text, in configured order.
    using CompiledRule = std::variant<std::unique_ptr<re2::RE2>, std::string>;
    std::vector<CompiledRule> rules;
};

BypassMatcher::BypassMatcher() : impl_(std::make_unique<Impl>()) {}
BypassMatcher::~BypassMatcher() = default;

std::shared_ptr<const BypassMatcher> BypassMatcher::create(const std::vector<std::string>& rules) {
    std::shared_ptr<BypassMatcher> m(new BypassMatcher());
    RE2::Options options;
    options.set_log_errors(false);
    options.set_case_sensitive(true);
    options.set_dot_nl(false);
    // RE2 gives the forward program two thirds of max_mem.
    options.set_max_mem(MAX_PROGRAM_BYTES * 3 / 2);
    for (const auto& text : rules) {
        // Rules nested too deeply or rejected by RE2 fall through and are kept as literal text
        // rather than dropped.
        if (group_depth(text) <= MAX_NESTING) {
            auto re = std::make_unique<re2::RE2>(text, options);
            if (re->ok()) {
                m->impl_->rules.emplace_back(std::move(re));
                continue;
            }
        }
        m->impl_->rules.emplace_back(text);
    }
    return m;
}

bool BypassMatcher::should_bypass(std::string_view host) const {
    for (const auto& rule : impl_->rules) {
        if (const auto* re = std::get_if<std::unique_ptr<re2::RE2>>(&rule)) {
            // PartialMatch succeeds when the pattern matches anywhere in host, so an unanchored
            // pattern also matches substrings; the first matching rule in order wins.
            if (re2::RE2::PartialMatch(re2::StringPiece(host.data(), host.size()), **re)) return true;
        } else if (std::get<std::string>(rule) == host) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Blocklist

namespace {

using utf8::decode;

// Lower-cases text; ASCII directly, other letters through the C library's
// Unicode tables. Bytes that are not valid UTF-8 are kept as they are.
std::string to_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // The locale is created once for all calls; if it is unavailable the handle is null, and
    // non-ASCII letters are copied unchanged.
    static const locale_t utf8_locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
            ++i;
            continue;
        }
        char32_t cp;
        std::size_t n = decode(s, i, cp);
        // A byte that does not start a valid sequence is copied on its own, and the scan resumes
        // at the next byte.
        if (n == 0) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (utf8_locale) cp = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8_locale));
        utf8::append(out, cp);
        i += n;
    }
    return out;
}

}  // namespace

struct BlocklistMatcher::Impl {
    std::unordered_set<std::string> domains;
};

BlocklistMatcher::BlocklistMatcher() : impl_(std::make_unique<Impl>()) {}
BlocklistMatcher::~BlocklistMatcher() = default;

std::shared_ptr<const BlocklistMatcher> BlocklistMatcher::create() {
    return std::shared_ptr<const BlocklistMatcher>(new BlocklistMatcher());
}

Result<std::shared_ptr<const BlocklistMatcher>> BlocklistMatcher::from_file(const std::string& path) {
    auto read = files::read_file(path);
    if (!read) return read.error();
    const std::string text = std::move(read).value();
    // One invalid sequence rejects the whole file, so no partial list is loaded.
    if (!utf8::valid(text)) return make_error("stream did not contain valid UTF-8");

    std::shared_ptr<BlocklistMatcher> m(new BlocklistMatcher());
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::size_t end = nl == std::string::npos ? text.size() : nl;
        std::string_view line(text.data() + start, end - start);
        // A carriage return is stripped only from lines that end in a newline, so CRLF files give
        // the same entries.
        if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        start = nl == std::string::npos ? text.size() : nl + 1;
        // Only a "#" in the very first byte marks a comment; after leading blanks it is part of
        // the entry.
        if (!line.empty() && line.front() == '#') continue;
        std::string_view entry = text::trim_white_space(line);
        if (entry.empty()) continue;
        // Entries are lower-cased once here, and repeats collapse in the set, so size counts
        // distinct domains.
        m->impl_->domains.insert(to_lower(entry));
    }
    log::get(log::SERVER)->info("[blocklist] Loaded {} domains from {}", m->impl_->domains.size(), path);
    return std::shared_ptr<const BlocklistMatcher>(std::move(m));
}

bool BlocklistMatcher::is_blocked(std::string_view host) const {
    const auto& domains = impl_->domains;
    // An empty list blocks nothing, and the host is not even lowered.
    if (domains.empty()) return false;
    const std::string lowered = to_lower(host);
    if (domains.contains(lowered)) return true;
    // Each dot starts a parent suffix: "cdn.site.test" checks "cdn.site.test", then "site.test",
    // then "test".
    for (std::size_t dot = lowered.find('.'); dot != std::string::npos; dot = lowered.find('.', dot + 1)) {
        if (domains.contains(lowered.substr(dot + 1))) return true;
    }
    return false;
}

std::size_t BlocklistMatcher::size() const { return impl_->domains.size(); }

}  // namespace vespra::proxy_server
