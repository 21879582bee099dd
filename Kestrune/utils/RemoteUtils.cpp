#include "Kestrune/utils/RemoteUtils.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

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

std::atomic<bool> g_Cancelled{false};

int OnProgress(void* /*user*/, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return g_Cancelled.load() ? 1 : 0;  // non-zero ends the transfer
}

void Warn(const char* text) {
    LogMessage(kLogWarn, __FILE__, __LINE__, "RemoteUtils::request", "%s", text);
}

// Where the body goes: a text or a file, never more than the cap.
struct Sink {
    std::string* text = nullptr;
    FILE* file = nullptr;
    int64_t written = 0;
    bool tooLarge = false;
    bool writeFailed = false;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
    Sink& sink = *static_cast<Sink*>(user);
    const size_t n = size * count;
    if (sink.written + static_cast<int64_t>(n) > kHttpBodyCap) {
        sink.tooLarge = true;
        return 0;  // ends the transfer
    }
    if (sink.file != nullptr) {
        if (std::fwrite(data, 1, n, sink.file) != n) {
            sink.writeFailed = true;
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
    const std::string scheme = url.substr(0, at);
    return scheme == "http" || scheme == "https";
}

// One transfer: 0, a libcurl code, or one of the kHttp codes. `stepFailed`
// names the step for the request's warning.
int Transfer(const std::string& url, int method, const std::string& body, const char* contentType, Sink& sink,
             int timeoutSeconds, const char*& stepFailed) {
    std::string host, path;
    int port = 0;
    bool https = false;
    if (!RemoteUtils::parseUrl(url, host, path, port, https)) {
        stepFailed = "parse url failed";
        return kHttpBadUrl;
    }
    if (!SchemeAccepted(url)) {
        stepFailed = "refused scheme";
        return kHttpRefusedScheme;
    }
    if (g_Cancelled.load()) {
        stepFailed = "request cancelled";
        return CURLE_ABORTED_BY_CALLBACK;
    }
    static std::once_flag started;
    std::call_once(started, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        stepFailed = "InternetOpen err";
        return CURLE_FAILED_INIT;
    }
    CURL* c = curl.get();
    const std::string target =
        std::string(https ? "https" : "http") + "://" + host + ":" + std::to_string(port) + path;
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
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kHttpBodyCap));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    if (timeoutSeconds > 0) {
        // A connect, and every stretch without data, may take this long.
        if (curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeoutSeconds)) != CURLE_OK ||
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L) != CURLE_OK ||
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeoutSeconds)) != CURLE_OK) {
            stepFailed = "SetTimeouts error";
            return CURLE_FAILED_INIT;
        }
    }
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    if (contentType != nullptr) {
        headers.reset(curl_slist_append(nullptr, contentType));
        if (!headers) {
            stepFailed = "HttpAddRequestHeadersA err";
            return CURLE_OUT_OF_MEMORY;
        }
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    }
    if (method == kHttpPost) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    const CURLcode code = curl_easy_perform(c);
    if (sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
        stepFailed = "response too large";
        return kHttpTooLarge;
    }
    if (sink.writeFailed) {
        stepFailed = "write file failed";
        return kHttpFileFailed;
    }
    if (code != CURLE_OK) {
        stepFailed = "HttpSendRequestA err";
        return static_cast<int>(code);
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        stepFailed = "http status failed";
        return kHttpStatusFailed;
    }
    return 0;
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

void RemoteUtils::cancelAll() {
    g_Cancelled.store(true);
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
    std::string text;
    Sink sink;
    sink.text = &text;
    const char* contentType =
        kind == kContentJson ? "Content-Type: application/json" : "Content-Type: text/xml;charset=utf-8";
    const char* step = nullptr;
    const int result = Transfer(url, method, body, contentType, sink, timeoutSeconds, step);
    if (result != 0) {
        Warn(step);
        return result;
    }
    if (text.empty()) {
        Warn("ReadResponse empty");
        return kHttpEmptyResponse;
    }
    response += text;
    return 0;
}

int RemoteUtils::download(const std::string& url, int method, const std::string& body,
                          const std::string& filePath, int timeoutSeconds) {
    std::string host, path;
    int port = 0;
    bool https = false;
    if (!parseUrl(url, host, path, port, https))
        return kHttpBadUrl;
    if (!SchemeAccepted(url))
        return kHttpRefusedScheme;
    if (!createDirectories(FolderOf(filePath)))
        return kHttpFileFailed;

    const std::string partial = filePath + ".part";
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    FILE* file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (file == nullptr) {
        if (fd >= 0)
            ::close(fd);
        return kHttpFileFailed;
    }
    Sink sink;
    sink.file = file;
    const char* step = nullptr;
    int result = Transfer(url, method, body, nullptr, sink, timeoutSeconds, step);
    if (std::fclose(file) != 0 && result == 0)
        result = kHttpFileFailed;
    if (result == 0 && std::rename(partial.c_str(), filePath.c_str()) != 0)
        result = kHttpFileFailed;
    if (result != 0)
        ::unlink(partial.c_str());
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
    return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool createDirectories(const std::string& path) {
    if (path.empty())
        return false;
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (!createDirectory(path.substr(0, slash)))
            return false;
    }
    return createDirectory(path);
}

}  // namespace kestrune
