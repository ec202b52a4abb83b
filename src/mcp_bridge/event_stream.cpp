#include "mcp_bridge/event_stream.hpp"

#include <algorithm>
#include <cstring>

namespace vespra::mcp_bridge {
namespace {

/// Finds the line ends (CR or LF) of a text in order, each byte looked at
/// once per kind of end however the lines are cut (memchr for each kind;
/// where the next LF is stays known while lines end in CR before it).
class LineEnds {
public:
    explicit LineEnds(std::string_view text) : text_(text) {}

    /// The first CR or LF at or after `from`, or npos.
    std::size_t next(std::size_t from) {
        if (!lf_known_ || lf_ < from) {
            lf_ = find('\n', from, text_.size());
            lf_known_ = true;
        }
        const std::size_t cr = find('\r', from, std::min(lf_, text_.size()));
        if (cr != std::string_view::npos) return cr;
        return lf_ < text_.size() ? lf_ : std::string_view::npos;
    }

private:
    std::size_t find(char c, std::size_t from, std::size_t to) const {
        if (from >= to) return c == '\n' ? text_.size() : std::string_view::npos;
        const void* at = std::memchr(text_.data() + from, c, to - from);
        if (at) return static_cast<std::size_t>(static_cast<const char*>(at) - text_.data());
        return c == '\n' ? text_.size() : std::string_view::npos;
    }

    std::string_view text_;
    std::size_t lf_ = 0;  ///< the next LF at or after the last search (size: none)
    bool lf_known_ = false;
};

}  // namespace

std::vector<Event> EventStreamDecoder::feed(std::string_view bytes) {
    std::vector<Event> out;
    pending_.append(bytes);
    if (!bom_checked_) {
        // A byte order mark may open the stream; it can arrive split.
        constexpr std::string_view bom = "\xEF\xBB\xBF";
        if (pending_.size() < bom.size() && bom.starts_with(pending_)) return out;
        bom_checked_ = true;
        if (std::string_view(pending_).starts_with(bom)) pending_.erase(0, bom.size());
    }
    std::size_t start = 0;
    if (after_cr_ && !pending_.empty()) {
        if (pending_[0] == '\n') start = 1;
        after_cr_ = false;
    }
    // The bytes held from earlier chunks hold no line end: only the new
    // ones are searched (a long line would otherwise be searched again
    // with every chunk of it).
    std::size_t from = std::max(start, searched_);
    LineEnds ends(pending_);
    while (true) {
        const auto end = ends.next(from);
        if (end == std::string_view::npos) break;
        take_line(std::string_view(pending_).substr(start, end - start), out);
        if (pending_[end] == '\r') {
            if (end + 1 == pending_.size()) {
                after_cr_ = true;  // the LF of a CRLF may come in the next chunk
                start = end + 1;
                break;
            }
            start = pending_[end + 1] == '\n' ? end + 2 : end + 1;
        } else {
            start = end + 1;
        }
        from = start;
    }
    pending_.erase(0, start);
    searched_ = pending_.size();
    return out;
}

void EventStreamDecoder::take_line(std::string_view line, std::vector<Event>& out) {
    if (line.empty()) {  // dispatch
        if (!data_.empty()) {
            data_.pop_back();  // the last data line's LF
            out.push_back({type_.empty() ? std::string("message") : type_, std::move(data_)});
        }
        data_.clear();
        type_.clear();
        return;
    }
    if (line.front() == ':') return;  // comment
    std::string_view field = line;
    std::string_view value;
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        field = line.substr(0, colon);
        value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "event") {
        type_ = value;
    } else if (field == "data") {
        data_.append(value);
        data_ += '\n';
    }
}

}  // namespace vespra::mcp_bridge
