// The test HTTPS server's fixture, the part every platform shares: scripted responses and the
// control commands. Starting the server and the line channel to it are per platform:
// tls_test_server_posix.cpp (a child process on a pipe) and tls_test_server_win32.cpp (a
// connection to the server factory).
#include "support/tls_test_server.h"

#include <stdexcept>

#include "core/json_reader.h"
#include "core/text.h"

namespace dorevodar::testing {

namespace {

// Encodes each byte as two lowercase hex digits, high nibble first, so any response bytes (CR, LF,
// quotes, NUL) can travel inside a JSON string without escaping; for example byte 0xA7 gives "a7".
// The cast to unsigned char keeps the shift and the mask correct for bytes above 0x7f where char
// is signed.
std::string toHex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += kDigits[byte >> 4];
        out += kDigits[byte & 15];
    }
    return out;
}

// Reverses toHex for the request heads the server reports. It takes the digits in pairs and
// accepts either case; any other character throws std::runtime_error.
std::string fromHex(std::string_view hex) {
    const auto value = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        throw std::runtime_error("test server sent bad hex");
    };
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1]));
    }
    return out;
}

// Supplies only the reason phrase for httpHead's status line. A status not listed here still gets
// a well-formed line, with the phrase "Status".
const char* reasonOf(unsigned status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 407:
            return "Proxy Authentication Required";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// --- replies --------------------------------------------------------------------------------

std::string text(const JsonObject& object, std::u16string_view key) {
    // Reads a required field as a string and converts it to UTF-8. Every field of a recorded
    // request is read this way, headMs included.
    return utf8(asString(requiredField(object, key)));
}

}  // namespace

// --- ScriptedResponse ---------------------------------------------------------------------------

ScriptedResponse& ScriptedResponse::send(std::string_view bytes) {
    // Each step is stored as a finished JSON object string, so toJson only has to join them. The
    // bytes go in hex-encoded.
    actions_.push_back("{\"send\":\"" + toHex(bytes) + "\"}");
    return *this;
}

ScriptedResponse& ScriptedResponse::pause(std::uint32_t milliseconds) {
    actions_.push_back("{\"pauseMs\":" + std::to_string(milliseconds) + "}");
    return *this;
}

ScriptedResponse& ScriptedResponse::trickle(std::string_view chunk, std::uint32_t count,
                                            std::uint32_t intervalMs) {
    actions_.push_back("{\"trickle\":\"" + toHex(chunk) + "\",\"count\":" + std::to_string(count) +
                       ",\"intervalMs\":" + std::to_string(intervalMs) + "}");
    return *this;
}

ScriptedResponse& ScriptedResponse::endless(std::uint32_t chunkSize, std::uint32_t intervalMs) {
    actions_.push_back("{\"endless\":" + std::to_string(chunkSize) +
                       ",\"intervalMs\":" + std::to_string(intervalMs) + "}");
    return *this;
}

ScriptedResponse& ScriptedResponse::reset() {
    actions_.push_back("{\"reset\":true}");
    return *this;
}

ScriptedResponse& ScriptedResponse::abort() {
    actions_.push_back("{\"abort\":true}");
    return *this;
}

// Joins the steps in the order they were added into {"actions":[...]}. An empty script produces an
// empty array, so the connection plays no steps before it is closed.
std::string ScriptedResponse::toJson() const {
    std::string json = "{\"actions\":[";
    for (std::size_t i = 0; i < actions_.size(); ++i) {
        if (i != 0)
            json += ',';
        json += actions_[i];
    }
    return json + "]}";
}

std::string httpHead(unsigned status, std::initializer_list<std::string_view> headerLines) {
    // Example: httpHead(404, {"Allow: GET"}) gives "HTTP/1.1 404 Not Found\r\nAllow: GET\r\n\r\n".
    // The lines are copied as given, so callers pass "Name: value" without a CRLF.
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) + "\r\n";
    for (const std::string_view line : headerLines) {
        head += line;
        head += "\r\n";
    }
    return head + "\r\n";
}

ScriptedResponse okResponse(std::string_view body, std::string_view contentType) {
    // Builds the head directly rather than through httpHead. The length counts body bytes, so the
    // body "abc" gives Content-Length: 3.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (!contentType.empty())
        head += "Content-Type: " + std::string(contentType) + "\r\n";
    ScriptedResponse response;
    response.send(head + "\r\n" + std::string(body));
    return response;
}

ScriptedResponse statusResponse(unsigned status,
                                std::initializer_list<std::string_view> headerLines,
                                std::string_view body) {
    std::string head = httpHead(status, headerLines);
    // Inserts Content-Length just before the CRLF of the final empty line, so it follows the
    // caller's header lines. For status 404 with no lines and body "no", "HTTP/1.1 404 Not
    // Found\r\n\r\n" becomes "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n".
    head.insert(head.size() - 2, "Content-Length: " + std::to_string(body.size()) + "\r\n");
    ScriptedResponse response;
    response.send(head + std::string(body));
    return response;
}

// --- TlsTestServer ------------------------------------------------------------------------------

void TlsTestServer::takeReadyLine(const std::string& line) {
    const JsonDocument ready = parseJson(line);
    const JsonObject& fields = asObject(ready);
    ipv6_ = requiredField(fields, u"ipv6").flag();
    const JsonObject& ports = asObject(requiredField(fields, u"ports"));
    // These names must stay in ServerKind's order, because port() indexes ports_ by the enum's
    // numeric value. Each name is looked up with requiredField.
    const char16_t* names[] = {u"valid",     u"expired", u"notyetvalid", u"wronghost",
                               u"untrusted", u"silent",  u"closed"};
    // 7 is both the number of names above and the size of ports_.
    for (std::size_t i = 0; i < 7; ++i) {
        ports_[i] =
            static_cast<std::uint16_t>(asNonNegativeInteger(requiredField(ports, names[i])));
    }
}

TlsTestServer& TlsTestServer::shared() {
    // A function-local static is constructed on the first call, exactly once. It is destroyed at
    // program exit, and its destructor sends the stop command then.
    static TlsTestServer server;
    return server;
}

std::uint16_t TlsTestServer::port(ServerKind kind) const {
    // There is no bounds check; every ServerKind value from Valid to Closed maps to 0 through 6.
    return ports_[static_cast<int>(kind)];
}

std::u16string TlsTestServer::url(std::string_view path, ServerKind kind) const {
    return asciiToUtf16("https://localhost:" + std::to_string(port(kind)) + std::string(path));
}

void TlsTestServer::script(std::initializer_list<ScriptedResponse> responses) {
    script(std::vector<ScriptedResponse>(responses));
}

void TlsTestServer::script(const std::vector<ScriptedResponse>& responses) {
    // The whole queue goes to the server as one command line. The reply line that command returns
    // is not inspected.
    std::string json = R"({"cmd":"script","responses":[)";
    for (std::size_t i = 0; i < responses.size(); ++i) {
        if (i != 0)
            json += ',';
        json += responses[i].toJson();
    }
    command(json + "]}");
}

void TlsTestServer::setDefault(const ScriptedResponse& response) {
    command(R"({"cmd":"default","response":)" + response.toJson() + "}");
}

void TlsTestServer::reset() {
    command(R"({"cmd":"reset"})");
}

std::vector<RecordedRequest> TlsTestServer::takeRequests() {
    // All recorded connections arrive on a single reply line. The head field comes hex-encoded,
    // and headMs comes as a string, with an empty string read as 0.
    const JsonDocument reply = parseJson(command(R"({"cmd":"requests"})"));
    std::vector<RecordedRequest> requests;
    for (const JsonValue& item : asArray(requiredField(asObject(reply), u"requests"))) {
        const JsonObject& entry = asObject(item);
        const std::string headMs = text(entry, u"headMs");
        requests.push_back({text(entry, u"kind"), text(entry, u"family"),
                            fromHex(text(entry, u"head")), text(entry, u"tls"),
                            text(entry, u"error"), headMs.empty() ? 0 : std::stoull(headMs)});
    }
    return requests;
}

// Sends one command line (none when empty) and returns the server's next reply line.
}  // namespace dorevodar::testing
