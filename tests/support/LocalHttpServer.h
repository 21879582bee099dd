#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// One request as the server received it.
struct RecordedHttpRequest {
    std::string method;
    std::string target;  // path and query, as sent
    std::string path;    // target up to '?'
    std::string query;   // after '?', "" when none
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of the first header of that name (any case), "" when none.
    std::string Header(std::string_view name) const;
};

// What the server answers on one path.
struct CannedHttpResponse {
    int status = 200;
    std::string body;
    // Further header lines, written as given.
    std::vector<std::pair<std::string, std::string>> headers;
    // Content-Length as written; the body's size when unset. A value above the
    // body's size gives a short reply (the connection closes after the body).
    std::optional<std::size_t> contentLength;
    // No Content-Length at all: the body ends when the connection closes.
    bool omitContentLength = false;
    // The answer goes out this long after the request was read (a slow
    // service); the server handles nothing else meanwhile, and its
    // destruction cuts the pause short.
    std::chrono::milliseconds delay{0};
};

// A plain-HTTP/1.1 server on 127.0.0.1 (a free port) for tests of web clients:
// canned answers per path, every request recorded. One connection at a time,
// one request per connection ("Connection: close"). Paths without an answer
// get 404 with the body "not found". A client that sends something other than
// an HTTP request (a TLS hello, say) is disconnected at once.
class LocalHttpServer {
public:
    LocalHttpServer();
    ~LocalHttpServer();
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    uint16_t Port() const { return m_Port; }
    // "http://127.0.0.1:<port>" followed by `pathAndQuery`.
    std::string Url(std::string_view pathAndQuery = "") const;

    // "https://127.0.0.1:<port>" followed by `pathAndQuery`: this server taken
    // for an https one (a client's TLS hello is counted, see TlsHellos).
    std::string SecureUrl(std::string_view pathAndQuery = "") const;

    // Answers requests for `path` (the target without its query) with `response`.
    void Serve(const std::string& path, CannedHttpResponse response);
    // Answers requests for `path` with a redirect: `status` (301, 302, ...) and
    // a Location header naming `location`.
    void ServeRedirect(const std::string& path, int status, const std::string& location);

    // Every request received so far, in order of arrival.
    std::vector<RecordedHttpRequest> Requests() const;
    // Those whose path is `path`.
    std::vector<RecordedHttpRequest> RequestsFor(std::string_view path) const;
    // How many connections opened with a TLS handshake record (a client that
    // took this server for an https one) and were dropped.
    std::size_t TlsHellos() const;

private:
    void Loop();
    void Handle(int client);

    int m_Listen = -1;
    int m_Wake = -1;
    uint16_t m_Port = 0;
    mutable std::mutex m_Lock;  // guards m_Responses and m_Requests
    std::map<std::string, CannedHttpResponse> m_Responses;
    std::vector<RecordedHttpRequest> m_Requests;
    std::size_t m_TlsHellos = 0;
    std::thread m_Thread;
};

}  // namespace testsupport
