#pragma once
// Request filters built once per worker and shared read-only by every
// connection: bypass rules (destinations that skip the upstream) and the
// DNS blocklist (destinations that are refused).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vespra::proxy_server {

class BypassMatcher {
public:
    /// Each rule compiles as a pattern, or becomes an exact rule when the
    /// engine refuses it. Never fails.
    static std::shared_ptr<const BypassMatcher> create(const std::vector<std::string>& rules);
    ~BypassMatcher();

    /// True when some rule matches `host` (unanchored pattern search or
    /// exact bytes). Safe from many threads at once.
    bool should_bypass(std::string_view host) const;

private:
    BypassMatcher();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class BlocklistMatcher {
public:
    /// The empty blocklist: blocks nothing.
    static std::shared_ptr<const BlocklistMatcher> create();
    /// Loads one domain per line; logs "[blocklist] Loaded {} domains from {}".
    static Result<std::shared_ptr<const BlocklistMatcher>> from_file(const std::string& path);
    ~BlocklistMatcher();

    /// True when the lower-cased host or one of its parent domains is listed.
    bool is_blocked(std::string_view host) const;
    std::size_t size() const;

private:
    BlocklistMatcher();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vespra::proxy_server
