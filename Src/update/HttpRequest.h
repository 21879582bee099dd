#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pelloran32 {

// The web requests of the firmware-update code and their plain-text logs.
//
// One routine (libcurl, http and https only, certificates verified, redirects
// followed only to http and https, and never from https down to http) serves
// every request. A reply body reaches
// its sink in pieces of at most kHttpPieceBytes bytes, each with the reply's
// Content-Length (0 when the reply has none). Only a reply whose final status
// is 2xx counts: the body of any other reply is not handed to the sink.

inline constexpr std::size_t kHttpPieceBytes = 1024;
// Bodies above these sizes are refused (the transfer stops, the request fails):
// a text reply of the web services is a few kilobytes, a firmware image a few
// megabytes; nothing from the network may grow memory without bound.
inline constexpr std::size_t kHttpMaxTextBytes = 16u << 20;
inline constexpr std::size_t kHttpMaxDownloadBytes = 256u << 20;

// Called with (bytes received so far, bytes expected); expected is 0 when the
// reply gave no Content-Length.
using DownloadProgress = std::function<void(std::size_t received, std::size_t expected)>;

// Receives a download's body: appends each piece to the vector it was given
// and reports (vector size, expected length) to the progress hook when set.
class DownloadSink {
public:
    DownloadSink(std::vector<uint8_t>& bytes, DownloadProgress progress);

    void operator()(const uint8_t* bytes, std::size_t count, std::size_t expected);

    // The Content-Length of the last piece (0 before any piece or without one).
    std::size_t Expected() const { return m_Expected; }

private:
    std::vector<uint8_t>& m_Bytes;
    DownloadProgress m_Progress;
    std::size_t m_Expected = 0;
};

// Runs one request and appends the reply body to `text`. Blocks the calling
// thread for the whole exchange (connect time-out 30 s; a transfer that moves
// no byte for 60 s is abandoned). True when a 2xx reply's whole body was read.
// Every failure (no connection, TLS or certificate failure, non-2xx status,
// short body, oversize body) gives false after one line "<url>:<reason>" in the
// debug log; what arrived before the failure stays in `text`.
// `headers` holds header lines ("Name:value") separated by CR LF.
// Throws std::runtime_error "not http/https" when the URL's scheme is neither
// http nor https (or the URL cannot be read); nothing is sent then.
bool HttpRequest(const std::string& method, const std::string& url, const std::string& headers,
                 const std::string& body, std::string& text);

// HttpRequest with the body going to a download sink (bounded by
// kHttpMaxDownloadBytes instead of kHttpMaxTextBytes).
bool HttpDownload(const std::string& method, const std::string& url, const std::string& headers,
                  const std::string& body, DownloadSink& sink);

// Clears `response`, runs HttpRequest into it and writes
// "url:[<url>]\nreq:[<body>]\nrsp:[<response>]" to the "LOG_HTTP" log.
// Returns the request's result; throws as HttpRequest.
bool HttpRequestLogged(const std::string& method, const std::string& url, const std::string& headers,
                       const std::string& body, std::string& response);

// HttpRequestLogged, then the response cleaned by Utf8ToAnsi (up to its first
// NUL) into `response` and a second "LOG_HTTP" entry with the cleaned text.
// Texts are UTF-8 throughout, so the request body goes out unchanged.
bool HttpRequestWide(const std::string& method, const std::string& url, const std::string& headers,
                     const std::string& body, std::string& response);

// The bytes as well-formed UTF-8 (the program's text encoding): every
// malformed sequence becomes U+FFFD. Ends with one NUL byte.
std::vector<char> Utf8ToAnsi(const char* bytes, std::size_t length);

// Appends "[%Y-%m-%d %H:%M:%S] <message>" and a line end to
// <program folder>/<name>/<%Y-%m-%d>.log (local time); every line end, also
// those inside the message, is written as CR LF. The folder is created when
// missing. Never fails visibly: an unwritable folder or file loses the entry.
// Writers of the whole process are serialised. Names in use: "LOG_HTTP",
// "LOG_PREHTTP", "LOG_DOWNLOAD_BIN".
void HttpLog(const std::string& message, const std::string& name);

// The folder of the executable that loaded the library, ending in '/', found
// on the first call and cached for the process. The environment variable
// PELLORAN_PROGRAM_DIR, when set and not empty at that first call, stands for
// the folder instead (tests give every process its own).
std::string get_containing_dir();

}  // namespace pelloran32
