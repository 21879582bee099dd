// The device manager's HTTP client against a local HTTP server on loopback.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Kestrune/utils/LogUtils.h"
#include "Kestrune/utils/ProgramFolder.h"
#include "Kestrune/utils/RemoteUtils.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/ProcessProbes.h"
#include "tests/Pelloran/TestLog.h"
#include "tests/support/TestHome.h"

namespace {

using namespace std::chrono_literals;
using kestrune::RemoteUtils;
using testsupport::CannedHttpResponse;

CannedHttpResponse Answer(int status, std::string body) {
    CannedHttpResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

// A loopback port that refuses connections: bound but never listening, and
// held for the test's length, so that nothing else can take it.
class RefusingPort {
public:
    RefusingPort() {
        m_Socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_Socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(m_Socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            m_Port = ntohs(address.sin_port);
        }
    }
    ~RefusingPort() { ::close(m_Socket); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    uint16_t Port() const { return m_Port; }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_Port) + path;
    }

private:
    int m_Socket = -1;
    uint16_t m_Port = 0;
};

TEST(ParseUrlTest, SplitsHostPathPortAndScheme) {
    const struct {
        const char* url;
        bool ok;
        const char* host;
        const char* path;
        int port;
        bool https;
    } cases[] = {
        {"http://updates.example/api/list?sn=98765&x=1", true, "updates.example", "/api/list?sn=98765&x=1",
         80, false},
        {"https://updates.example:8443", true, "updates.example", "/", 8443, true},
        {"https://updates.example/a", true, "updates.example", "/a", 443, true},
        {"ftp://host/file", true, "host", "/file", 80, false},  // split as plain HTTP; the requests refuse it
        {"updates.example/api", false, "", "", 0, false},
        {"http://host:port/a", false, "", "", 0, false},
        {"http://host:/a", false, "", "", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::string host = "unset", path = "unset";
        int port = -7;
        bool https = false;
        ASSERT_EQ(RemoteUtils::parseUrl(c.url, host, path, port, https), c.ok);
        if (!c.ok) {
            EXPECT_EQ(port, -7);  // untouched
            continue;
        }
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(path, c.path);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(https, c.https);
    }
}

class RemoteUtilsTest : public ::testing::Test {
protected:
    void SetUp() override { testsupport::InstallDeviceManagerLog(m_Home); }
    std::string LogText() const { return testsupport::DeviceManagerLogText(m_Home); }
    // What the log got since the last call.
    std::string NewLogText() {
        const std::string text = LogText();
        const std::string fresh = text.substr(std::min(m_LogSeen, text.size()));
        m_LogSeen = text.size();
        return fresh;
    }

    testsupport::TestHome m_Home;
    testsupport::LocalHttpServer m_Server;
    std::size_t m_LogSeen = 0;
};

TEST_F(RemoteUtilsTest, GetAndPostWithTheirContentTypes) {
    m_Server.Serve("/api/list", Answer(200, R"({"code":0})"));
    std::string response = "kept:";
    ASSERT_EQ(RemoteUtils::request(m_Server.Url("/api/list?sn=987654321012"), kestrune::kHttpGet, "ignored",
                                   kestrune::kContentXml, response, 5),
              0);
    EXPECT_EQ(response, R"(kept:{"code":0})");  // appended

    response.clear();
    ASSERT_EQ(RemoteUtils::request(m_Server.Url("/api/list"), kestrune::kHttpPost, R"({"sn":"98"})",
                                   kestrune::kContentJson, response, 5),
              0);
    const std::string soap = "<?xml version=\"1.0\"?><Envelope><sn>98</sn></Envelope>";
    ASSERT_EQ(RemoteUtils::request(m_Server.Url("/api/list"), kestrune::kHttpPost, soap,
                                   kestrune::kContentXml, response, 5),
              0);
    ASSERT_EQ(RemoteUtils::request(m_Server.Url("/api/list"), kestrune::kHttpPost, "", kestrune::kContentJson,
                                   response, 5),
              0);

    const auto requests = m_Server.RequestsFor("/api/list");
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].query, "sn=987654321012");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[0].Header("User-Agent"), "RemoteUtils/1.0");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].Header("Content-Type"), "application/json");
    EXPECT_EQ(requests[1].body, R"({"sn":"98"})");
    EXPECT_EQ(requests[2].Header("Content-Type"), "text/xml;charset=utf-8");
    EXPECT_EQ(requests[2].body, soap);
    EXPECT_EQ(requests[3].method, "POST");
    EXPECT_EQ(requests[3].body, "");  // an empty body sends no data
}

TEST_F(RemoteUtilsTest, FailuresHaveTheirOwnResults) {
    m_Server.Serve("/broken", Answer(500, "internal error"));
    m_Server.Serve("/empty", Answer(200, ""));
    std::string response;
    EXPECT_EQ(RemoteUtils::request(m_Server.Url("/missing"), kestrune::kHttpGet, "", 0, response, 5),
              kestrune::kHttpStatusFailed);
    EXPECT_EQ(RemoteUtils::request(m_Server.Url("/broken"), kestrune::kHttpGet, "", 0, response, 5),
              kestrune::kHttpStatusFailed);
    EXPECT_EQ(response, "");  // a failure's body is never handed out
    EXPECT_EQ(RemoteUtils::request(m_Server.Url("/empty"), kestrune::kHttpGet, "", 0, response, 5),
              kestrune::kHttpEmptyResponse);
    EXPECT_EQ(RemoteUtils::request("updates.example/api", kestrune::kHttpGet, "", 0, response, 5),
              kestrune::kHttpBadUrl);
    EXPECT_EQ(RemoteUtils::request("file:///etc/passwd", kestrune::kHttpGet, "", 0, response, 5),
              kestrune::kHttpRefusedScheme);
    EXPECT_EQ(response, "");
    const std::string log = LogText();
    EXPECT_NE(log.find("RemoteUtils::request|parse url failed"), std::string::npos) << log;
    EXPECT_NE(log.find("RemoteUtils::request|ReadResponse empty"), std::string::npos) << log;
}

TEST_F(RemoteUtilsTest, AServerThatNeverAnswersTimesOut) {
    // Accepts connections (the kernel does) but never reads or answers.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/api";

    std::string response;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RemoteUtils::request(url, kestrune::kHttpGet, "", 0, response, 1), CURLE_OPERATION_TIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(RemoteUtils::download(url, kestrune::kHttpGet, "", (m_Home.Base() / "t.bin").string(), 1),
              CURLE_OPERATION_TIMEDOUT);
    EXPECT_FALSE(std::filesystem::exists(m_Home.Base() / "t.bin"));
    ::close(silent);
}

TEST_F(RemoteUtilsTest, DownloadsCreateTheirFoldersAndKeepOnlyCompleteBodies) {
    const std::string image(70000, 'I');
    m_Server.Serve("/fw/image.bin", Answer(200, image));
    CannedHttpResponse huge = Answer(200, "short");
    huge.contentLength = static_cast<std::size_t>(kestrune::kHttpBodyCap) + 1;
    m_Server.Serve("/fw/huge.bin", huge);

    const auto target = m_Home.Base() / "update" / "fw" / "image.bin";
    ASSERT_EQ(
        RemoteUtils::download(m_Server.Url("/fw/image.bin"), kestrune::kHttpGet, "", target.string(), 5), 0);
    EXPECT_EQ(testsupport::ReadFileText(target), image);
    EXPECT_FALSE(std::filesystem::exists(target.string() + ".part"));

    const auto other = m_Home.Base() / "update" / "other.bin";
    EXPECT_EQ(RemoteUtils::download(m_Server.Url("/fw/huge.bin"), kestrune::kHttpGet, "", other.string(), 5),
              kestrune::kHttpTooLarge);
    EXPECT_EQ(RemoteUtils::download(m_Server.Url("/fw/none.bin"), kestrune::kHttpGet, "", other.string(), 5),
              kestrune::kHttpStatusFailed);
    EXPECT_EQ(
        RemoteUtils::download("ftp://127.0.0.1/fw/image.bin", kestrune::kHttpGet, "", other.string(), 5),
        kestrune::kHttpRefusedScheme);
    EXPECT_EQ(RemoteUtils::download(m_Server.Url("/fw/image.bin"), kestrune::kHttpGet, "", "image.bin", 5),
              kestrune::kHttpFileFailed);  // a bare name has no folder to make
    EXPECT_TRUE(testsupport::FilesUnder(m_Home.Base() / "update").size() == 1u);  // only the good image

    // A failed download leaves an earlier file of that name as it was.
    EXPECT_EQ(RemoteUtils::download(m_Server.Url("/fw/none.bin"), kestrune::kHttpGet, "", target.string(), 5),
              kestrune::kHttpStatusFailed);
    EXPECT_EQ(testsupport::ReadFileText(target), image);
}

// A redirect from plain http may stay on http or go up to https; the local
// server answers http only, so the step up shows as the TLS hello it gets.
// (That https never leads down to http is fixed by the redirect schemes
// chosen for each start, tested with common::RedirectSchemes.)
TEST_F(RemoteUtilsTest, RedirectsFromHttpStayOnHttpOrGoUpToHttps) {
    m_Server.ServeRedirect("/old", 302, m_Server.Url("/new"));
    m_Server.Serve("/new", Answer(200, "here"));
    m_Server.ServeRedirect("/up", 301, m_Server.SecureUrl("/secure"));

    std::string response;
    ASSERT_EQ(RemoteUtils::request(m_Server.Url("/old"), kestrune::kHttpGet, "", 0, response, 5), 0);
    EXPECT_EQ(response, "here");
    response.clear();
    EXPECT_EQ(RemoteUtils::request(m_Server.Url("/up"), kestrune::kHttpGet, "", 0, response, 5),
              CURLE_SSL_CONNECT_ERROR);
    EXPECT_EQ(m_Server.TlsHellos(), 1u);
    EXPECT_TRUE(m_Server.RequestsFor("/secure").empty());
}

// A support person must tell "the service answered no" (an HTTP status) from
// "the service was not reached" (libcurl's text) by the log alone, and a
// logged address must not carry what a service may hide in it.
TEST_F(RemoteUtilsTest, FailuresLogTheAddressAndTheCause) {
    m_Server.Serve("/empty", Answer(200, ""));
    const RefusingPort refusing;
    ASSERT_NE(refusing.Port(), 0);
    const std::string refusedText = curl_easy_strerror(CURLE_COULDNT_CONNECT);
    const std::string missing = m_Server.Url("/fw/none.bin?sn=987654321012&softType=3");
    const std::string port = std::to_string(m_Server.Port());
    const std::string file = (m_Home.Base() / "update" / "f.bin").string();

    const struct {
        const char* name;
        bool download;
        std::string url;
        int result;
        std::vector<std::string> logged;  // in the lines of this call
        std::vector<std::string> hidden;  // nowhere in them
    } cases[] = {
        {"answered 404",
         false,
         missing,
         kestrune::kHttpStatusFailed,
         {"RemoteUtils::request|http status failed\n",
          "RemoteUtils::request|request url : " + missing + " failed, cause : HTTP status 404\n"},
         {refusedText}},
        {"download answered 404",
         true,
         missing,
         kestrune::kHttpStatusFailed,
         {"RemoteUtils::download|download url : " + missing + " failed, cause : HTTP status 404\n"},
         {refusedText}},
        {"answered without a body",
         false,
         m_Server.Url("/empty"),
         kestrune::kHttpEmptyResponse,
         {"RemoteUtils::request|ReadResponse empty\n",
          "RemoteUtils::request|request url : " + m_Server.Url("/empty") + " failed, cause : ",
          "HTTP status 200\n"},
         {}},
        {"refused",
         false,
         refusing.Url("/api"),
         CURLE_COULDNT_CONNECT,
         {"RemoteUtils::request|HttpSendRequestA err\n",
          "RemoteUtils::request|request url : " + refusing.Url("/api") + " failed, cause : ", refusedText},
         {"HTTP status"}},
        {"download refused",
         true,
         refusing.Url("/fw/a.bin"),
         CURLE_COULDNT_CONNECT,
         {"RemoteUtils::download|download url : " + refusing.Url("/fw/a.bin") + " failed, cause : ",
          refusedText},
         {"HTTP status"}},
        {"token in the query",
         true,
         m_Server.Url("/fw/a.bin?sn=98&token=s3cr3t&X-Sig=abc123&flag"),
         kestrune::kHttpStatusFailed,
         {"download url : " + m_Server.Url("/fw/a.bin?sn=98&token=***&X-Sig=***&***") +
          " failed, cause : HTTP status 404\n"},
         {"s3cr3t", "abc123", "flag"}},
        {"password in the address",
         false,
         "http://admin:pa55word@127.0.0.1:" + port + "/api?key=k3y",
         kestrune::kHttpBadUrl,
         {"RemoteUtils::request|parse url failed\n",
          "request url : http://127.0.0.1:" + port + "/api?key=*** failed, cause : "},
         {"pa55word", "admin", "k3y"}},
        {"user name and fragment in the address",
         true,
         "http://admin@127.0.0.1:" + port + "/fw/a.bin#part-t0ken",
         kestrune::kHttpStatusFailed,
         {"download url : http://127.0.0.1:" + port + "/fw/a.bin failed, cause : HTTP status 404\n"},
         {"admin", "t0ken"}},
        {"line end in the address",
         true,
         m_Server.Url("/fw/a.bin\nRemoteUtils::download|forged"),
         CURLE_URL_MALFORMAT,
         {"download url : " + m_Server.Url("/fw/a.bin%0ARemoteUtils::download|forged") + " failed"},
         {"\nRemoteUtils::download|forged"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string response;
        const int result = c.download ? RemoteUtils::download(c.url, kestrune::kHttpGet, "", file, 5)
                                      : RemoteUtils::request(c.url, kestrune::kHttpGet, "", 0, response, 5);
        EXPECT_EQ(result, c.result);
        const std::string log = NewLogText();
        for (const auto& text : c.logged)
            EXPECT_NE(log.find(text), std::string::npos) << text << "\nin:\n" << log;
        for (const auto& text : c.hidden)
            EXPECT_EQ(log.find(text), std::string::npos) << text << "\nin:\n" << log;
    }
}

// At the program's end cancelAll cuts a running download short and makes
// every later call fail at once: the log says cancelled, never failed.
TEST_F(RemoteUtilsTest, TransfersEndedByTheProgramsExitAreLoggedAsCancelled) {
    CannedHttpResponse slow = Answer(200, "image");
    slow.delay = 60s;  // cut short when the server goes away
    m_Server.Serve("/fw/slow.bin", slow);
    const std::string url = m_Server.Url("/fw/slow.bin?sn=98");
    const auto file = m_Home.Base() / "update" / "slow.bin";

    int running = 0;
    std::thread download(
        [&] { running = RemoteUtils::download(url, kestrune::kHttpGet, "", file.string(), 0); });
    const bool asked =
        testsupport::WaitUntil([&] { return !m_Server.RequestsFor("/fw/slow.bin").empty(); }, 10000ms);
    RemoteUtils::cancelAll();
    download.join();
    ASSERT_TRUE(asked);
    EXPECT_EQ(running, CURLE_ABORTED_BY_CALLBACK);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".part"));

    EXPECT_EQ(RemoteUtils::download(url, kestrune::kHttpGet, "", file.string(), 5),
              CURLE_ABORTED_BY_CALLBACK);
    std::string response;
    EXPECT_EQ(RemoteUtils::request(url, kestrune::kHttpGet, "", 0, response, 5), CURLE_ABORTED_BY_CALLBACK);
    EXPECT_EQ(m_Server.RequestsFor("/fw/slow.bin").size(), 1u);  // the later ones never went out

    const std::string log = LogText();
    const std::string cancelled = "RemoteUtils::download|download url : " + url + " cancelled\n";
    const std::size_t first = log.find(cancelled);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(cancelled, first + 1), std::string::npos) << log;
    EXPECT_NE(log.find("RemoteUtils::request|request cancelled\n"), std::string::npos) << log;
    EXPECT_NE(log.find("RemoteUtils::request|request url : " + url + " cancelled\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("err"), std::string::npos) << log;
}

}  // namespace
