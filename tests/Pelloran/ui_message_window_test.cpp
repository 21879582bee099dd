// The notifiers' window interface over the window-message queue.

#include <gtest/gtest.h>

#include <thread>

#include "Kestrune/ui/QueueMessageWindow.h"
#include "Kestrune/ui/UIlib.h"

#ifdef PELLORAN_UI_HAS_MESSAGE_WINDOW

using namespace DuiLib;

namespace {

// Plays the receiving window on the loop's thread. It keeps each status text and answers a
// progress message with a number built from both parameters, so the sending thread can tell that
// its call brought back the handler's own result.
class TextWindow : public CWindowWnd {
public:
    std::string GetWindowClassName() const override { return "TextWindow"; }
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == kestrune::kMsgStatusText) {
            auto* text = reinterpret_cast<wchar_t*>(lParam);
            lines.emplace_back(text);
            delete[] text;  // the receiver owns the array
            return 0;
        }
        if (message == kestrune::kMsgFirmwareProgress)
            return static_cast<LRESULT>(wParam * 100 + lParam);
        return CWindowWnd::HandleMessage(message, wParam, lParam);
    }
    std::vector<std::wstring> lines;
};

wchar_t* NewText(const std::wstring& text) {
    // The extra element holds the terminator, because the receiver reads the array as a C string.
    // It comes from new[], so whoever ends up owning it must use delete[].
    auto* array = new wchar_t[text.size() + 1];
    std::copy(text.begin(), text.end(), array);
    array[text.size()] = L'\0';
    return array;
}

}  // namespace

TEST(QueueMessageWindow, SendsPostsAndTellsWhetherTheWindowLives) {
    TextWindow window;
    ASSERT_NE(window.Create(0, "main", 0, 0), 0u);
    QueueMessageWindow target(window.GetHWND());
    EXPECT_TRUE(target.isAlive());

    intptr_t sent = 0;
    std::thread worker([&] {
        // The answer is 1 * 100 + 7 = 107, which shows that both parameters arrived and that the
        // call waited for the handler.
        sent = target.sendMessage(kestrune::kMsgFirmwareProgress, 1, 7);
        EXPECT_TRUE(target.postMessage(kestrune::kMsgStatusText, 1,
                                       reinterpret_cast<intptr_t>(NewText(L"ERR_SCAN_J2534_DEVICE:  x"))));
        // Posted after the text, so the queue hands over the text before the close ends the loop.
        PostMessage(window.GetHWND(), WM_CLOSE, 0, 0);
    });
    // Must run before the join: the worker's send waits for this thread to handle the message.
    CPaintManagerUI::MessageLoop();
    worker.join();
    EXPECT_EQ(sent, 107);
    EXPECT_EQ(window.lines, (std::vector<std::wstring>{L"ERR_SCAN_J2534_DEVICE:  x"}));
    EXPECT_FALSE(target.isAlive());

    // Toward a dead window the post is refused and the caller keeps the text.
    wchar_t* text = NewText(L"late");
    EXPECT_FALSE(target.postMessage(kestrune::kMsgStatusText, 1, reinterpret_cast<intptr_t>(text)));
    EXPECT_EQ(text[0], L'l');
    delete[] text;
    EXPECT_EQ(target.sendMessage(kestrune::kMsgFirmwareProgress, 1, 7), 0);
}

#endif
