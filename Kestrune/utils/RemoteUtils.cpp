/*
 * Carries out HTTP requests with libcurl and delivers the body to a string or to a file. Both
 * public calls go through Transfer, which checks the address, runs a handle of its own and turns
 * the ending into one result code, while an Outcome beside it records the reason for the log.
 * WriteBody feeds a Sink that enforces the size cap. All transfers share the cancel flag, tested
 * before a transfer starts and by the progress callback while it runs.
 */
#include "Kestrune/utils/RemoteUtils.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "Kestrune/utils/LogUtils.h"
#include "common/WebRedirect.h"

namespace kestrune {
namespace {

constexpr const char* kAgent = "RemoteUtils/1.0";
constexpr long kMaxRedirects = 5;

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Set by cancelAll and never cleared, so a transfer started afterwards fails in Transfer before a
// handle is made.
std::atomic<bool> g_Cancelled{false};

int OnProgress(void* /*user*/, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return g_Cancelled.load() ? 1 : 0;  // non-zero ends the transfer
}

void Warn(const char* text) {
    LogMessage(kLogWarn, __FILE__, __LINE__, "RemoteUtils::request", "%s", text);
}

// How a transfer ended when it did not succeed.
struct Outcome {
    const char* step = nullptr;  // the request's warning text
    // What a support person needs to tell "the service answered no" (an HTTP
    // status) from "the service was not reached" (libcurl's text).
    std::string cause;
    bool cancelled = false;  // by cancelAll: the program is ending
    long status = 0;         // the final HTTP status, 0 without an answer
};

void Fail(Outcome& out, const char* step, std::string cause) {
    out.step = step;
    out.cause = std::move(cause);
}

// libcurl's detailed text (it names host and port, say) with its generic
// text for the code, which the detail lacks in some versions.
std::string CurlCause(CURLcode code, const char* detail) {
    const std::string generic = curl_easy_strerror(code);
    // The buffer may stay empty when libcurl has no detail, and then the generic text stands
    // alone. A detail "D" with a line end and the generic text "G" give "D (G)"; a detail that
    // already contains G gets nothing added.
    std::string text = detail;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (text.empty())
        return generic;
    if (text.find(generic) == std::string::npos)
        text += " (" + generic + ")";
    return text;
}

std::string ErrnoCause(const char* what, const std::string& path, int error) {
    return std::string(what) + " " + path + ": " + std::strerror(error);
}

// Query keys this program writes itself (WebServices): serial numbers and
// software types, which a support person needs and which are no secrets.
// Any other value may be a token that a service put into a download address.
constexpr std::array<std::string_view, 3> kPlainQueryKeys = {"sn", "serial_number", "softType"};

std::string RedactedQuery(std::string_view query) {
    std::string kept;
    std::size_t start = 0;
    // Runs up to and including the size, so an empty last pair is still visited and a trailing '&'
    // is kept. For "sn=12&token=ab&x" the three rounds add "sn=12", "&token=***" and "&***": an
    // unknown key stays readable, but a part without '=' is blanked whole, since it may itself be
    // the token.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos)
            end = query.size();
        const std::string_view pair = query.substr(start, end - start);
        const std::size_t equals = pair.find('=');
        if (start > 0)
            kept += '&';
        if (equals == std::string_view::npos) {
            kept += pair.empty() ? "" : "***";
        } else {
            const std::string_view key = pair.substr(0, equals);
            const bool plain =
                std::find(kPlainQueryKeys.begin(), kPlainQueryKeys.end(), key) != kPlainQueryKeys.end();
            kept.append(key);
            kept += '=';
            kept += plain ? std::string(pair.substr(equals + 1)) : std::string("***");
        }
        start = end + 1;
    }
    return kept;
}

// One line per failed call, beside the step warnings, with the address.
void LogOutcome(const char* function, const char* kind, const std::string& url, const Outcome& out) {
    const std::string address = urlForLog(url);
    if (out.cancelled) {
        LogMessage(kLogInfo, __FILE__, __LINE__, function, "%s url : %s cancelled", kind, address.c_str());
    } else {
        LogMessage(kLogWarn, __FILE__, __LINE__, function, "%s url : %s failed, cause : %s", kind,
                   address.c_str(), out.cause.c_str());
    }
}

// Where the body goes: a text or a file, never more than the cap.
struct Sink {
    std::string* text = nullptr;
    FILE* file = nullptr;
    int64_t written = 0;
    bool tooLarge = false;
    bool writeFailed = false;
    int writeErrno = 0;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
    Sink& sink = *static_cast<Sink*>(user);
    const size_t n = size * count;
    // The total is tested before the chunk is taken, so the sink never holds more than the cap. At
    // 67108864 bytes, a body of exactly that size passes and one byte more sets tooLarge.
    // Returning less than n makes libcurl stop with a write error; the flags let Transfer tell the
    // reasons apart.
    if (sink.written + static_cast<int64_t>(n) > kHttpBodyCap) {
        sink.tooLarge = true;
        return 0;  // ends the transfer
    }
    if (sink.file != nullptr) {
        if (std::fwrite(data, 1, n, sink.file) != n) {
            sink.writeFailed = true;
            sink.writeErrno = errno;
            return 0;
        }
    } else {
        sink.text->append(data, n);
    }
    sink.written += static_cast<int64_t>(n);
    return n;
}

bool SchemeAccepted(const std::string& url) {
    const std::size_t at = url.find("://");
    if (at == std::string::npos)
        return false;
    // The comparison is case-sensitive, as is the one in parseUrl, so "HTTPS" is refused here
    // instead of being fetched as plain http on port 80.
    const std::string scheme = url.substr(0, at);
    return scheme == "http" || scheme == "https";
}

// 0 when `url` is an http or https address of the form we fetch, with its
// parts; else the kHttp code, and `out` tells why.
int CheckAddress(const std::string& url, std::string& host, std::string& path, int& port, bool& https,
                 Outcome& out) {
    if (!RemoteUtils::parseUrl(url, host, path, port, https)) {
        Fail(out, "parse url failed", "not a URL of the form scheme://host[:port][/path]");
        return kHttpBadUrl;
    }
    if (!SchemeAccepted(url)) {
        Fail(out, "refused scheme", "a scheme other than http or https");
        return kHttpRefusedScheme;
    }
    return 0;
}

// One transfer: 0, a libcurl code, or one of the kHttp codes; `out` tells
// how a failure came about.
int Transfer(const std::string& url, int method, const std::string& body, const char* contentType, Sink& sink,
             int timeoutSeconds, Outcome& out) {
    std::string host, path;
    int port = 0;
    bool https = false;
    if (const int refused = CheckAddress(url, host, path, port, https, out))
        return refused;
    if (g_Cancelled.load()) {
        Fail(out, "request cancelled", "the program is ending");
        out.cancelled = true;
        return CURLE_ABORTED_BY_CALLBACK;
    }
    static std::once_flag started;
    std::call_once(started, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // Declared before the handle, which may write to it until its clean-up.
    char errorText[CURL_ERROR_SIZE] = {};
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        Fail(out, "InternetOpen err", "no libcurl handle");
        return CURLE_FAILED_INIT;
    }
    CURL* c = curl.get();
    const std::string target =
        std::string(https ? "https" : "http") + "://" + host + ":" + std::to_string(port) + path;
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(c, CURLOPT_URL, target.c_str());
    curl_easy_setopt(c, CURLOPT_USERAGENT, kAgent);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");  // direct access, no proxy
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, common::RedirectSchemes(target));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Stops early on an announced length above the cap; WriteBody counts the bytes itself for
    // answers that announce none.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kHttpBodyCap));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    // libcurl calls the progress callback only with NOPROGRESS off; without this line cancelAll
    // could not end a running transfer.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    // With 30 seconds, connecting may take 30, and the transfer ends once it has stayed below 1
    // byte per second for 30; a long download that keeps moving has no overall limit. Zero or less
    // leaves libcurl's defaults in place.
    if (timeoutSeconds > 0) {
        // A connect, and every stretch without data, may take this long.
        CURLcode set = curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeoutSeconds));
        if (set == CURLE_OK)
            set = curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        if (set == CURLE_OK)
            set = curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeoutSeconds));
        if (set != CURLE_OK) {
            Fail(out, "SetTimeouts error", CurlCause(set, errorText));
            return CURLE_FAILED_INIT;
        }
    }
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    if (contentType != nullptr) {
        headers.reset(curl_slist_append(nullptr, contentType));
        if (!headers) {
            Fail(out, "HttpAddRequestHeadersA err", curl_easy_strerror(CURLE_OUT_OF_MEMORY));
            return CURLE_OUT_OF_MEMORY;
        }
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    }
    if (method == kHttpPost) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // libcurl does not copy this data; `body` belongs to the caller and outlives the blocking
        // call. The explicit size lets the body contain zero bytes, which would otherwise end it.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    const CURLcode code = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    // The sink's flags are tested before the general libcurl code: a body cut off by WriteBody
    // comes back as a plain write error, which would hide whether the cap or the disk was the
    // reason.
    if (sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
        Fail(out, "response too large", "a body of more than " + std::to_string(kHttpBodyCap) + " bytes");
        return kHttpTooLarge;
    }
    if (sink.writeFailed) {
        Fail(out, "write file failed",
             std::string("cannot write the file: ") + std::strerror(sink.writeErrno));
        return kHttpFileFailed;
    }
    if (code == CURLE_ABORTED_BY_CALLBACK && g_Cancelled.load()) {
        Fail(out, "request cancelled", "the program is ending");
        out.cancelled = true;
        return static_cast<int>(code);
    }
    if (code != CURLE_OK) {
        Fail(out, "HttpSendRequestA err", CurlCause(code, errorText));
        return static_cast<int>(code);
    }
    // libcurl reports an answered request as CURLE_OK even for a 404 or 500, so the status is
    // judged here. Redirects have been followed by then; a 3xx left over counts as a failure too.
    if (out.status < 200 || out.status > 299) {
        Fail(out, "http status failed", "HTTP status " + std::to_string(out.status));
        return kHttpStatusFailed;
    }
    return 0;
}

// Gives "/a/b" for "/a/b/c.bin" and an empty text for a bare file name, which createDirectories
// then refuses; a download path must therefore name a folder.
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

int DownloadTo(const std::string& url, int method, const std::string& body, const std::string& filePath,
               int timeoutSeconds, Outcome& out) {
    std::string host, path;
    int port = 0;
    bool https = false;
    // Checked before any folder or file is made for it.
    if (const int refused = CheckAddress(url, host, path, port, https, out))
        return refused;
    const std::string folder = FolderOf(filePath);
    if (!createDirectories(folder)) {
        Fail(out, "create folder failed", "cannot create the folder of " + filePath);
        return kHttpFileFailed;
    }

    const std::string partial = filePath + ".part";
    // O_TRUNC discards what an earlier, broken-off run left behind. O_NOFOLLOW makes the open fail
    // when the name is a symbolic link, so nothing is written through it, and O_CLOEXEC closes the
    // descriptor in programs started by exec.
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    FILE* file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (file == nullptr) {
        Fail(out, "open file failed", ErrnoCause("cannot open", partial, errno));
        if (fd >= 0)
            ::close(fd);
        return kHttpFileFailed;
    }
    Sink sink;
    sink.file = file;
    int result = Transfer(url, method, body, nullptr, sink, timeoutSeconds, out);
    // fclose writes out what is still buffered, so a full disk may show only here. It runs
    // whatever the result, but its error is reported only when the transfer itself succeeded,
    // which keeps the first cause.
    if (std::fclose(file) != 0 && result == 0) {
        Fail(out, "write file failed", ErrnoCause("cannot write", partial, errno));
        result = kHttpFileFailed;
    }
    if (result == 0 && std::rename(partial.c_str(), filePath.c_str()) != 0) {
        Fail(out, "rename file failed", ErrnoCause("cannot replace", filePath, errno));
        result = kHttpFileFailed;
    }
    // Covers each failure after the open, a failed rename included; a file already at filePath
    // stays as it was.
    if (result != 0)
        ::unlink(partial.c_str());
    return result;
}

}  // namespace

void RemoteUtils::cancelAll() {
    g_Cancelled.store(true);
}

bool RemoteUtils::cancelled() {
    return g_Cancelled.load();
}

bool RemoteUtils::parseUrl(const std::string& url, std::string& host, std::string& path, int& port,
                           bool& https) {
    const std::size_t at = url.find("://");
    if (at == std::string::npos)
        return false;
    const bool secure = url.compare(0, at, "https") == 0 && at == 5;
    int chosenPort = secure ? 443 : 80;
    const std::string rest = url.substr(at + 3);
    const std::size_t slash = rest.find('/');
    std::string chosenHost = slash == std::string::npos ? rest : rest.substr(0, slash);
    const std::string chosenPath = slash == std::string::npos ? "/" : rest.substr(slash);
    const std::size_t colon = chosenHost.find(':');
    if (colon != std::string::npos) {
        const std::string digits = chosenHost.substr(colon + 1);
        // At most five characters, all of them digits, so stoi can neither overflow nor throw.
        if (digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        chosenPort = std::stoi(digits);
        chosenHost.resize(colon);
    }
    host = chosenHost;
    path = chosenPath;
    port = chosenPort;
    https = secure;
    return true;
}

int RemoteUtils::request(const std::string& url, int method, const std::string& body, int kind,
                         std::string& response, int timeoutSeconds) {
    // The body is collected apart from `response`, so a failed or cut-off transfer adds nothing to
    // the caller's text.
    std::string text;
    Sink sink;
    sink.text = &text;
    const char* contentType =
        kind == kContentJson ? "Content-Type: application/json" : "Content-Type: text/xml;charset=utf-8";
    Outcome out;
    const int result = Transfer(url, method, body, contentType, sink, timeoutSeconds, out);
    if (result != 0) {
        Warn(out.step);
        LogOutcome("RemoteUtils::request", "request", url, out);
        return result;
    }
    // Reached with a 2xx status, a 204 for example: the transfer itself succeeded, so `out` has no
    // cause yet and one is supplied for the log.
    if (text.empty()) {
        Warn("ReadResponse empty");
        out.cause = "an empty body, HTTP status " + std::to_string(out.status);
        LogOutcome("RemoteUtils::request", "request", url, out);
        return kHttpEmptyResponse;
    }
    response += text;
    return 0;
}

int RemoteUtils::download(const std::string& url, int method, const std::string& body,
                          const std::string& filePath, int timeoutSeconds) {
    Outcome out;
    const int result = DownloadTo(url, method, body, filePath, timeoutSeconds, out);
    if (result != 0)
        LogOutcome("RemoteUtils::download", "download", url, out);
    return result;
}

bool createDirectory(const std::string& path) {
    if (path.empty())
        return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    if (::mkdir(path.c_str(), 0755) == 0)
        return true;
    // Another thread or process may create the folder between stat and mkdir; EEXIST then leads to
    // a second look, which also rejects a plain file of that name.
    return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool createDirectories(const std::string& path) {
    if (path.empty())
        return false;
    // Starts at 1 so that the leading slash of an absolute path is not taken for an empty folder
    // name. "/a/b/c" makes "/a", then "/a/b", and the call after the loop makes "/a/b/c".
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (!createDirectory(path.substr(0, slash)))
            return false;
    }
    return createDirectory(path);
}

std::string urlForLog(const std::string& url) {
    // The fragment goes first, so that a '?' inside it is not taken for a query.
    // "u:p@host/f?sn=1&t=x#z" ends as "host/f?sn=1&t=***"; a scheme in front is kept.
    std::string text = url.substr(0, url.find('#'));
    const std::size_t scheme = text.find("://");
    const std::size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t hostEnd = std::min(text.find_first_of("/?", hostStart), text.size());
    // Takes the last '@' before the path or query, so a userinfo that itself contains '@' goes
    // completely, while an '@' in the path is left. The zero test keeps hostEnd - 1 from wrapping
    // round to the largest value, which would search the whole text.
    const std::size_t at = text.rfind('@', hostEnd == 0 ? 0 : hostEnd - 1);
    if (at != std::string::npos && at >= hostStart && at < hostEnd)
        text.erase(hostStart, at + 1 - hostStart);
    const std::size_t question = text.find('?');
    if (question != std::string::npos)
        text = text.substr(0, question + 1) + RedactedQuery(std::string_view(text).substr(question + 1));
    // A line end in a service-given address must not forge further log lines.
    std::string safe;
    for (const char ch : text) {
        // Where char is signed, the bytes of UTF-8 letters would be negative and fall below 0x20;
        // as unsigned values they pass unchanged.
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte == 0x7F) {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            safe += escaped;
        } else {
            safe += ch;
        }
    }
    return safe;
}

}  // namespace kestrune
