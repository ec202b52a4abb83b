/*
 * Tests the MCP bridge's text helpers: classifying JSON-RPC lines from the client, building error
 * replies and status texts, checking header values and content types, decoding bodies by charset,
 * decoding an event stream in any chunking, and turning events or bodies into single-line
 * messages. Each helper takes text and returns text or a small result, so most tests are tables of
 * input and expected output. Cases nested 200000 deep require that classify, error_reply and
 * compact_message handle any depth without exhausting the stack.
 */
#include "mcp_bridge/event_stream.hpp"

#include "mcp_bridge/charset.hpp"
#include "mcp_bridge/json_rpc.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace mb = vespra::mcp_bridge;
using nlohmann::json;

// expects_response is true for an object with a non-null id that has a method or has neither
// result nor error, and also for text that does not parse, whose id is then null. Notifications, a
// null id, batches, bare values and the client's own responses need no answer.
TEST(McpBridgeLines, ClassifiesRequestsAndNotifications) {
    struct Case {
        std::string_view line;
        bool expects_response;
        json id;
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})", true, 7},
        {R"({"jsonrpc":"2.0","id":"abc","method":"x"})", true, "abc"},
        {R"({"jsonrpc":"2.0","id":0,"method":"x"})", true, 0},
        {R"({"id":{"nested":[1]}})", true, json{{"nested", {1}}}},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", false, nullptr},
        {R"({"jsonrpc":"2.0","id":null,"method":"x"})", false, nullptr},
        {R"([{"jsonrpc":"2.0","id":1,"method":"x"}])", false, nullptr},  // a batch
        {"42", false, nullptr},
        {R"("text")", false, nullptr},
        {"not json", true, nullptr},
        {R"({"id":1)", true, nullptr},      // truncated
        {R"({"id":1} {})", true, nullptr},  // trailing content
        // The client's responses to server requests need no answer.
        {R"({"jsonrpc":"2.0","id":"srv-1","result":{}})", false, nullptr},
        {R"({"jsonrpc":"2.0","id":3,"error":{"code":-1,"message":"no"}})", false, nullptr},
        {R"({"jsonrpc":"2.0","id":4,"method":"x","result":{}})", true, 4},  // a method makes it a request
    };
    for (const auto& c : cases) {
        const auto kind = mb::classify(c.line);
        EXPECT_EQ(kind.expects_response, c.expects_response) << c.line;
        EXPECT_EQ(kind.id, c.id) << c.line;
    }

    // classify also returns the method, empty when the member is not a string; cancels holds the
    // requestId of a cancellation notice and tests false when there is none; is_response marks a
    // result that has no method.
    const auto init = mb::classify(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
    EXPECT_EQ(init.method, "initialize");
    EXPECT_FALSE(init.cancels);
    const auto cancel =
        mb::classify(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"r-3","reason":"x"}})");
    EXPECT_FALSE(cancel.expects_response);
    EXPECT_EQ(cancel.cancels, json("r-3"));
    EXPECT_FALSE(mb::classify(R"({"method":"notifications/cancelled","params":{}})").cancels);
    EXPECT_EQ(mb::classify(R"({"method":7,"id":1})").method, "");
    EXPECT_TRUE(mb::classify(R"({"jsonrpc":"2.0","id":"srv-1","result":{}})").is_response);
    EXPECT_FALSE(mb::classify(R"({"jsonrpc":"2.0","id":1,"method":"ping"})").is_response);
}

// The reply is compact with members sorted by name at every level, as the id object shows with a
// before b; the message gets the HTTP error: prefix, and quotes and line breaks are escaped in
// both id and message.
TEST(McpBridgeErrorReply, ExactMembersAndOrder) {
    EXPECT_EQ(mb::error_reply(7, "Couldn't connect to server"),
              R"({"error":{"code":-32000,"message":"HTTP error: Couldn't connect to server"},"id":7,"jsonrpc":"2.0"})");
    EXPECT_EQ(mb::error_reply(nullptr, "x"), R"({"error":{"code":-32000,"message":"HTTP error: x"},"id":null,"jsonrpc":"2.0"})");
    EXPECT_EQ(mb::error_reply("a\"b\n", "say \"no\""),
              R"({"error":{"code":-32000,"message":"HTTP error: say \"no\""},"id":"a\"b\n","jsonrpc":"2.0"})");
    EXPECT_EQ(mb::error_reply(json::parse(R"({"b":[1,{"c":null}],"a":2.5})"), "x"),
              R"({"error":{"code":-32000,"message":"HTTP error: x"},"id":{"a":2.5,"b":[1,{"c":null}]},"jsonrpc":"2.0"})");
}

// status_text joins code and reason; with no reason 502 gets a standard phrase while 418 stays a
// bare number. CR and LF each become one space, giving two spaces in the fourth case, an invalid
// byte becomes a replacement character, and a 1000-character reason is cut to 200 plus an
// ellipsis.
TEST(McpBridgeErrorReply, ParseErrorAndStatusTexts) {
    EXPECT_EQ(mb::parse_error_reply(),
              R"({"error":{"code":-32700,"message":"Parse error: the line is not valid UTF-8"},"id":null,"jsonrpc":"2.0"})");

    struct Case {
        long status;
        std::string_view reason;
        std::string text;
    };
    const std::string long_reason(1000, 'r');
    const Case cases[] = {
        {500, "Internal Server Error", "500 Internal Server Error"},
        {502, "", "502 Bad Gateway"},  // HTTP/2 sends no reason
        {418, "", "418"},
        {200, "Fine\r\nX-Injected: 1", "200 Fine  X-Injected: 1"},
        {400, "b\xFF" "d", "400 b\uFFFDd"},
        {500, long_reason, "500 " + std::string(200, 'r') + "\u2026"},
    };
    for (const auto& c : cases) EXPECT_EQ(mb::status_text(c.status, c.reason), c.text) << c.status;
}

// The excerpt is the first non-blank line, trimmed, with control characters turned into spaces; a
// blank body gives an empty excerpt and a cut-off multi-byte sequence becomes a replacement
// character.
TEST(McpBridgeErrorReply, FirstLineExcerptOfABody) {
    struct Case {
        std::string_view body;
        std::string_view excerpt;
    };
    const Case cases[] = {
        {"Internal Server Error\n", "Internal Server Error"},
        {"\r\n  \n<!DOCTYPE html>\r\n<html>", "<!DOCTYPE html>"},
        {"\t tab\x01" "and control \n", "tab and control"},
        {"", ""},
        {" \n\n", ""},
        {"\xE2\x82", "\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(mb::first_line_excerpt(c.body), c.excerpt) << c.body;

    // A long line is cut at a character boundary, never inside one.
    std::string utf8_line;
    // 150 two-byte characters make 300 bytes. The expected cuts fit a 200-byte limit backed off to
    // a character start: 100 characters fill it exactly, while a leading x leaves room for only 99
    // more, 199 bytes.
    for (int i = 0; i < 150; ++i) utf8_line += "\u00e9";
    const std::string cut = mb::first_line_excerpt(utf8_line);
    EXPECT_EQ(cut, std::string(utf8_line, 0, 200) + "\u2026");
    const std::string odd = mb::first_line_excerpt("x" + utf8_line);
    EXPECT_EQ(odd, "x" + std::string(utf8_line, 0, 198) + "\u2026");
}

// The reply must echo the request id and carry a message mentioning the expired session.
TEST(McpBridgeErrorReply, SessionExpired) {
    const auto reply = json::parse(mb::session_expired_reply("r-1"));
    EXPECT_EQ(reply["id"], "r-1");
    EXPECT_EQ(reply["error"]["code"], -32001);
    EXPECT_NE(reply["error"]["message"].get<std::string>().find("Session expired"), std::string::npos);
}

// An id nested 200000 deep must be classified and echoed; the reply is the fixed template with an
// empty id plus the 2 * depth brackets.
TEST(McpBridgeErrorReply, DeeplyNestedIdDoesNotExhaustTheStack) {
    const std::size_t depth = 200000;
    const std::string line = "{\"id\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    const auto kind = mb::classify(line);
    ASSERT_TRUE(kind.expects_response);
    const std::string reply = mb::error_reply(kind.id, "x");
    EXPECT_EQ(reply.size(), std::string_view(R"({"error":{"code":-32000,"message":"HTTP error: x"},"id":,"jsonrpc":"2.0"})").size() + 2 * depth);
}

// Usable header values are empty or printable ASCII including space and tab; non-ASCII bytes, CR,
// LF, DEL and NUL are refused.
TEST(McpBridgeSession, UsableValues) {
    for (std::string_view ok : {"", "abc-123", "with space", "tab\there", "~!{}"}) EXPECT_TRUE(mb::is_usable_header_value(ok));
    using namespace std::string_view_literals;
    // The sv suffix keeps the trailing NUL in the view, which a plain literal would drop.
    for (std::string_view bad : {"caf\xC3\xA9"sv, "a\rb"sv, "a\nb"sv, "del\x7F"sv, "nul\0"sv})
        EXPECT_FALSE(mb::is_usable_header_value(bad));
}

// media_type is trimmed and lowercased. charset_param matches the name in any case, keeps the
// value's case, strips quotes, skips other parameters, including a quoted value holding a
// semicolon and one with no value, and gives an empty string, not nullopt, for an empty value.
TEST(McpBridgeContentType, MediaTypeAndCharset) {
    struct Case {
        std::string_view header;
        std::string_view media;
        std::optional<std::string> charset;
    };
    const Case cases[] = {
        {"application/json", "application/json", std::nullopt},
        {"Application/JSON; Charset=ISO-8859-1", "application/json", "ISO-8859-1"},
        {"text/event-stream", "text/event-stream", std::nullopt},
        {" text/event-stream ;charset=utf-8", "text/event-stream", "utf-8"},
        {"application/json; q=1; charset=\"utf-16\"", "application/json", "utf-16"},
        {"application/json; name=\"a;b\"; charset=koi8-r", "application/json", "koi8-r"},
        {"application/json; flag; charset=latin1", "application/json", "latin1"},
        {"application/json; charset=", "application/json", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mb::media_type(c.header), c.media) << c.header;
        EXPECT_EQ(mb::charset_param(c.header), c.charset) << c.header;
    }
}

// A byte order mark decides the encoding over any label and is dropped, and a UTF-16 label without
// one reads as little-endian. Labels match ignoring case and surrounding spaces, as the padded
// latin1 label shows, and invalid UTF-8 becomes replacement characters.
TEST(McpBridgeDecode, CharsetsByteOrderMarksAndReplacement) {
    struct Case {
        std::string_view bytes;
        std::optional<std::string_view> charset;
        std::string_view text;
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {"plain", std::nullopt, "plain"},
        {"caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
        {"\xEF\xBB\xBF{}", std::nullopt, "{}"},                        // BOM dropped
        {"\xEF\xBB\xBF\xC3\xA9", "iso-8859-1", "\xC3\xA9"},            // BOM beats the label
        {"\xFF\xFE{\0\xFC\0"sv, std::nullopt, "{\xC3\xBC"},             // UTF-16LE BOM
        {"\xFE\xFF\0{\0\xFC"sv, "utf-8", "{\xC3\xBC"},                  // UTF-16BE BOM
        {"{\0}\0"sv, "UTF-16", "{}"},
        {"\xD8\x3D\xDE\x00"sv, "utf-16be", "\xF0\x9F\x98\x80"},         // surrogate pair
        {"\xD8\x3D\0A"sv, "utf-16be", "\xEF\xBF\xBD" "A"},              // unpaired surrogate
        {"caf\xE9 \x80\x81", "ISO-8859-1", "caf\xC3\xA9 \xE2\x82\xAC\xC2\x81"},  // latin1 labels are windows-1252
        {"\xE9", " Latin1 ", "\xC3\xA9"},
        {"\xC1\xD4", "koi8-r", "\xD0\xB0\xD1\x82"},                     // through iconv
        {"\xB1", "iso-8859-2", "\xC4\x85"},
        {"a\xFF" "b", std::nullopt, "a\xEF\xBF\xBD" "b"},
        {"a\xE2\x82" "b", std::nullopt, "a\xEF\xBF\xBD" "b"},           // one U+FFFD per maximal subpart
        {"\xF0\x80\x80", std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xE9", "no-such-charset", "\xEF\xBF\xBD"},                    // unknown label: UTF-8
        {"\xE9", "ascii//TRANSLIT", "\xEF\xBF\xBD"},                    // not a plain name
        {"", "utf-8", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mb::decode_text(c.bytes, c.charset), c.text) << c.bytes << " / " << c.charset.value_or("-");
}

namespace {

// Feeds the stream in slices of the given size and appends the events each feed returns, in order.
std::vector<mb::Event> decode_in_chunks(std::string_view stream, std::size_t chunk) {
    mb::EventStreamDecoder decoder;
    std::vector<mb::Event> events;
    for (std::size_t i = 0; i < stream.size(); i += chunk)
        for (auto& e : decoder.feed(stream.substr(i, chunk))) events.push_back(std::move(e));
    return events;
}

}  // namespace

// Each case runs at five chunk sizes, from single bytes, which split every CRLF, field name and
// byte order mark, up to 4096, which holds each stream whole; all must give the same events.
TEST(McpBridgeEventStream, DecodesFieldsWhateverTheChunking) {
    using Events = std::vector<mb::Event>;
    struct Case {
        std::string_view name;
        std::string_view stream;
        Events events;
    };
    // Events default to type message and the type resets after each dispatch; data lines join with
    // LF, only one leading space is stripped, and a data line without a colon adds an empty line.
    // An event with no data, or not closed by a blank line before the stream ends, yields nothing.
    const Case cases[] = {
        {"one event", "data: {\"a\":1}\n\n", {{"message", "{\"a\":1}"}}},
        {"named type", "event: ping\ndata: x\n\n", {{"ping", "x"}}},
        {"type resets after dispatch", "event: a\ndata: 1\n\ndata: 2\n\n", {{"a", "1"}, {"message", "2"}}},
        {"comments skipped", ": keep-alive\n:\ndata: x\n: inside\n\n", {{"message", "x"}}},
        {"id, retry and unknown fields skipped", "id: 7\nretry: 10\nfoo: bar\ndata: x\n\n", {{"message", "x"}}},
        {"multi-line data", "data: {\"b\":\ndata:  2}\ndata\n\n", {{"message", "{\"b\":\n 2}\n"}}},
        {"no space after colon", "data:x\n\n", {{"message", "x"}}},
        {"only the first space goes", "data:  x \n\n", {{"message", " x "}}},
        {"field without colon: empty data", "data\n\n", {{"message", ""}}},
        {"no data, no event", "event: lost\n\n", {}},
        {"CRLF", "data: a\r\n\r\ndata: b\r\n\r\n", {{"message", "a"}, {"message", "b"}}},
        {"bare CR", "data: a\r\rdata: b\r\r", {{"message", "a"}, {"message", "b"}}},
        {"mixed ends", "data: a\r\n\ndata: b\n\r\n", {{"message", "a"}, {"message", "b"}}},
        {"BOM at start", "\xEF\xBB\xBF" "data: x\n\n", {{"message", "x"}}},
        {"BOM later is data", "data: \xEF\xBB\xBFx\n\n", {{"message", "\xEF\xBB\xBFx"}}},
        {"cut mid-event", "data: done\n\nevent: m\ndata: half", {{"message", "done"}}},
        {"cut before the blank line", "data: whole line\n", {}},
        {"cut inside CRLF", "data: x\r", {}},
    };
    for (const auto& c : cases)
        for (std::size_t chunk : {1u, 2u, 3u, 5u, 4096u})
            EXPECT_EQ(decode_in_chunks(c.stream, chunk), c.events) << c.name << ", chunks of " << chunk;
}

TEST(McpBridgeEventStream, CrLfSplitAcrossChunksIsOneLineEnd) {
    mb::EventStreamDecoder decoder;
    // A trailing CR is not yet a complete line end, since an LF at the start of the next chunk may
    // belong to it.
    EXPECT_TRUE(decoder.feed("data: x\r").empty());
    EXPECT_TRUE(decoder.feed("").empty());  // an empty chunk changes nothing
    // The LF completes the CRLF; the next CR LF is the blank line.
    auto events = decoder.feed("\n\r\n");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data, "x");
}

// compact_message removes white space outside strings only, keeping member order, number spellings
// and duplicate members as written. It returns nothing unless the text is a single complete object
// or array in valid UTF-8.
TEST(McpBridgeMessages, CompactMessagesKeepEverythingButTheWhiteSpace) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> line;
    };
    const Case cases[] = {
        // Pretty-printed: one line, members in their order (not sorted).
        {"{\n  \"jsonrpc\": \"2.0\",\n  \"id\": 1,\n  \"result\": {\"z\": 1, \"a\": [ 1 , 2 ]}\n}\n",
         R"({"jsonrpc":"2.0","id":1,"result":{"z":1,"a":[1,2]}})"},
        {"\r\n\t[ {\"id\" :\r\n 2} ]\r\n", R"([{"id":2}])"},
        // White space, quotes and escapes inside strings stay as written.
        {R"({ "t" : "a b\n\"c\\\" { d }", "u": "\u00e9" })", R"({"t":"a b\n\"c\\\" { d }","u":"\u00e9"})"},
        // Numbers and duplicate members as written.
        {R"({"n": 1.50, "big": 123456789012345678901234567890, "e": 1E+2, "n": 2})",
         R"({"n":1.50,"big":123456789012345678901234567890,"e":1E+2,"n":2})"},
        {"42", std::nullopt},
        {R"("text")", std::nullopt},
        {"null", std::nullopt},
        {"", std::nullopt},
        {"Internal Server Error", std::nullopt},
        {"<html>\n</html>", std::nullopt},
        {R"({"jsonrpc":"2.0","id":1,"res)", std::nullopt},  // cut off
        {R"({"a":1} {"b":2})", std::nullopt},
        {"{\"a\":\"\xFF\"}", std::nullopt},  // not UTF-8
    };
    for (const auto& c : cases) {
        const auto line = mb::compact_message(c.text);
        EXPECT_EQ(line.has_value(), c.line.has_value()) << c.text;
        if (line && c.line) {
            EXPECT_EQ(*line, *c.line) << c.text;
        }
    }

    const std::size_t depth = 200000;  // no recursion, whatever the depth
    const std::string deep = std::string(depth, '[') + "\n" + std::string(depth, ']');
    // The line break between the brackets is the only byte removed.
    EXPECT_EQ(mb::compact_message(deep), std::string(depth, '[') + std::string(depth, ']'));
}

// message_line turns only message events whose data is an object or array into one compact line;
// other types, empty data, bare values and unparseable text give nothing.
TEST(McpBridgeMessages, MessageLinesAnswersAndVersion) {
    EXPECT_EQ(mb::message_line("message", "{\"jsonrpc\":\"2.0\",\n\"id\":1,\"result\":{}}"),
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}");
    EXPECT_EQ(mb::message_line("message", "[{\"id\":1}]"), "[{\"id\":1}]");
    EXPECT_EQ(mb::message_line("ping", "{}"), std::nullopt);
    EXPECT_EQ(mb::message_line("message", ""), std::nullopt);
    EXPECT_EQ(mb::message_line("message", "42"), std::nullopt);
    EXPECT_EQ(mb::message_line("message", "not json"), std::nullopt);

    // is_response_to needs a top-level id equal to the given one as a JSON value, and a result or
    // error member without a method. In a batch any element may match, ids nested inside result
    // are ignored, and 1.0 equals 1.
    EXPECT_TRUE(mb::is_response_to(R"({"jsonrpc":"2.0","id":1,"result":{}})", 1));
    EXPECT_TRUE(mb::is_response_to(R"({"jsonrpc":"2.0","id":"x","error":{"code":1,"message":"m"}})", "x"));
    EXPECT_FALSE(mb::is_response_to(R"({"jsonrpc":"2.0","id":2,"result":{}})", 1));
    EXPECT_FALSE(mb::is_response_to(R"({"jsonrpc":"2.0","id":1,"method":"roots/list"})", 1));  // a server request
    EXPECT_FALSE(mb::is_response_to(R"({"jsonrpc":"2.0","method":"notifications/progress"})", 1));
    EXPECT_FALSE(mb::is_response_to(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"m"}})", 1));
    EXPECT_TRUE(mb::is_response_to(R"([{"jsonrpc":"2.0","id":2,"result":{}},{"jsonrpc":"2.0","id":1,"result":{}}])", 1));
    EXPECT_FALSE(mb::is_response_to(R"([{"jsonrpc":"2.0","id":2,"result":{}}])", 1));
    // Only the message's own members count, wherever the text puts them.
    EXPECT_TRUE(mb::is_response_to(R"({"result":{"id":2,"method":"x","s":"}\"{"},"id":1})", 1));
    EXPECT_FALSE(mb::is_response_to(R"({"result":{"id":1},"id":2})", 1));
    EXPECT_TRUE(mb::is_response_to(" {\n \"jsonrpc\" : \"2.0\" ,\n \"id\" : \"a b\" ,\n \"error\" : null\n}\n", "a b"));
    // An object id whose strings hold a bracket must still compare equal to the parsed value.
    EXPECT_TRUE(mb::is_response_to(R"({"id":{"k":[1,"]"]},"result":0})", json::parse(R"({"k":[1,"]"]})")));
    EXPECT_TRUE(mb::is_response_to(R"({"id":1.0,"result":0})", 1));
    EXPECT_FALSE(mb::is_response_to(R"({"id":1,"result":0,"id":2})", 1));  // the last of duplicate members
    EXPECT_TRUE(mb::is_response_to(R"([{"method":"m","id":1},{"id":1,"result":[]}])", 1));
    EXPECT_FALSE(mb::is_response_to(R"({"id":1,"result":)", 1));  // cut off
    EXPECT_FALSE(mb::is_response_to(R"([)", 1));
    EXPECT_FALSE(mb::is_response_to("", 1));

    // negotiated_version returns protocolVersion only from the result answering the given id, and
    // only when it is a string usable as a header value; an error reply, another id, a CR LF or a
    // number give nothing.
    EXPECT_EQ(mb::negotiated_version(R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18"}})", 0),
              "2025-06-18");
    EXPECT_EQ(mb::negotiated_version(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})", 0),
              std::nullopt);  // not the answer to this request
    EXPECT_EQ(mb::negotiated_version(R"({"jsonrpc":"2.0","id":0,"error":{"code":1,"message":"no"}})", 0), std::nullopt);
    EXPECT_EQ(mb::negotiated_version(R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"a\r\nX: y"}})", 0),
              std::nullopt);  // would inject a header
    EXPECT_EQ(mb::negotiated_version(R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":7}})", 0), std::nullopt);
}
