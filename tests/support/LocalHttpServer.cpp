/*
 * Runs a small HTTP server on the loopback address, on one background thread that the constructor
 * starts and the destructor joins. Loop waits for a connection or for the wake-up eventfd; Handle
 * then reads one request, records it, looks up the canned answer by path and writes the reply. The
 * test's thread and the server thread share the answers, the recorded requests and the hello
 * count, all under m_Lock. Connections are handled one after another, so a slow one holds up those
 * behind it.
 */
#include "tests/support/LocalHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <strings.h>

namespace testsupport {
namespace {

// A client that stalls mid-request is dropped after this long.
constexpr int kClientTimeoutMs = 5000;
// Caps head and body together, since ReadMore measures the whole buffer: 1 << 20 is 1048576 bytes.
constexpr std::size_t kMaxRequestBytes = 1 << 20;

const char* Reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            // A code outside the table still gives a well-formed status line, e.g. "HTTP/1.1 307
            // Status".
            return "Status";
    }
}

// Reads more bytes into `data`; false on close, error or time-out.
bool ReadMore(int fd, std::string& data) {
    pollfd pfd{fd, POLLIN, 0};
    // The time-out starts afresh with each call, so it limits a client's silence, not the length
    // of the whole request.
    if (::poll(&pfd, 1, kClientTimeoutMs) <= 0)
        return false;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
        return false;
    data.append(buffer, static_cast<std::size_t>(n));
    return data.size() <= kMaxRequestBytes;
}

void SendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error return; otherwise SIGPIPE would by default end the test
        // process.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t'))
        ++start;
    return text.substr(start);
}

}  // namespace

std::string RecordedHttpRequest::Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        // The sizes are compared first because a string_view need not end in a null and
        // strncasecmp alone would accept a mere prefix.
        if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0)
            return value;
    }
    return "";
}

LocalHttpServer::LocalHttpServer() {
    m_Listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    m_Wake = ::eventfd(0, EFD_CLOEXEC);
    if (m_Listen < 0 || m_Wake < 0)
        throw std::runtime_error("LocalHttpServer: no socket");
    // Zeroing leaves sin_port at 0, which lets the kernel pick a free port; getsockname below
    // reads back which one it chose.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof local;
    if (::bind(m_Listen, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(m_Listen, 16) != 0 ||
        ::getsockname(m_Listen, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
        throw std::runtime_error("LocalHttpServer: cannot listen on 127.0.0.1");
    }
    m_Port = ntohs(local.sin_port);
    // Started last, because Loop uses both descriptors at once and they must be valid by then.
    m_Thread = std::thread([this] { Loop(); });
}

LocalHttpServer::~LocalHttpServer() {
    const uint64_t one = 1;
    // Nothing reads the eventfd, so it stays readable after this one write and ends both the poll
    // in Loop and a delay in Handle. The descriptors are closed only after the join, while no
    // thread can still be using them.
    [[maybe_unused]] const ssize_t n = ::write(m_Wake, &one, sizeof one);
    if (m_Thread.joinable())
        m_Thread.join();
    ::close(m_Listen);
    ::close(m_Wake);
}

std::string LocalHttpServer::Url(std::string_view pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(m_Port) + std::string(pathAndQuery);
}

std::string LocalHttpServer::SecureUrl(std::string_view pathAndQuery) const {
    return "https://127.0.0.1:" + std::to_string(m_Port) + std::string(pathAndQuery);
}

void LocalHttpServer::Serve(const std::string& path, CannedHttpResponse response) {
    const std::lock_guard<std::mutex> guard(m_Lock);
    // A second call for the same path replaces the earlier answer.
    m_Responses[path] = std::move(response);
}

void LocalHttpServer::ServeRedirect(const std::string& path, int status, const std::string& location) {
    CannedHttpResponse response;
    response.status = status;
    response.body = "moved";
    response.headers = {{"Location", location}};
    Serve(path, std::move(response));
}

std::vector<RecordedHttpRequest> LocalHttpServer::Requests() const {
    const std::lock_guard<std::mutex> guard(m_Lock);
    // Returns a copy, so the caller can walk it while the server thread goes on recording.
    return m_Requests;
}

std::vector<RecordedHttpRequest> LocalHttpServer::RequestsFor(std::string_view path) const {
    std::vector<RecordedHttpRequest> found;
    for (auto& request : Requests()) {
        if (request.path == path)
            found.push_back(std::move(request));
    }
    return found;
}

std::size_t LocalHttpServer::TlsHellos() const {
    const std::lock_guard<std::mutex> guard(m_Lock);
    return m_TlsHellos;
}

void LocalHttpServer::Loop() {
    for (;;) {
        pollfd fds[2] = {{m_Listen, POLLIN, 0}, {m_Wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        // Checked before the listening socket, so that shutdown wins over connections still
        // waiting.
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        // SOCK_CLOEXEC keeps a program started by the test from inheriting the connection and
        // holding it open after the close here.
        const int client = ::accept4(m_Listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        Handle(client);
        ::close(client);
    }
}

void LocalHttpServer::Handle(int client) {
    std::string data;
    std::size_t headerEnd;
    // Searches the whole buffer again after each read, as the blank line that ends the head may be
    // split between two reads.
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
        if (!ReadMore(client, data))
            return;
        // HTTP method names start with a capital letter, so the first byte is enough to turn away
        // other protocols without waiting for a blank line that may never come.
        if (!std::isupper(static_cast<unsigned char>(data[0]))) {
            if (data[0] == 0x16) {  // TLS handshake record
                const std::lock_guard<std::mutex> guard(m_Lock);
                ++m_TlsHellos;
            }
            return;  // not HTTP
        }
    }
    RecordedHttpRequest request;
    const std::string head = data.substr(0, headerEnd);
    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const std::size_t firstBlank = requestLine.find(' ');
    // When no blank was found, npos + 1 wraps to 0 and this search fails too, so the test below
    // covers both cases.
    const std::size_t secondBlank = requestLine.find(' ', firstBlank + 1);
    if (firstBlank == std::string::npos || secondBlank == std::string::npos)
        return;
    request.method = requestLine.substr(0, firstBlank);
    // For "GET /a?x=1 HTTP/1.1" the blanks are at 3 and 10, so the target is the 6 characters from
    // 4, "/a?x=1", giving path "/a" and query "x=1".
    request.target = requestLine.substr(firstBlank + 1, secondBlank - firstBlank - 1);
    const std::size_t question = request.target.find('?');
    request.path = request.target.substr(0, question);
    request.query = question == std::string::npos ? "" : request.target.substr(question + 1);
    // lineEnd is the end of the line before; it is npos from the start when the request has no
    // headers, and becomes npos once the last header line is taken.
    while (lineEnd != std::string::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line =
            head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        request.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    const std::string lengthText = request.Header("Content-Length");
    const std::size_t length = lengthText.empty() ? 0 : std::strtoul(lengthText.c_str(), nullptr, 10);
    if (length > kMaxRequestBytes)
        return;
    // The reads for the head may already have brought in part of the body. The subtraction cannot
    // wrap, because the 4-byte terminator at headerEnd is in the buffer.
    while (data.size() - (headerEnd + 4) < length) {
        if (!ReadMore(client, data))
            return;
    }
    // Bytes beyond the stated length are left out.
    request.body = data.substr(headerEnd + 4, length);

    CannedHttpResponse response;
    {
        const std::lock_guard<std::mutex> guard(m_Lock);
        const auto found = m_Responses.find(request.path);
        if (found != m_Responses.end()) {
            // Copied, so the lock is not held during the delay and a later Serve does not alter
            // this reply.
            response = found->second;
        } else {
            response.status = 404;
            response.body = "not found";
        }
        // Recorded before anything is sent, so a client that has its answer will find its request
        // in Requests(). The move must follow the lookup, which still needs request.path.
        m_Requests.push_back(std::move(request));
    }
    if (response.delay.count() > 0) {
        pollfd wake{m_Wake, POLLIN, 0};
        // Zero means the full delay has passed; any other result ends the connection without a
        // reply.
        if (::poll(&wake, 1, static_cast<int>(response.delay.count())) != 0)
            return;  // the server is going away
    }
    std::string reply =
        "HTTP/1.1 " + std::to_string(response.status) + " " + Reason(response.status) + "\r\n";
    if (!response.omitContentLength) {
        // An explicit contentLength wins over the real size: a 5-byte body with contentLength 9 is
        // announced as 9 and still sends 5.
        reply += "Content-Length: " + std::to_string(response.contentLength.value_or(response.body.size())) +
                 "\r\n";
    }
    for (const auto& [name, value] : response.headers)
        reply += name + ": " + value + "\r\n";
    reply += "Connection: close\r\n\r\n";
    reply += response.body;
    SendAll(client, reply);
    ::shutdown(client, SHUT_WR);
}

}  // namespace testsupport
