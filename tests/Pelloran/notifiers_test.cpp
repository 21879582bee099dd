// The window messages through which tasks report, with and without a window.

#include <gtest/gtest.h>

#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Kestrune/task/Notifiers.h"

namespace {

using kestrune::IMessageWindow;
using kestrune::ScanResult;
using kestrune::TextNotifier;
using kestrune::WindowNotifier;

// Checks what the two notifier singletons hand to a window: message number, parameters, and
// whether the message was sent or posted. The recording window turns each call into one of these
// entries, copying whatever a pointer parameter refers to while it is still valid. The tests then
// compare the entries with a table in call order. Both notifiers hold their window separately and
// keep it between tests, so a test must set or clear it on each of them.
struct Message {
    uint32_t number;
    uintptr_t wParam;
    intptr_t lParam;
    bool posted;
    std::wstring text;        // 0x43B: the posted line
    std::string serial;       // 0x436: the record's serial as seen during the send
    std::size_t results = 0;  // 0x434: WindowNotifier::scanResults during the send
};

// A window that notes what reaches it and, like the real receiver, frees the
// posted texts.
class RecordingWindow : public IMessageWindow {
public:
    bool alive = true;
    // Makes postMessage fail, which leaves the text with the sender.
    bool refusePosts = false;
    std::vector<Message> messages;

    bool isAlive() const override { return alive; }
    // A send is synchronous, so the record behind wParam and the stored scan results are read
    // here, as a real receiver would see them during the call.
    intptr_t sendMessage(uint32_t number, uintptr_t wParam, intptr_t lParam) override {
        Message m{number, wParam, lParam, false, {}, {}, 0};
        if (number == kestrune::kMsgDeviceInfo) {
            m.serial = reinterpret_cast<const kestrune::DeviceInfoRecord*>(wParam)->serial;
        }
        if (number == kestrune::kMsgScanResult)
            m.results = WindowNotifier::instance().scanResults.size();
        messages.push_back(m);
        return 0;
    }
    // Returning true takes ownership of the posted text. A refusal returns before lParam is
    // touched, so the sender still has to free it.
    bool postMessage(uint32_t number, uintptr_t wParam, intptr_t lParam) override {
        if (refusePosts)
            return false;
        Message m{number, wParam, lParam, true, {}, {}, 0};
        if (number == kestrune::kMsgStatusText) {
            wchar_t* line = reinterpret_cast<wchar_t*>(lParam);
            // Copies the characters into the entry, since the buffer is freed on the next line.
            m.text = line;
            delete[] line;
        }
        messages.push_back(m);
        return true;
    }
};

TEST(NotifiersTest, WithoutAWindowNothingIsSentAndResultsStay) {
    WindowNotifier& window = WindowNotifier::instance();
    // Puts a known row in place directly; without a window, notifyScanResult must not replace it
    // with "new".
    window.scanResults = {ScanResult{"kept", 1, 0, "", 1}};
    TextNotifier::instance().postText(L"ERR_SCAN_J2534_DEVICE: ", L" FindNetworkPorts error", 0);
    window.notifyScanResult({ScanResult{"new", 2, 0, "", 1}}, 0);
    window.notifyFirmwareProgress(0, 5);
    ASSERT_EQ(window.scanResults.size(), 1u);
    EXPECT_EQ(window.scanResults[0].name, "kept");

    // A window that is gone counts as none.
    auto gone = std::make_shared<RecordingWindow>();
    gone->alive = false;
    // This window stays set in both singletons after the test; MessageTable installs its own
    // before it sends anything.
    window.setMainWindow(gone);
    TextNotifier::instance().setMainWindow(gone);
    TextNotifier::instance().postRawText(L"lost");
    window.notifyScanResult({}, 0);
    EXPECT_TRUE(gone->messages.empty());
    EXPECT_EQ(window.scanResults.size(), 1u);
}

TEST(NotifiersTest, MessageTable) {
    auto main = std::make_shared<RecordingWindow>();
    WindowNotifier& window = WindowNotifier::instance();
    TextNotifier& text = TextNotifier::instance();
    window.setMainWindow(main);
    text.setMainWindow(main);

    text.postText(L"ERR_SCAN_J2534_DEVICE: ", L" FindNetworkPorts error", 0);
    text.postRawText(L"ready");
    window.notifyScanResult({ScanResult{"987654321012", 0x0100007F, 0, "", 1}, ScanResult{"b", 2, 0, "", 1}},
                            -1);
    kestrune::DeviceInfoRecord record;
    record.serial = "987654321012";
    window.notifyDeviceInfo(record, 3);
    window.notifyFirmwareProgress(1, 7);
    window.notifySystemUpgradeStatus(5, 0, 40);
    window.notifySystemUpgradeStatus(6, 1, 100);

    // One line per call above, in the same order. The scan status -1 travels as an unsigned
    // wParam. The upgrade message packs its first two arguments into wParam, the first shifted up
    // by 8 bits: 5 and 0 give 0x0500, 6 and 1 give 0x0601, with the third argument in lParam.
    const struct {
        uint32_t number;
        uintptr_t wParam;
        intptr_t lParam;  // checked unless the parameter is a pointer
        bool posted;
    } expected[] = {
        {0x43B, 0, 0, true},         {0x43B, 2, 0, true},  {0x434, static_cast<uintptr_t>(-1), 0, false},
        {0x436, 0, 3, false},        {0x437, 1, 7, false}, {0x438, 0x0500, 40, false},
        {0x438, 0x0601, 100, false},
    };
    // Stops the test on a wrong count, because the loop and the checks after it index messages by
    // position.
    ASSERT_EQ(main->messages.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const Message& m = main->messages[i];
        EXPECT_EQ(m.number, expected[i].number);
        EXPECT_EQ(m.posted, expected[i].posted);
        if (m.number != 0x436) {
            EXPECT_EQ(m.wParam, expected[i].wParam);  // 0x436 carries the record's address
        }
        if (m.number != 0x43B) {
            EXPECT_EQ(m.lParam, expected[i].lParam);  // 0x43B carries the text's address
        }
    }
    EXPECT_EQ(main->messages[0].text, L"ERR_SCAN_J2534_DEVICE:  FindNetworkPorts error");
    EXPECT_EQ(main->messages[1].text, L"ready");
    EXPECT_EQ(main->messages[2].results, 2u);  // replaced before the send, even for a failed scan
    EXPECT_EQ(main->messages[3].serial, "987654321012");
    EXPECT_EQ(window.scanResults[0].name, "987654321012");

    // A post that fails leaves nothing behind (the sanitizers would see a leak).
    main->refusePosts = true;
    text.postText(L"x", L"y", 1);
    // The count is unchanged because the refused post was never recorded.
    EXPECT_EQ(main->messages.size(), std::size(expected));
    window.setMainWindow(nullptr);
    text.setMainWindow(nullptr);
}

TEST(ScanResultTest, SameDeviceByNameOrAddress) {
    // The address 1 and the name are each matched alone below; a match on either is enough, and
    // only a difference in both makes another device.
    const ScanResult a{"987654321012", 1, 0, "", 1};
    EXPECT_TRUE(a.sameDevice(ScanResult{"other", 1, 0, "", 1}));
    EXPECT_TRUE(a.sameDevice(ScanResult{"987654321012", 2, 0, "", 1}));
    EXPECT_FALSE(a.sameDevice(ScanResult{"other", 2, 0, "", 1}));
}

}  // namespace
