// The device information reader against the simulated box: identity and
// versions, the serial fall-back, the split of the system version, which
// commands each family gets; and the web queries against a local server:
// locale order, flavours, reply forms and escaped requests.

#include <cstdlib>

#include "Kestrune/task/DeviceInfo.h"
#include "tests/Pelloran/TaskFixture.h"

namespace tasktest {
namespace {

using Cmds = std::vector<std::pair<uint8_t, uint8_t>>;
using kestrune::CDeviceInfo;
using kestrune::DeviceInfoRecord;

// Reads device information from a simulated box over a live connection, then asks a local web
// server for the latest versions. Tests adjust the box settings while the connection stays open
// and compare the exact command pairs the box received. The web half checks which address prefix
// is asked, what the request bodies contain and which record fields a reply fills. Both the box
// and the server keep a growing list of requests, so later steps have to skip what earlier ones
// left there.
boxsim::ManagerBoxModel::Settings DigitBox() {
    boxsim::ManagerBoxModel::Settings s;
    s.serialInfo = "123456789012";  // family 0
    s.identitySerial = "123456789012";
    s.versions = {"PRODUCT", "DL2.1", "BL1.0", "HW1.0", "J3.4"};
    s.systemFirst = "1.2.3-20240101";
    s.systemSecond = "SYS_1.2.3-20240101";
    return s;
}

class DeviceInfoTest : public TaskFixture {
protected:
    // Connects and reads; the commands the box saw.
    bool Read(DeviceInfoRecord& record) {
        // StartBox must have run before this. The check is an EXPECT because ASSERT macros return
        // without a value and cannot be used in a function returning bool.
        EXPECT_EQ(m_Reader.createConnect(3000), 0);
        return m_Reader.readDevVer(record);
    }
    CDeviceInfo m_Reader;
};

TEST_F(DeviceInfoTest, ReadsIdentityVersionsAndSystemVersion) {
    StartBox(DigitBox());
    DeviceInfoRecord record;
    record.reset();
    ASSERT_TRUE(Read(record));
    EXPECT_EQ(record.serial, "123456789012");
    EXPECT_EQ(record.download.currentVersion, "DL2.1");  // entry 2 without its leading byte
    EXPECT_EQ(record.j2534.currentVersion, "J3.4");      // entry 5
    EXPECT_EQ(record.systemParts.name, "1.2.3");
    EXPECT_EQ(record.systemParts.currentVersion, "20240101");
    EXPECT_EQ(record.system.currentVersion, "20240101");
    EXPECT_EQ(record.system.name, "SYS");
    EXPECT_EQ(record.sessionId, m_Reader.sessionId);
    // The order is mode, serial information, versions, then the system version.
    EXPECT_EQ(m_Model->Commands(), (Cmds{{0x21, 0x14}, {0x21, 0x33}, {0x21, 0x05}, {0x2C, 0x0A}}));
    // The system version is asked last, so back() picks out that request and its target.
    EXPECT_EQ(m_Model->Requests().back().target, 0xF1);  // the system side
}

TEST_F(DeviceInfoTest, ShortSerialInformationFallsBackToTheIdentity) {
    auto settings = DigitBox();
    // One character short of twelve, so the text is not accepted as a serial and the identity is
    // asked instead.
    settings.serialInfo = "12345678901";  // 11 characters
    StartBox(settings);
    DeviceInfoRecord record;
    ASSERT_TRUE(Read(record));
    EXPECT_EQ(record.serial, "123456789012");
    // Index 2 is the third command: the fall-back follows directly after mode (21 14) and serial
    // information (21 33).
    EXPECT_EQ(m_Model->Commands()[2], (std::pair<uint8_t, uint8_t>{0x21, 0x03}));

    // Neither answer: no serial, the read fails with its status line.
    settings.answerSerialInfo = false;
    settings.answerIdentity = false;
    // The running model takes the new settings, so the second read goes over the connection that
    // is already open.
    m_Model->Set(settings);
    DeviceInfoRecord none;
    EXPECT_FALSE(m_Reader.readDevVer(none));
    EXPECT_EQ(m_Window->Texts().back(), L"ERR_READ_DEV_VER: 0x61,0x03");
}

TEST_F(DeviceInfoTest, SystemVersionSplit) {
    // In the first row the part of the first text before its '-' is "1.2.3". It occurs in
    // "SYS_1.2.3-20240101" at position 4, so the name is what precedes it without the underscore,
    // "SYS", and the version is what follows the '-', "20240101".
    struct Case {
        std::string first, second, name, version;
    } cases[] = {
        {"1.2.3-20240101", "SYS_1.2.3-20240101", "SYS", "20240101"},
        {"1.2.3-20240101", "1.2.3", "1.2.3", ""},       // match at position 0: the whole text
        {"1.2.3-20240101", "OTHER-77", "OTHER", "77"},  // no match: the text up to its '-'
    };
    StartBox(DigitBox());
    ASSERT_EQ(m_Reader.createConnect(3000), 0);
    for (const Case& c : cases) {
        auto settings = DigitBox();
        settings.systemFirst = c.first;
        settings.systemSecond = c.second;
        m_Model->Set(settings);
        // A fresh record for each case keeps an expected empty version from being hidden by the
        // previous result.
        DeviceInfoRecord record;
        ASSERT_TRUE(m_Reader.readSystemVersion(record)) << c.second;
        EXPECT_EQ(record.system.name, c.name) << c.second;
        EXPECT_EQ(record.system.currentVersion, c.version) << c.second;
    }
}

TEST_F(DeviceInfoTest, FamiliesGetTheirCommands) {
    // The families differ in what follows the three common commands. A partner box has its mode
    // read again with 21 14, and 21 11 follows only if that mode is not yet J2534: the family 8
    // row is already in mode 2, so it ends after the second 21 14.
    struct Case {
        const char* serial;
        uint8_t mode;
        // When false, the box still receives 2C 0A but gives no answer, and the whole read is
        // nevertheless expected to succeed.
        bool systemAnswers;
        Cmds after;  // after 21 14, 21 33, 21 05
    } cases[] = {
        {"FWD02AAAAAAA", 1, true, {{0x21, 0x14}, {0x21, 0x11}}},  // family 4: partner switch only
        {"QMK01PAAAAAA",
         1,
         true,
         {{0x2C, 0x0A}, {0x21, 0x14}, {0x21, 0x11}}},              // family 5: system, then switch
        {"TZS02AAAAAAA", 2, false, {{0x2C, 0x0A}, {0x21, 0x14}}},  // family 8 in J2534 mode; no system
        {"QMK01AAAAAAA", 1, true, {{0x2C, 0x0A}}},                 // family 0
    };
    StartBox(DigitBox());
    ASSERT_EQ(m_Reader.createConnect(3000), 0);
    for (const Case& c : cases) {
        auto settings = DigitBox();
        // These serials are twelve characters long, so the identity fall-back stays out of the
        // expected commands.
        settings.serialInfo = c.serial;
        settings.mode = c.mode;
        settings.answerSystemVersion = c.systemAnswers;
        m_Model->Set(settings);
        // The model's command list is not cleared between cases; this count marks where the
        // current case begins, and the erase below drops everything before it.
        const std::size_t before = m_Model->Commands().size();
        DeviceInfoRecord record;
        EXPECT_TRUE(m_Reader.readDevVer(record)) << c.serial;
        Cmds seen = m_Model->Commands();
        seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before));
        Cmds expected{{0x21, 0x14}, {0x21, 0x33}, {0x21, 0x05}};
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(seen, expected) << c.serial;
    }
}

// A box that answers 21 14 without data is in mode 1: the read goes on, and a
// partner box is switched into J2534 mode.
TEST_F(DeviceInfoTest, ModeReplyWithoutDataMeansModeOne) {
    auto settings = DigitBox();
    settings.modeByte = false;
    StartBox(settings);
    DeviceInfoRecord record;
    ASSERT_TRUE(Read(record));
    EXPECT_EQ(record.serial, "123456789012");
    EXPECT_EQ(record.download.currentVersion, "DL2.1");
    // The text has to match the log line letter for letter, including its spelling, or this check
    // would pass without testing anything.
    EXPECT_FALSE(m_Log->Has("reade mode failed"));
    // Starting from -1 shows that the 1 below was stored by readMode and was not there before.
    int mode = -1;
    ASSERT_TRUE(m_Reader.readMode(mode));
    EXPECT_EQ(mode, 1);

    settings.serialInfo = "TZS02AAAAAAA";  // family 8
    settings.answerSystemVersion = false;
    m_Model->Set(settings);
    const std::size_t before = m_Model->Commands().size();
    DeviceInfoRecord partner;
    EXPECT_TRUE(m_Reader.readDevVer(partner));
    Cmds seen = m_Model->Commands();
    seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before));
    // The second 21 14 is the repeated mode read. Its empty reply counts as mode 1, so the switch
    // command 21 11 follows, unlike the family 8 case in mode 2, which ends at 21 14.
    EXPECT_EQ(seen,
              (Cmds{{0x21, 0x14}, {0x21, 0x33}, {0x21, 0x05}, {0x2C, 0x0A}, {0x21, 0x14}, {0x21, 0x11}}));
}

// ---- web queries ----------------------------------------------------------------------------------

constexpr const char* kListPath = "/api/api/publicSoftInfo/getPublicSoftListBySn";
// Both paths lack the leading "/cn" or "/intl"; the tests put it in front to choose which service
// has an answer.
constexpr const char* kVersionPath = "/Quillmark/Device/publicSoftService";

// The outer <r> element matters: a tag at the very start of a reply counts as not found, so the
// bare tags would make the query fail.
std::string SoapReply(const std::string& url, const std::string& version) {
    return "<r><downloadUrl>" + url + "</downloadUrl><versionNo>" + version + "</versionNo></r>";
}

TEST_F(DeviceInfoTest, QueriesGoToTheLocaleFlavourFirst) {
    // softType is the text "1" here. The download query for digit serials matches on that text,
    // and a number in its place would match nothing.
    m_Web.Serve(
        std::string("/cn") + kListPath,
        Answer(
            200,
            R"({"result":[{"softType":"1","version":"9.9","softPackageName":"DL","downloadLink":"http://x/dl.zip"}]})"));
    m_Web.Serve(std::string("/cn") + kVersionPath, Answer(200, SoapReply("http://x/j.zip", "7.7")));
    DeviceInfoRecord record;
    record.serial = "123456789012";
    // A system name is needed for the third query; with an empty one the system version is not
    // asked for at all.
    record.system.name = "SYS";

    ::setenv("LANG", "zh_CN.UTF-8", 1);
    CDeviceInfo reader;
    EXPECT_TRUE(reader.requestDevOnlineVer(record));
    const auto first = m_Web.Requests();
    ASSERT_EQ(first.size(), 3u);  // Download list, J2534 version, system version: all answered in China
    for (const auto& r : first)
        EXPECT_TRUE(r.path.starts_with("/cn/")) << r.path;
    EXPECT_EQ(record.download.latestVersion, "9.9");
    EXPECT_EQ(record.download.downloadUrl, "http://x/dl.zip");
    EXPECT_EQ(record.download.softType, "");  // not written for digit serials
    EXPECT_EQ(record.j2534.latestVersion, "7.7");
    EXPECT_EQ(record.j2534.name, "ULMERA_Quillmark");

    // English: the international service first; it has nothing, so China follows.
    ::setenv("LANG", "en_US.UTF-8", 1);
    // This record has no system name, so two queries are left, and each tries /intl before /cn.
    // The same reader now follows the new LANG, so the language is not fixed when the reader is
    // constructed.
    DeviceInfoRecord again;
    again.serial = "123456789012";
    EXPECT_TRUE(reader.requestDevOnlineVer(again));
    // Each path is cut at its second slash, so "/intl/api/..." is reduced to "/intl".
    std::vector<std::string> order;
    for (const auto& r : m_Web.Requests())
        order.push_back(r.path.substr(0, r.path.find('/', 1)));
    // The server still lists the three requests of the Chinese half; they are removed to leave the
    // four of this half.
    order.erase(order.begin(), order.begin() + 3);
    EXPECT_EQ(order, (std::vector<std::string>{"/intl", "/cn", "/intl", "/cn"}));
}

TEST_F(DeviceInfoTest, FirmwareListRepliesAndRequestBodies) {
    // softType is a number in this reply. The firmware query accepts it and stores it as the text
    // "3", while the download query further down finds no match in the same reply.
    const std::string reply =
        R"({"result":[{"softType":3,"version":"2.1","softPackageName":"P","downloadLink":"L"}]})";
    m_Web.Serve(std::string("/intl") + kListPath, Answer(200, reply));
    CDeviceInfo reader;

    DeviceInfoRecord alpha;
    alpha.serial = "QMK01A\"<&B12";  // a quote must not break the JSON body
    EXPECT_TRUE(reader.requestAlphaSnFWLastVer(0, alpha));
    EXPECT_EQ(alpha.j2534.softType, "3");
    EXPECT_EQ(alpha.j2534.name, "P");
    EXPECT_EQ(alpha.j2534.latestVersion, "2.1");
    EXPECT_EQ(alpha.j2534.downloadUrl, "L");
    const auto sent = m_Web.Requests().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.Header("Content-Type"), "application/json");
    // Only the quote gains a backslash; < and & need no escaping in JSON and go out unchanged.
    EXPECT_EQ(sent.body, R"({"sn":"QMK01A\"<&B12"})");

    DeviceInfoRecord digit;
    digit.serial = "123456789012";
    // The result is true even though no entry matched, because the list itself was not empty; the
    // record's version simply stays empty.
    EXPECT_TRUE(reader.requestNumSnDownloadLastVer(0, digit));  // a number type matches nothing
    EXPECT_TRUE(digit.download.latestVersion.empty());
    EXPECT_EQ(m_Web.Requests().back().body, R"({"sn":"123456789012"})");

    // Serving the same path again replaces the earlier answer. An empty list and a body that is
    // not JSON both make the query return false.
    m_Web.Serve(std::string("/intl") + kListPath, Answer(200, R"({"result":[]})"));
    EXPECT_FALSE(reader.requestNumSnDownloadLastVer(0, digit));
    m_Web.Serve(std::string("/intl") + kListPath, Answer(200, "not json"));
    EXPECT_FALSE(reader.requestAlphaSnFWLastVer(0, digit));
}

TEST_F(DeviceInfoTest, VersionServiceRepliesAndRequestBodies) {
    CDeviceInfo reader;
    DeviceInfoRecord record;
    record.serial = "123456789012";
    record.system.name = "SYS<1>";

    m_Web.Serve(std::string("/intl") + kVersionPath, Answer(200, SoapReply("U", "0")));
    EXPECT_TRUE(reader.requestSysLastVer(0, record));
    EXPECT_EQ(record.system.latestVersion, "SYS<1>");  // "0": nothing newer
    EXPECT_EQ(record.system.downloadUrl, "U");
    const auto sent = m_Web.Requests().back();
    EXPECT_EQ(sent.Header("Content-Type"), "text/xml;charset=utf-8");
    // The system name is placed in XML, so its angle brackets must arrive as &lt; and &gt;, or
    // they would read as a tag.
    EXPECT_NE(sent.body.find("<imei>123456789012</imei><softName>Quillmark_System</softName>"
                             "<systemName>SYS&lt;1&gt;</systemName><lanId>1002</lanId>"),
              std::string::npos)
        << sent.body;
    EXPECT_TRUE(
        sent.body.starts_with("<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                              "xmlns:Varnholt=\""));

    // A tag at the very start counts as not found; the record stays as it was.
    m_Web.Serve(std::string("/intl") + kVersionPath,
                Answer(200, "<downloadUrl>V</downloadUrl><versionNo>5</versionNo>"));
    EXPECT_FALSE(reader.requestNumSnJ2534LastVer(0, record));
    // The earlier query filled only the system entry, so an empty J2534 version shows that the
    // failed reply stored nothing.
    EXPECT_TRUE(record.j2534.latestVersion.empty());

    // Families without a name row and serials of another length are refused without a request.
    const std::size_t before = m_Web.Requests().size();
    // The first serial has the right length but belongs to family 5; the second has five
    // characters instead of twelve.
    for (const char* serial : {"QMK01PAAAAAA", "12345"}) {
        DeviceInfoRecord other;
        other.serial = serial;
        // With a system name present, an empty name cannot be the cause of the refusal.
        other.system.name = "S";
        EXPECT_FALSE(reader.requestSysLastVer(0, other)) << serial;
        EXPECT_FALSE(reader.requestNumSnJ2534LastVer(0, other)) << serial;
    }
    EXPECT_EQ(m_Web.Requests().size(), before);
    EXPECT_TRUE(m_Log->Has("not support device"));

    // A body past 1023 characters is refused whole.
    EXPECT_TRUE(CDeviceInfo::buildVersionQuery("123456789012", "N", std::string(2000, 'x')).empty());
}

TEST_F(DeviceInfoTest, BoxWithoutSystemVersionGetsNoSystemQuery) {
    m_Web.Serve(std::string("/intl") + kListPath,
                Answer(200, R"({"result":[{"softType":"1","version":"1","downloadLink":"d"}]})"));
    m_Web.Serve(std::string("/intl") + kVersionPath, Answer(200, SoapReply("u", "2")));
    CDeviceInfo reader;
    DeviceInfoRecord record;
    record.serial = "123456789012";
    EXPECT_TRUE(reader.requestDevOnlineVer(record));
    // The two are the download list and the J2534 version, each answered at the first address
    // tried.
    EXPECT_EQ(m_Web.Requests().size(), 2u);
}

}  // namespace
}  // namespace tasktest

namespace tasktest {
namespace {

TEST_F(DeviceInfoTest, WarmUpOnlyLogs) {
    m_Web.Serve("/cn/Quillmark/Device/publicSoftService", Answer(200, "ok"));
    CDeviceInfo::WarmUpConnection(true);
    // Waiting for this line before the next warm-up starts keeps the two requests in a known
    // order, so requests[0] below is the first one.
    EXPECT_TRUE(m_Log->WaitFor("WarmUp: TLS handshake completed.", 10s));
    CDeviceInfo::WarmUpConnection(false);  // the international address has nothing
    EXPECT_TRUE(m_Log->WaitFor("WarmUp: request failed (but TLS may have been cached anyway).", 10s));
    const auto requests = m_Web.Requests();
    // The failed warm-up counts too: its request reached the server, which had nothing at that
    // path.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
}

}  // namespace
}  // namespace tasktest
