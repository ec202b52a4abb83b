#pragma once
// Decoder of text/event-stream bodies (server-sent events): bytes in, whole
// events out. No I/O; bytes may arrive in chunks of any size.

#include <string>
#include <string_view>
#include <vector>

namespace vespra::mcp_bridge {

/// One dispatched event.
struct Event {
    std::string type;  ///< "message" when the stream named none
    std::string data;  ///< data lines joined by line feeds
    bool operator==(const Event&) const = default;
};

/// Incremental decoder. An event comes out as soon as its blank line is
/// seen; lines end with CRLF, LF or CR. Comments, "id" and "retry" fields
/// and unknown fields are skipped (this client never reconnects), and an
/// event without data is not dispatched. An event cut off by the end of
/// the stream is never dispatched: the caller simply stops feeding.
class EventStreamDecoder {
public:
    /// Feeds the next chunk and returns the events it completed.
    std::vector<Event> feed(std::string_view bytes);

private:
    void take_line(std::string_view line, std::vector<Event>& out);

    std::string pending_;       // bytes of an unfinished line
    std::size_t searched_ = 0;  // how much of pending_ is known to hold no line end
    bool bom_checked_ = false;
    bool after_cr_ = false;  // a CR ended the last line; a following LF belongs to it
    std::string type_;
    std::string data_;
};

}  // namespace vespra::mcp_bridge
