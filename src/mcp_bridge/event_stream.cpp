#include "mcp_bridge/event_stream.hpp"

namespace vespra::mcp_bridge {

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
    while (true) {
        const auto end = pending_.find_first_of("\r\n", start);
        if (end == std::string::npos) break;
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
    }
    pending_.erase(0, start);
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
