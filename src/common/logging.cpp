/*
 * Keeps one registry, created on first use and guarded by a mutex, holding the shared
 * standard-error colour sink, the per-target levels read from the environment and every logger
 * handed out. get creates a logger on the shared sink the first time a target is asked for.
 * init_from_env rebuilds the levels and colour mode, then reapplies the levels to every existing
 * logger, so loggers obtained earlier still follow the environment. Targets without a directive
 * log at Info.
 */
#include "common/logging.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace vespra::log {
namespace {

// Level name left-aligned in five columns.
class UpperLevel final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        // Indexed in spdlog's level order; critical shares the ERROR label, and the padding makes
        // each name exactly five characters, matching the fixed five-byte copy below.
        static constexpr const char* names[] = {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "ERROR", "OFF  "};
        const char* n = names[static_cast<int>(msg.level)];
        dest.append(n, n + 5);
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevel>(); }
};

// The message, with continuation lines indented by four spaces.
class IndentedMessage final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const char* p = msg.payload.data();
        const char* end = p + msg.payload.size();
        for (; p != end; ++p) {
            dest.push_back(*p);
            // A newline at the very end gets no indent. Example: "a\nb" becomes "a\n    b".
            if (*p == '\n' && p + 1 != end) dest.append(std::string_view("    "));
        }
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<IndentedMessage>(); }
};

struct Registry {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> sink;
    // std::less<> lets a string_view target be looked up without building a std::string.
    std::map<std::string, spdlog::level::level_enum, std::less<>> directives;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
    static Registry r;
    return r;
}

std::string lower(std::string s) {
    // The unsigned char cast keeps tolower defined for bytes above 127.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool parse_level(const std::string& text, spdlog::level::level_enum& out) {
    const std::string t = lower(text);
    if (t == "trace") out = spdlog::level::trace;
    else if (t == "debug") out = spdlog::level::debug;
    else if (t == "info") out = spdlog::level::info;
    else if (t == "warn" || t == "warning") out = spdlog::level::warn;
    else if (t == "error") out = spdlog::level::err;
    else if (t == "off") out = spdlog::level::off;
    else return false;
    return true;
}

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    f->add_flag<UpperLevel>('*');
    f->add_flag<IndentedMessage>('&');
    // UTC time with milliseconds; %^ and %$ colour only the level column, and %n is the target
    // name.
    f->set_pattern("[%Y-%m-%dT%H:%M:%S.%eZ %^%*%$ %n] %&");
    return f;
}

spdlog::level::level_enum level_for(const Registry& r, std::string_view target) {
    // Only an exact target name matches; there is no prefix matching.
    if (auto it = r.directives.find(target); it != r.directives.end()) return it->second;
    return spdlog::level::info;
}

void ensure_sink(Registry& r) {
    if (r.sink) return;
    r.sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic);
    r.sink->set_formatter(make_formatter());
}

}  // namespace

void init_from_env() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    ensure_sink(r);

    r.directives.clear();
    if (const char* filter = std::getenv(FILTER_VARIABLE)) {
        std::string text = filter;
        std::size_t start = 0;
        // The <= lets the item after the last comma be handled; an empty item has no '=' and is
        // skipped.
        while (start <= text.size()) {
            std::size_t comma = text.find(',', start);
            if (comma == std::string::npos) comma = text.size();
            std::string item = text.substr(start, comma - start);
            start = comma + 1;
            auto eq = item.find('=');
            if (eq == std::string::npos) continue;  // a global level is replaced by Info
            spdlog::level::level_enum level;
            // An unknown level name drops the directive; a target named twice keeps the last level
            // given.
            if (parse_level(item.substr(eq + 1), level)) r.directives[item.substr(0, eq)] = level;
        }
    }

    spdlog::color_mode mode = spdlog::color_mode::automatic;
    if (const char* style = std::getenv(STYLE_VARIABLE)) {
        std::string s = lower(style);
        if (s == "always") mode = spdlog::color_mode::always;
        else if (s == "never") mode = spdlog::color_mode::never;
    }
    // Any other value, including "auto", leaves automatic mode.
    r.sink->set_color_mode(mode);

    for (auto& [name, logger] : r.loggers) logger->set_level(level_for(r, name));
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
    ensure_sink(r);
    auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
    logger->set_level(level_for(r, target));
    // trace is the lowest level, so the logger flushes after every message.
    logger->flush_on(spdlog::level::trace);
    r.loggers.emplace(std::string(target), logger);
    return logger;
}

}  // namespace vespra::log
