// The firmware web services of the update code against a local HTTP server:
// the request routine (pieces, schemes, failures, logs), the firmware list by
// serial, the firmware information and the checked image download.
#include <gtest/gtest.h>
#include <cjson/cJSON.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Src/update/HttpRequest.h"
#include "Src/update/UpgradationManager.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/TestHome.h"

namespace {

namespace fs = std::filesystem;
using namespace pelloran32;
using testsupport::CannedHttpResponse;
using testsupport::LocalHttpServer;

// RFC 1321, appendix A.5: the last test-suite string and its digest.
const std::string kImage = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
// A published digest, not one worked out by the code under test, so an error in that code cannot
// hide in the expected value.
const std::string kImageMd5 = "57edf4a22be3c955ac49da2e2107b67a";
// Digits only, so the serial looks the same in JSON, in a query and in a file name, and expected
// strings can contain it as it is.
const std::string kSerial = "123456789012";
const std::string kListPath(kFirmwareListPath);

// The program folder stands for the host program's folder. It is fixed for
// the process once the library has looked at it, so it is one folder per
// process, emptied before every test.
const fs::path& ProgramDir() {
    // A local static is built on the first call and destroyed at process exit, which removes the
    // folder. Should the constructor throw, the next call tries again.
    static const struct Dir {
        fs::path path;
        Dir() {
            // mkdtemp writes the final name over the X characters, so it needs a writable string,
            // and path can be taken from it only after the call.
            std::string tmpl = (fs::temp_directory_path() / "pelloran-prog-XXXXXX").string();
            if (::mkdtemp(tmpl.data()) == nullptr)
                throw std::runtime_error("mkdtemp failed");
            path = tmpl;
        }
        ~Dir() {
            std::error_code ec;
            // The form with an error code is used because an exception leaving a destructor would
            // end the process.
            fs::remove_all(path, ec);
        }
    } dir;
    return dir.path;
}

// Uses local time, as the names of the log files do. The text takes 10 characters and a null,
// which fits the buffer of 16.
std::string Today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

// The text of today's file of an HTTP log.
std::string LogText(const std::string& name) {
    const std::string text = testsupport::ReadFileText(ProgramDir() / name / (Today() + ".log"));
    return text;
}

// True when `text` has the shape: '#' stands for one digit, anything else for itself.
bool HasShape(const std::string& text, const std::string& shape) {
    // Equal lengths are required, so the shape has to cover the whole text. With the shape
    // "##:##", "12:34" passes, while "1a:34" fails on the letter and "12:345" on the length.
    if (text.size() != shape.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == '#' ? !digit : text[i] != shape[i])
            return false;
    }
    return true;
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search moves on by one character after a hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Leaves contentLength alone; tests that need a cut reply set it afterwards to more than the body
// holds.
CannedHttpResponse Reply(int status, std::string body) {
    CannedHttpResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

class WebFirmwareTest : public testing::Test {
protected:
    void SetUp() override {
        for (const auto& entry : fs::directory_iterator(ProgramDir()))
            fs::remove_all(entry.path());
        ::setenv("PELLORAN_PROGRAM_DIR", ProgramDir().c_str(), 1);
        // Loopback requests must never be handed to a proxy of the environment.
        ::setenv("no_proxy", "*", 1);
        // The servers are already running as members, so their ports are known here. The primary
        // address ends in a slash and the fallback does not, so both ways of joining the list path
        // are exercised.
        m_Home.WriteSettings("[Settings]\nFirmwareListUrl=" + m_Primary.Url() +
                             "/\nFirmwareListFallbackUrl=" + m_Fallback.Url() +
                             "\nFirmwareInfoUrl=" + m_Primary.Url("/info") + "\n");
    }

    // The primary list host lists one firmware of type 3, "Main"; the image
    // is served at /img/main.bin with the given information reply.
    void ServeOneFirmware(CannedHttpResponse info, CannedHttpResponse image) {
        // The type is a JSON string here; other tests send it as a number, which must read the
        // same.
        m_Primary.Serve(kListPath,
                        Reply(200, R"({"code":0,"result":[{"softType":"3","firmwareDisplayName":"Main"}]})"));
        m_Primary.Serve("/info", std::move(info));
        m_Primary.Serve("/img/main.bin", std::move(image));
    }
    // An information reply naming the image on the local server (JSON-escaped
    // slashes, as some services write them).
    std::string Info(const std::string& more) const {
        // The text in `more` goes inside the data object right after the last member, so it must
        // be empty or begin with a comma. downloadUrl names a different port on purpose: a client
        // that took it instead of downloadUrlUS would not reach this server.
        return R"({"code":0,"data":{"version":"2.1","downloadUrl":"http:\/\/127.0.0.1:1\/other.bin",)"
               R"("downloadUrlUS":"http:\/\/127.0.0.1:)" +
               std::to_string(m_Primary.Port()) + R"(\/img\/main.bin")" + more + "}}";
    }
    // Gives an empty list when nothing was saved, which is how the failure cases show that no
    // image reached the disk.
    std::vector<fs::path> SavedImages() const { return testsupport::FilesUnder(ProgramDir() / "download"); }

    testsupport::TestHome m_Home;
    LocalHttpServer m_Primary;  // firmware list, firmware information and images
    // A server of its own, so that a test can tell from the recorded requests which host was
    // asked.
    LocalHttpServer m_Fallback;
};

// ---- the request routine ----

TEST_F(WebFirmwareTest, BodyReachesSinkInPiecesOf1024WithContentLength) {
    // Cut to a byte, i * 7 runs through all 256 values, zero among them (at i = 0, 256, 512 and so
    // on). Code that handled the body as null-terminated text would lose most of it.
    std::string body(2500, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 7);
    m_Primary.Serve("/blob", Reply(200, body));

    std::vector<uint8_t> bytes;
    std::vector<std::pair<std::size_t, std::size_t>> progress;
    DownloadSink sink(bytes, [&](std::size_t received, std::size_t expected) {
        progress.emplace_back(received, expected);
    });
    EXPECT_TRUE(HttpDownload("GET", m_Primary.Url("/blob"), "", "", sink));
    // The first number is the running total, not the size of the piece: 1024 + 1024 + 452 = 2500.
    // The second is the length announced by the server and stays the same.
    const std::vector<std::pair<std::size_t, std::size_t>> pieces = {
        {1024, 2500}, {2048, 2500}, {2500, 2500}};
    EXPECT_EQ(progress, pieces);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), body);

    // The same body through the text form: the string has to keep its zero bytes and reach the
    // full 2500.
    std::string text;
    EXPECT_TRUE(HttpRequest("GET", m_Primary.Url("/blob"), "", "", text));
    EXPECT_EQ(text, body);
}

TEST_F(WebFirmwareTest, OtherSchemesThrowWithoutAnyTraffic) {
    const std::string port = std::to_string(m_Primary.Port());
    // Besides foreign schemes the list has an address without any scheme and an empty one. Both
    // count as "not http/https" rather than being completed to http.
    for (const std::string& url :
         std::vector<std::string>{"ftp://127.0.0.1:" + port + "/x", "file:///etc/hostname",
                                  "gopher://127.0.0.1:" + port + "/x", "127.0.0.1:" + port + "/x", ""}) {
        SCOPED_TRACE(url);
        std::string text;
        // Written out instead of using EXPECT_THROW, because the message is checked as well as the
        // type.
        try {
            HttpRequest("GET", url, "", "", text);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "not http/https");
        }
        EXPECT_TRUE(text.empty());
    }
    // The addresses with a port point at the running server, so its empty record shows that the
    // scheme was refused before a request was made.
    EXPECT_TRUE(m_Primary.Requests().empty());
}

TEST_F(WebFirmwareTest, FailedRequestsGiveFalseNoBodyAndADebugLine) {
    std::string deadUrl;  // a port nobody listens on any more
    {
        // The server takes a free port and gives it up at the end of this block, which leaves an
        // address where a connection should fail.
        const LocalHttpServer gone;
        deadUrl = gone.Url("/gone");
    }
    // The body is a usable firmware list on purpose: the status alone must make the request fail,
    // and the body must not reach the caller.
    m_Primary.Serve("/missing", Reply(404, R"({"result":[{"softType":"1"}]})"));
    m_Primary.Serve("/broken", Reply(500, "server trouble"));
    CannedHttpResponse redirect = Reply(302, "moved");
    redirect.headers = {{"Location", "ftp://127.0.0.1:" + std::to_string(m_Primary.Port()) + "/x"}};
    m_Primary.Serve("/moved", redirect);
    const std::string tlsUrl = "https://127.0.0.1:" + std::to_string(m_Primary.Port()) + "/tls";

    // For an HTTP error the whole line is fixed. For the other failures only the address and the
    // colon are compared, and the reason after them is left open.
    const struct {
        std::string url;
        std::string debugLine;
    } cases[] = {
        {m_Primary.Url("/missing"), m_Primary.Url("/missing") + ":HTTP status 404\n"},
        {m_Primary.Url("/broken"), m_Primary.Url("/broken") + ":HTTP status 500\n"},
        {m_Primary.Url("/moved"), m_Primary.Url("/moved") + ":"},  // redirect to ftp refused
        {deadUrl, deadUrl + ":"},
        {tlsUrl, tlsUrl + ":"},  // no TLS peer there: nothing is read in clear
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::string text;
        // Captured separately for each case, so a line written for an earlier address cannot
        // satisfy the check for this one.
        testing::internal::CaptureStderr();
        const bool ok = HttpRequest("GET", c.url, "", "", text);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok);
        EXPECT_EQ(text, "");
        EXPECT_NE(err.find(c.debugLine), std::string::npos) << err;
    }
    // The redirect was answered but not followed, and the https request did not fall back to plain
    // http on the same port.
    EXPECT_TRUE(m_Primary.RequestsFor("/x").empty());
    EXPECT_TRUE(m_Primary.RequestsFor("/tls").empty());
}

// A redirect from plain http may stay on http or go up to https; the local
// server answers http only, so the step up shows as the TLS hello it gets.
// (That https never leads down to http is fixed by the redirect schemes
// chosen for each start, tested with common::RedirectSchemes.)
TEST_F(WebFirmwareTest, RedirectsFromHttpStayOnHttpOrGoUpToHttps) {
    m_Primary.ServeRedirect("/old", 302, m_Primary.Url("/new"));
    m_Primary.Serve("/new", Reply(200, "here"));
    m_Primary.ServeRedirect("/up", 301, m_Primary.SecureUrl("/secure"));

    std::string text;
    ASSERT_TRUE(HttpRequest("GET", m_Primary.Url("/old"), "", "", text));
    EXPECT_EQ(text, "here");
    text.clear();
    // The failure is expected, so its debug line is taken out of the test output and dropped.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(HttpRequest("GET", m_Primary.Url("/up"), "", "", text));
    testing::internal::GetCapturedStderr();
    // One hello shows that the redirect was followed up to https and the handshake begun. The
    // request itself never arrived, because this server cannot complete it.
    EXPECT_EQ(m_Primary.TlsHellos(), 1u);
    EXPECT_TRUE(m_Primary.RequestsFor("/secure").empty());
}

TEST_F(WebFirmwareTest, LoggedRequestsWriteStampedEntriesWithCrLf) {
    // \xFF is not valid UTF-8 on its own. The space after it is needed in the source too, as the
    // escape would otherwise take in the "e" of "end", which is a hex digit.
    m_Primary.Serve("/echo", Reply(200, "line1\nline2 \xFF end"));
    std::string response;
    EXPECT_TRUE(
        HttpRequestLogged("POST", m_Primary.Url("/echo"), "Content-type:application/json", "abc", response));
    EXPECT_EQ(response, "line1\nline2 \xFF end");  // the logged form keeps the bytes as received
    ASSERT_EQ(m_Primary.Requests().size(), 1u);
    EXPECT_EQ(m_Primary.Requests()[0].method, "POST");
    EXPECT_EQ(m_Primary.Requests()[0].body, "abc");
    // The header was given without a space after the colon and in another letter case, and still
    // arrives as a normal header.
    EXPECT_EQ(m_Primary.Requests()[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(m_Primary.Requests()[0].Header("User-Agent"), "Ambrel");

    const std::string url = m_Primary.Url("/echo");
    const std::string first = LogText("LOG_HTTP");
    // The stamp is 1 + 10 + 1 + 8 + 1 = 21 characters long. The ASSERT guards the substr calls
    // below, which throw if they start beyond the end of the text.
    ASSERT_GT(first.size(), 21u) << first;
    EXPECT_TRUE(HasShape(first.substr(0, 21), "[####-##-## ##:##:##]")) << first;
    // Only the log turns the line feed into CR LF; the response checked above kept its single line
    // feed.
    EXPECT_EQ(first.substr(21), " url:[" + url + "]\r\nreq:[abc]\r\nrsp:[line1\r\nline2 \xFF end]\r\n");

    // The wide form logs twice: the raw reply, then the reply as clean text.
    std::string wide;
    EXPECT_TRUE(HttpRequestWide("POST", url, "", "abc", wide));
    // EF BF BD is the UTF-8 form of U+FFFD, the replacement character, which stands in for the
    // invalid byte.
    EXPECT_EQ(wide, "line1\nline2 \xEF\xBF\xBD end");
    const std::string log = LogText("LOG_HTTP");
    // One entry from the first request and two from the wide one. The cleaned text occurs in just
    // one of them, since the raw entry still has the original byte.
    EXPECT_EQ(Count(log, "] url:["), 3u);
    EXPECT_EQ(Count(log, "rsp:[line1\r\nline2 \xEF\xBF\xBD end]\r\n"), 1u);
}

// ---- the firmware list ----

TEST_F(WebFirmwareTest, ListIsReadFromTheSerialsJsonReplyInOrder) {
    // The four entries cover a type given as text, a type given as a number, a missing type and a
    // missing name. A missing member becomes an empty string and the entry is kept, so it still
    // counts.
    m_Primary.Serve(kListPath,
                    Reply(200, R"({"code":0,"result":[{"softType":"1","firmwareDisplayName":"Main"},)"
                               R"({"softType":2,"firmwareDisplayName":"Boot"},)"
                               R"({"firmwareDisplayName":"NoType"},{"softType":"3"}]})"));
    const auto list = Upgradation_Manager::QueryFirmwareList(kSerial, FirmwareListHost::Primary);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& f : list)
        got.emplace_back(f.upgrade_type, f.display_name);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"1", "Main"}, {"2", "Boot"}, {"", "NoType"}, {"3", ""}};
    EXPECT_EQ(got, want);

    const auto requests = m_Primary.RequestsFor(kListPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    // Compared as exact text, so the body may have neither spaces nor further members.
    EXPECT_EQ(requests[0].body, R"({"sn":"123456789012"})");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");

    // A non-empty primary list is the list: the fallback host is not asked.
    const Upgradation_Manager manager(kSerial, 0, {});
    // The constructor fetches the list itself, which is why count() is right without a call to
    // next().
    EXPECT_EQ(manager.count(), 4u);
    EXPECT_TRUE(m_Fallback.Requests().empty());
}

TEST_F(WebFirmwareTest, UnusablePrimaryListFallsBackToTheSecondHost) {
    m_Fallback.Serve(kListPath, Reply(200, R"({"result":[{"softType":"1","firmwareDisplayName":"Main"}]})"));
    // The body is complete, valid JSON and only the announced length is 10 bytes too long, so the
    // cut can be noticed from the length alone.
    CannedHttpResponse cut = Reply(200, R"({"result":[{"softType":"1","firmwareDisplayName":"Main"}]})");
    cut.contentLength = cut.body.size() + 10;
    const struct {
        const char* name;
        CannedHttpResponse primary;
    } cases[] = {
        {"empty result", Reply(200, R"({"code":0,"result":[]})")},
        {"malformed JSON", Reply(200, R"({"code":0,"result":[{"softType":"1")")},
        {"not JSON", Reply(200, "<html>maintenance</html>")},
        {"result not an array", Reply(200, R"({"code":0,"result":{"softType":"1"}})")},
        {"HTTP error with a list body", Reply(500, R"({"result":[{"softType":"1"}]})")},
        {"cut reply", cut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_Primary.Serve(kListPath, c.primary);
        // The servers keep their requests from case to case, so each case compares with the
        // numbers taken just before it.
        const std::size_t primaryBefore = m_Primary.RequestsFor(kListPath).size();
        const std::size_t fallbackBefore = m_Fallback.RequestsFor(kListPath).size();
        const Upgradation_Manager manager(kSerial, 0, {});
        EXPECT_EQ(manager.count(), 1u);
        // Some of the refused primary replies also contain one entry, so a count of 1 does not
        // show where the list came from. The request counters do.
        EXPECT_EQ(m_Primary.RequestsFor(kListPath).size(), primaryBefore + 1);
        EXPECT_EQ(m_Fallback.RequestsFor(kListPath).size(), fallbackBefore + 1);
    }
    // Both hosts without a list: nothing to flash, which is no error.
    m_Fallback.Serve(kListPath, Reply(404, "no"));
    Upgradation_Manager manager(kSerial, 0, {});
    Firmware none;
    // Neither host gave a list, and the constructor still does not throw. The caller sees an empty
    // queue, and next() returns false at once.
    EXPECT_EQ(manager.count(), 0u);
    EXPECT_FALSE(manager.next(none));
}

TEST_F(WebFirmwareTest, SerialIsEscapedInTheJsonBodyAndTheQuery) {
    // Holds characters that are special in JSON (quote, backslash) and in a query (space,
    // ampersand, equals sign).
    const std::string serial = "12\"34\\ 56&x=1";
    Upgradation_Manager::QueryFirmwareList(serial, FirmwareListHost::Primary);
    const auto lists = m_Primary.RequestsFor(kListPath);
    ASSERT_EQ(lists.size(), 1u);
    // Parsed back instead of compared as text, so each valid way of escaping is accepted. The
    // single member checked below shows that the serial could not add one of its own.
    cJSON* body = cJSON_Parse(lists[0].body.c_str());
    ASSERT_NE(body, nullptr) << lists[0].body;
    const cJSON* sn = cJSON_GetObjectItemCaseSensitive(body, "sn");
    ASSERT_TRUE(cJSON_IsString(sn));
    EXPECT_EQ(std::string(sn->valuestring), serial);
    EXPECT_EQ(cJSON_GetArraySize(body), 1);
    cJSON_Delete(body);

    Firmware record;
    // Nothing is served at this path, so the call must throw, but by then the request has been
    // recorded and can be examined.
    EXPECT_THROW(Upgradation_Manager::QueryFirmwareInfo(serial, record, true), std::runtime_error);
    const auto infos = m_Primary.RequestsFor("/info");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].method, "GET");
    // The quote became %22, the backslash %5C, the space %20, the ampersand %26 and the equals
    // sign %3D, so the server sees one parameter only.
    EXPECT_EQ(infos[0].query, "sn=12%2234%5C%2056%26x%3D1");
}

TEST_F(WebFirmwareTest, BenchSerialGetsTheLocalFirmwareWithoutAsking) {
    // This serial is recognised before a request is built, and the answer is one fixed entry of
    // type 1.
    const auto list = Upgradation_Manager::QueryFirmwareList("LOCALFW00001", FirmwareListHost::Primary);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front().upgrade_type, "1");
    EXPECT_EQ(list.front().display_name, "本地固件（临时）");
    EXPECT_TRUE(m_Primary.Requests().empty());
}

// ---- information and download ----

TEST_F(WebFirmwareTest, NextFetchesChecksAndSavesTheImage) {
    ServeOneFirmware(Reply(200, Info(R"(,"md5":")" + kImageMd5 + R"(")")), Reply(200, kImage));
    std::vector<std::pair<std::size_t, std::size_t>> progress;
    Upgradation_Manager manager(kSerial, 1, [&](std::size_t received, std::size_t expected) {
        progress.emplace_back(received, expected);
    });
    ASSERT_EQ(manager.count(), 1u);

    Firmware firmware;
    ASSERT_TRUE(manager.next(firmware));
    EXPECT_EQ(firmware.upgrade_type, "3");
    EXPECT_EQ(firmware.display_name, "Main");
    EXPECT_EQ(firmware.version, "2.1");
    // The slashes arrive escaped in the JSON and must be plain again here, and the address must be
    // the one from downloadUrlUS.
    EXPECT_EQ(firmware.download_url, m_Primary.Url("/img/main.bin"));
    EXPECT_EQ(std::string(firmware.image.begin(), firmware.image.end()), kImage);
    ASSERT_FALSE(progress.empty());
    // The last report has both numbers equal to the full 80 bytes, which is how a caller can see
    // that the download is complete.
    EXPECT_EQ(progress.back(), std::make_pair(kImage.size(), kImage.size()));

    const auto infos = m_Primary.RequestsFor("/info");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].method, "GET");
    EXPECT_EQ(infos[0].query, "sn=123456789012");
    EXPECT_EQ(m_Primary.RequestsFor("/img/main.bin").size(), 1u);

    // download/<%Y-%m-%d-%H-%M-%S>_<serial>_<type>_<name>.bin in the program folder
    const fs::path saved = firmware.saved_file_name;
    EXPECT_EQ(saved.parent_path(), ProgramDir() / "download");
    EXPECT_TRUE(HasShape(saved.filename().string(), "####-##-##-##-##-##_123456789012_3_Main.bin")) << saved;
    EXPECT_EQ(testsupport::ReadFileText(saved), kImage);

    // This log has a line with the bare address for the information request and for the image,
    // while LOG_DOWNLOAD_BIN also holds the information reply.
    const std::string pre = LogText("LOG_PREHTTP");
    EXPECT_NE(pre.find("] " + m_Primary.Url("/info?sn=123456789012") + "\r\n"), std::string::npos) << pre;
    EXPECT_NE(pre.find("] " + m_Primary.Url("/img/main.bin") + "\r\n"), std::string::npos) << pre;
    const std::string bin = LogText("LOG_DOWNLOAD_BIN");
    EXPECT_NE(bin.find("] url:[" + m_Primary.Url("/info?sn=123456789012") + "]\r\nresp:[{\"code\":0"),
              std::string::npos)
        << bin;
    EXPECT_EQ(Count(LogText("LOG_HTTP"), "] url:["), 3u);  // list twice, information once

    // A firmware leaves the queue once it has been fetched and saved; with the queue empty, next()
    // returns false.
    EXPECT_EQ(manager.count(), 0u);
    EXPECT_FALSE(manager.next(firmware));
}

TEST_F(WebFirmwareTest, UnusableImagesAndInformationEndTheFirmware) {
    // Sends 40 bytes but announces 80, as a connection lost halfway would.
    CannedHttpResponse shortImage = Reply(200, kImage.substr(0, 40));
    shortImage.contentLength = kImage.size();
    // Here the members stand at the top level, without a data object around them. The error is
    // about the scheme, not a missing link, so this form is read as well.
    const std::string ftp = R"({"version":"2.1","downloadUrlUS":"ftp://127.0.0.1:)" +
                            std::to_string(m_Primary.Port()) + R"(/img/main.bin"})";
    CannedHttpResponse cutInfo = Reply(200, Info(""));
    cutInfo.contentLength = cutInfo.body.size() + 10;
    const auto ok = [](std::string body) { return Reply(200, std::move(body)); };
    // Each row has a single defect. The plain downloadUrl does not replace a missing US address, a
    // version given as the number 3 counts as absent, and a reply that merely contains the member
    // names as words is not taken for information.
    const struct {
        const char* name;
        CannedHttpResponse info;
        CannedHttpResponse image;
        // Compared exactly, so a case that failed for some other reason would not pass.
        const char* error;
    } cases[] = {
        {"short image", ok(Info(R"(,"md5":")" + kImageMd5 + R"(")")), shortImage, "download incomplete"},
        {"wrong digest", ok(Info(R"(,"md5":"0123456789abcdef0123456789abcdef")")), Reply(200, kImage),
         "firmware digest mismatch"},
        {"digest not hex", ok(Info(R"(,"md5":"not-a-digest")")), Reply(200, kImage),
         "firmware digest mismatch"},
        {"image missing", ok(Info("")), Reply(404, "not here"), "download failed"},
        {"empty image", ok(Info("")), Reply(200, ""), "empty firmware image"},
        {"ftp image address", ok(ftp), Reply(200, kImage), "not http/https"},
        {"no US address", ok(R"({"version":"2.1","downloadUrl":"http://127.0.0.1/x.bin"})"),
         Reply(200, kImage), "download link absence"},
        {"no version", ok(R"({"data":{"downloadUrlUS":"http://127.0.0.1/x.bin","version":3}})"),
         Reply(200, kImage), "version absence"},
        {"information not JSON", ok("downloadUrlUS version"), Reply(200, kImage), "download link absence"},
        {"information cut", cutInfo, Reply(200, kImage), "download link absence"},
        {"information HTTP error", Reply(503, Info("")), Reply(200, kImage), "download link absence"},
        {"empty address", ok(R"({"version":"2.1","downloadUrlUS":""})"), Reply(200, kImage),
         "need to prepare_download_firmware() in advance"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Serving a path again replaces its earlier reply, so each case starts with its own pair.
        ServeOneFirmware(c.info, c.image);
        Upgradation_Manager manager(kSerial, 1, {});
        Firmware firmware;
        try {
            manager.next(firmware);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        EXPECT_TRUE(firmware.image.empty());
        // A failed firmware stays in the queue, so a caller can try next() again. The image is
        // left empty and nothing is saved, so a bad image is not passed on in part.
        EXPECT_EQ(manager.count(), 1u);
        EXPECT_TRUE(SavedImages().empty());
    }
}

TEST_F(WebFirmwareTest, SkippedTypeTwoIsDroppedWithoutAnyRequest) {
    m_Primary.Serve(kListPath, Reply(200, R"({"result":[{"softType":2,"firmwareDisplayName":"Boot"}]})"));
    // With 1 as the second argument an entry of type 2 is skipped.
    Upgradation_Manager manager(kSerial, 1, {});
    ASSERT_EQ(manager.count(), 1u);
    Firmware untouched;
    untouched.display_name = "before";
    // next() returns true for a skipped entry as well and leaves the record as it was. The caller
    // therefore cannot take true alone as a sign that there is an image to flash.
    EXPECT_TRUE(manager.next(untouched));
    EXPECT_EQ(untouched.display_name, "before");
    EXPECT_EQ(manager.count(), 0u);
    EXPECT_TRUE(m_Primary.RequestsFor("/info").empty());
}

TEST_F(WebFirmwareTest, DisplayNameCannotLeaveTheDownloadFolder) {
    m_Primary.Serve(kListPath,
                    Reply(200, R"({"result":[{"softType":"1","firmwareDisplayName":"..\/..\/escape"}]})"));
    // This information has no md5 and the image is still accepted, so the digest is checked only
    // when the reply gives one.
    m_Primary.Serve("/info", Reply(200, Info("")));
    m_Primary.Serve("/img/main.bin", Reply(200, kImage));
    Upgradation_Manager manager(kSerial, 0, {});
    Firmware firmware;
    ASSERT_TRUE(manager.next(firmware));
    // Unescaped, the name is "../../escape" and would climb two folders if it were used as a path.
    // The file must still lie directly in the download folder.
    EXPECT_EQ(fs::path(firmware.saved_file_name).parent_path(), ProgramDir() / "download");
    EXPECT_EQ(SavedImages().size(), 1u);
    EXPECT_EQ(testsupport::ReadFileText(firmware.saved_file_name), kImage);
}

}  // namespace
