#pragma once

#include <cstdint>
#include <string>

namespace kestrune {

// The device manager's HTTP client (libcurl): one request per call, with its
// own handle; no state is shared, so any thread may call it. Only http and
// https are spoken; a redirect keeps or raises the scheme, never lowers it
// (https to http is refused); https peers and host names are verified.
// Every call blocks until the transfer ends or a time-out passes.

enum HttpMethod : int { kHttpGet = 0, kHttpPost = 1 };         // any value but 1 is GET
enum ContentKind : int { kContentXml = 0, kContentJson = 1 };  // any value but 1 is XML

// Results: 0 success; a positive value is the libcurl code of a failed
// transfer (CURLE_OPERATION_TIMEDOUT for a time-out, for example).
inline constexpr int kHttpBadUrl = -1;         // the URL cannot be split
inline constexpr int kHttpRefusedScheme = -2;  // a scheme other than http or https
inline constexpr int kHttpStatusFailed = -3;   // the server answered with a status outside 2xx
inline constexpr int kHttpTooLarge = -4;       // the body passed kHttpBodyCap
inline constexpr int kHttpFileFailed = -5;     // the file or its folders could not be made
inline constexpr int kHttpEmptyResponse = -6;  // request: the answer had no body
inline constexpr int64_t kHttpBodyCap = 64LL * 1024 * 1024;

class RemoteUtils {
public:
    // Sends the request (POST: the body, when not empty, with the content
    // type of `kind`) and appends the response body to `response`. Time-outs
    // of timeoutSeconds for connecting and for each stretch without data; 0
    // sets none. Failures log a warning with the step ("parse url failed",
    // "HttpSendRequestA err", "ReadResponse empty", ...), then one with the
    // address (urlForLog) and the cause: libcurl's error text when the
    // service was not reached, the HTTP status when it answered. A transfer
    // ended by cancelAll logs "request cancelled" and that it was cancelled.
    static int request(const std::string& url, int method, const std::string& body, int kind,
                       std::string& response, int timeoutSeconds);
    // Sends the request without a content type and stores the body in
    // `filePath`, creating its folders: written to a temporary name beside it
    // and renamed over it only when complete and below the cap. A failure
    // logs one line with the address (urlForLog) and the cause, as request
    // does; a transfer ended by cancelAll logs that it was cancelled.
    static int download(const std::string& url, int method, const std::string& body,
                        const std::string& filePath, int timeoutSeconds);
    // Ends the transfers that run (each within about a second: libcurl asks
    // its progress callback that often) and fails every later one at once
    // with CURLE_ABORTED_BY_CALLBACK: the program is ending, and no thread
    // shall keep it waiting for a web service. Any thread; cannot be undone.
    static void cancelAll();
    // True once cancelAll was called: a transfer that failed since was cut
    // short by the program's exit, not by the service. Any thread.
    static bool cancelled();

    // Splits "scheme://host[:port][/path]": https when the scheme is https
    // (port 443), else port 80; the path runs from the first '/' after the
    // host ("/" without one); a port after ':' must be decimal. False without
    // "://" or with a port that is not a number.
    static bool parseUrl(const std::string& url, std::string& host, std::string& path, int& port,
                         bool& https);
};

// The address as a log may show it: without userinfo or fragment, the query
// values blanked as "***" except those of the keys this program writes (sn,
// serial_number, softType), control characters as %XX. A download address
// comes from a web service and may carry a token.
std::string urlForLog(const std::string& url);

// Creates every folder along `path` (absolute or relative). True when they
// all exist afterwards; false for an empty path.
bool createDirectories(const std::string& path);
// True when the folder exists or was created (also when a racing creator won).
bool createDirectory(const std::string& path);

}  // namespace kestrune
