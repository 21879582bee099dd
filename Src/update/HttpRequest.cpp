/*
 * Carries out HTTP requests with libcurl and keeps dated text logs of them. The public request
 * functions differ in their sink, size limit and logging, and all end in Run, which sets up one
 * transfer and turns its outcome into true or false. During the transfer OnBody checks status and
 * size and passes the body to the sink in pieces of equal size, with a shorter last one. A URL
 * that is not http or https throws before anything is sent; other failures are written to the
 * debug log and return false.
 */
#include "Src/update/HttpRequest.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "Src/Library/LogPrint.h"
#include "common/WebRedirect.h"

namespace pelloran32 {
namespace {

using PieceFn = std::function<void(const uint8_t* bytes, std::size_t count, std::size_t expected)>;

// The agent text the box maker's services know this library by.
constexpr const char* kUserAgent = "Ambrel";
constexpr long kConnectTimeoutSeconds = 30;
// A server that stops sending for this long is given up on (a whole-transfer
// limit would cut off large images on slow lines).
constexpr long kStallSeconds = 60;
constexpr long kMaxRedirects = 10;

void DebuggerOutput(const std::string& text) {
    std::fputs(text.c_str(), stderr);
}

void InitCurlOnce() {
    // Left initialised until the process ends: the host program may use
    // libcurl itself, and a global clean-up at unload would pull it away.
    static std::once_flag once;
    // Concurrent first requests wait here until one of them has finished the initialisation, which
    // older libcurl versions do not allow to run in parallel.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Read with libcurl's own URL parser, so that the check and the transfer can
// never disagree on what the scheme is.
bool HasWebScheme(const std::string& url) {
    CURLU* parsed = curl_url();
    if (parsed == nullptr)
        return false;
    bool web = false;
    // With flags 0 the parser neither guesses nor adds a scheme, so a URL without one fails here
    // and counts as not web.
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr) {
            web = std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0;
        }
        // The parser allocated this string, so it must go back through curl_free; null is accepted
        // when no scheme was read.
        curl_free(scheme);
    }
    curl_url_cleanup(parsed);
    return web;
}

// State of one transfer, living on the stack of Run and reached by OnBody through the user
// pointer. Between calls of OnBody, received is at most limit and pieceFill is below
// kHttpPieceBytes.
struct Transfer {
    CURL* curl = nullptr;
    const PieceFn* sink = nullptr;
    std::size_t limit = 0;
    std::size_t received = 0;
    // Body length announced by the server, 0 when it is unknown.
    std::size_t expected = 0;
    long refusedStatus = 0;  // non-2xx status that stopped the body
    bool oversize = false;
    // Pieces are re-cut to exactly kHttpPieceBytes whatever sizes the network
    // delivers, so sinks and progress hooks see a steady rhythm.
    uint8_t piece[kHttpPieceBytes];
    std::size_t pieceFill = 0;

    // Hands over what the piece buffer holds. The early return keeps the sink from being called
    // with no bytes, for instance after an empty reply.
    void Flush() {
        if (pieceFill == 0)
            return;
        (*sink)(piece, pieceFill, expected);
        pieceFill = 0;
    }
};

// Called by libcurl for each part of the body. Returning a count other than the one offered makes
// libcurl abort the transfer with a write error; the fields set before each return 0 tell Run the
// real cause.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        t.refusedStatus = status;
        return 0;  // an error page is no reply: stop here
    }
    // Written as a subtraction because received never exceeds limit, so it cannot wrap as a sum
    // could. With a limit of 100 and 90 received, 11 more bytes are refused and none of them is
    // stored.
    if (n > t.limit - t.received) {
        t.oversize = true;
        return 0;
    }
    // libcurl reports -1 when the server gave no length, which becomes 0 for the sink.
    curl_off_t length = -1;
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    t.expected = length > 0 ? static_cast<std::size_t>(length) : 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    std::size_t left = n;
    // If the buffer lacks 10 bytes and 30 arrive, 10 complete and flush the piece and the other 20
    // wait for the next call or for the last Flush in Run.
    while (left > 0) {
        const std::size_t take = std::min(left, kHttpPieceBytes - t.pieceFill);
        std::memcpy(t.piece + t.pieceFill, bytes, take);
        t.pieceFill += take;
        bytes += take;
        left -= take;
        if (t.pieceFill == kHttpPieceBytes)
            t.Flush();
    }
    t.received += n;
    return n;
}

// Splits the text at line feeds and drops trailing carriage returns, trailing spaces and empty
// lines: "A: 1\r\nB: 2" gives "A: 1" and "B: 2". libcurl copies each string, but the list itself
// belongs to the caller, who frees it.
curl_slist* HeaderList(const std::string& headers) {
    curl_slist* list = nullptr;
    std::size_t start = 0;
    while (start <= headers.size()) {
        std::size_t end = headers.find('\n', start);
        if (end == std::string::npos)
            end = headers.size();
        std::string line = headers.substr(start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (!line.empty())
            list = curl_slist_append(list, line.c_str());
        start = end + 1;
    }
    // No "Expect: 100-continue" round trip before a body.
    return curl_slist_append(list, "Expect:");
}

void ReportFailure(const std::string& url, const std::string& reason) {
    debug_log((url + ":" + reason + "\n").c_str());
}

bool Run(const std::string& method, const std::string& url, const std::string& headers,
         const std::string& body, const PieceFn& sink, std::size_t limit) {
    if (!HasWebScheme(url))
        throw std::runtime_error("not http/https");
    InitCurlOnce();

    Transfer t;
    t.sink = &sink;
    t.limit = limit;
    t.curl = curl_easy_init();
    if (t.curl == nullptr) {
        ReportFailure(url, "no HTTP session");
        return false;
    }
    curl_slist* headerList = HeaderList(headers);
    // libcurl writes into this buffer during the transfer, so it must live as long as the handle.
    // It starts empty so that Run can tell whether a detailed message was written.
    char error[CURL_ERROR_SIZE] = {};
    CURL* c = t.curl;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, common::RedirectSchemes(url));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // the host program owns the signals
    curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    // Together with the next option: less than 1 byte per second for 60 seconds ends the transfer.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    // Refuses a reply whose announced length is over the limit before its body is read; the count
    // in OnBody covers replies that announce none.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    if (method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // The explicit size lets the body contain NUL bytes. libcurl does not copy POSTFIELDS
        // data, so body must stay unchanged until the transfer is over.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    } else if (method == "GET" && body.empty()) {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        // Other methods, and a GET with a body, end here. CUSTOMREQUEST replaces only the method
        // word; the POSTFIELDS options below are what make the request carry a body.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (!body.empty()) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        }
    }

    const CURLcode code = curl_easy_perform(c);
    t.Flush();  // what arrived stays with the caller, also after a failure
    long status = 0;
    // Has to be read before the clean-up, which destroys the handle.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    curl_slist_free_all(headerList);

    // Tested before the libcurl code, because stopping the body in OnBody turns that code into a
    // write error. A 404 with a page arrives through refusedStatus; a 404 without a body never
    // reaches OnBody and is caught by the second half.
    if (t.refusedStatus != 0 || (code == CURLE_OK && (status < 200 || status > 299))) {
        ReportFailure(url, "HTTP status " + std::to_string(t.refusedStatus != 0 ? t.refusedStatus : status));
        return false;
    }
    if (t.oversize || code == CURLE_FILESIZE_EXCEEDED) {
        ReportFailure(url, "reply too large");
        return false;
    }
    if (code != CURLE_OK) {
        ReportFailure(url, error[0] != '\0' ? error : curl_easy_strerror(code));
        return false;
    }
    return true;
}

}  // namespace

DownloadSink::DownloadSink(std::vector<uint8_t>& bytes, DownloadProgress progress)
    : m_Bytes(bytes), m_Progress(std::move(progress)) {}

// Progress is reported after the append, so its first number already includes this piece. It is
// the size of the whole vector, so bytes present before the download count too.
void DownloadSink::operator()(const uint8_t* bytes, std::size_t count, std::size_t expected) {
    m_Bytes.insert(m_Bytes.end(), bytes, bytes + count);
    m_Expected = expected;
    if (m_Progress)
        m_Progress(m_Bytes.size(), expected);
}

// Appends to text without clearing it; after a failure text keeps what had arrived.
bool HttpRequest(const std::string& method, const std::string& url, const std::string& headers,
                 const std::string& body, std::string& text) {
    const PieceFn sink = [&text](const uint8_t* bytes, std::size_t count, std::size_t) {
        text.append(reinterpret_cast<const char*>(bytes), count);
    };
    return Run(method, url, headers, body, sink, kHttpMaxTextBytes);
}

bool HttpDownload(const std::string& method, const std::string& url, const std::string& headers,
                  const std::string& body, DownloadSink& sink) {
    const PieceFn pieces = [&sink](const uint8_t* bytes, std::size_t count, std::size_t expected) {
        sink(bytes, count, expected);
    };
    return Run(method, url, headers, body, pieces, kHttpMaxDownloadBytes);
}

bool HttpRequestLogged(const std::string& method, const std::string& url, const std::string& headers,
                       const std::string& body, std::string& response) {
    // HttpRequest appends, so a string used before would otherwise mix its old content into the
    // reply and the log.
    response.clear();
    const bool ok = HttpRequest(method, url, headers, body, response);
    HttpLog("url:[" + url + "]\nreq:[" + body + "]\nrsp:[" + response + "]", "LOG_HTTP");
    return ok;
}

// Makes two log entries for each request: the inner call logs the reply as received, this one logs
// it after cleaning.
bool HttpRequestWide(const std::string& method, const std::string& url, const std::string& headers,
                     const std::string& body, std::string& response) {
    std::string raw;
    const bool ok = HttpRequestLogged(method, url, headers, body, raw);
    const std::vector<char> clean = Utf8ToAnsi(raw.data(), raw.size());
    // Utf8ToAnsi ends its result with a NUL even for an empty reply, so this read always stops. A
    // reply of "ab", NUL, "cd" becomes "ab".
    response.assign(clean.data());  // up to the first NUL
    HttpLog("url:[" + url + "]\nreq:[" + body + "]\nrsp:[" + response + "]", "LOG_HTTP");
    return ok;
}

// The result is still UTF-8: valid sequences are copied unchanged and each byte that starts no
// valid sequence becomes U+FFFD. It ends with an added NUL and can be longer than the input, since
// one bad byte turns into three.
std::vector<char> Utf8ToAnsi(const char* bytes, std::size_t length) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
    std::vector<char> out;
    out.reserve(length + 1);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    std::size_t i = 0;
    while (i < length) {
        const unsigned char b = p[i];
        std::size_t need = 0;
        uint32_t min = 0;
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            need = 1;
            min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            need = 2;
            min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            need = 3;
            min = 0x10000;
        } else {
            out.insert(out.end(), kReplacement, kReplacement + 3);
            ++i;
            continue;
        }
        // Keeps the payload bits of the lead byte: the mask is 1F, 0F or 07 for one, two or three
        // following bytes. E2 82 AC gives 2, then 82, then 20AC in hexadecimal.
        uint32_t code = b & (0x3F >> need);
        // The last byte of the sequence is at i + need and must lie inside the input, or the loop
        // below would read past its end.
        bool good = i + need < length;
        for (std::size_t k = 1; good && k <= need; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                good = false;
            else
                code = (code << 6) | (p[i + k] & 0x3F);
        }
        // The minimum rejects overlong forms, such as C0 80, which decodes to 0 although two bytes
        // start at 80. Surrogates and values above 10FFFF are no valid characters either.
        if (good && (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)))
            good = false;
        if (!good) {
            out.insert(out.end(), kReplacement, kReplacement + 3);
            // Steps over the lead byte only, so what follows is examined afresh: C3 41 gives
            // U+FFFD and then the letter A.
            ++i;
            continue;
        }
        out.insert(out.end(), bytes + i, bytes + i + need + 1);
        i += need + 1;
    }
    out.push_back('\0');
    return out;
}

// Appends one stamped entry to the file of the local day, in the folder called name beside the
// program. The lock is shared by all threads and folders, so entries of this process do not
// interleave.
void HttpLog(const std::string& message, const std::string& name) {
    static std::mutex logLock;
    const std::lock_guard<std::mutex> guard(logLock);
    try {
        const std::filesystem::path folder = get_containing_dir() + name;
        std::error_code ec;
        // An existing folder is no error. If it cannot be created, the open below fails and the
        // entry is dropped.
        std::filesystem::create_directory(folder, ec);
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char stamp[32];
        char fileName[32];
        std::strftime(stamp, sizeof stamp, "[%Y-%m-%d %H:%M:%S]", &local);
        std::strftime(fileName, sizeof fileName, "%Y-%m-%d.log", &local);
        // The readers of these logs expect CR LF line ends, also inside an entry.
        std::string entry = stamp;
        entry += ' ';
        for (const char ch : message + "\n") {
            if (ch == '\n')
                entry += '\r';
            entry += ch;
        }
        std::FILE* file = std::fopen((folder / fileName).c_str(), "ab");
        if (file == nullptr)
            return;
        std::fwrite(entry.data(), 1, entry.size(), file);
        std::fclose(file);
    } catch (const std::exception&) {
        // a lost log entry is no failure of the request it describes
    }
}

// Worked out on the first call and kept, so later changes of the environment variable have no
// effect. The result ends in a slash, so callers can append a name directly.
std::string get_containing_dir() {
    static const std::string folder = [] {
        std::string path;
        const char* chosen = std::getenv("PELLORAN_PROGRAM_DIR");
        if (chosen != nullptr && *chosen != '\0') {
            path = chosen;
            // The cut after the last slash below would otherwise drop the chosen folder itself:
            // /opt/x would become /opt/ instead of /opt/x/.
            if (path.back() != '/')
                path += '/';
        } else {
            char exe[4096];
            // readlink adds no NUL, so the string is built from the returned count. A failure
            // leaves the path empty, which leads to "./" below.
            const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
            path.assign(exe, n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        DebuggerOutput("get_containing_dir:\n" + path + "\n");
        const std::size_t slash = path.rfind('/');
        return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
    }();
    return folder;
}

}  // namespace pelloran32
