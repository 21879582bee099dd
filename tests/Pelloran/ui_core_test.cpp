// The window layer without a display: skins, lookups, notifications, layout,
// the window-message queue and modal loops.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "Kestrune/ui/ControlOps.h"
#include "Kestrune/ui/HeadlessBackend.h"
#include "Kestrune/ui/UIlib.h"
#include "tests/support/TestHome.h"

using namespace DuiLib;

namespace DuiLib {
void PrintTo(const RECT& rc, std::ostream* os) {
    *os << "{" << rc.left << "," << rc.top << "," << rc.right << "," << rc.bottom << "}";
}
}  // namespace DuiLib

namespace {

constexpr const char* kFormSkin = R"(<?xml version="1.0" encoding="UTF-8"?>
<Window size="400,300" caption="0,0,0,30">
  <Font name="Sans" size="12"/>
  <VerticalLayout name="root" inset="10,10,10,10" childpadding="5">
    <HorizontalLayout name="top" height="40">
      <Button name="go" text="Go" width="80"/>
      <Label name="status" text="idle"/>
      <Option name="flag" width="30" padding="5,0,5,0"/>
    </HorizontalLayout>
    <Combo name="kind" height="24">
      <ListLabelElement text="USB"/>
      <ListLabelElement text="Wi-Fi"/>
      <ListLabelElement text="Bluetooth"/>
    </Combo>
    <List name="rows"/>
    <Progress name="bar" height="10" value="30"/>
    <Control name="badge" float="true" pos="300,5,320,25"/>
  </VerticalLayout>
</Window>
)";

constexpr const char* kRowSkin = R"(<?xml version="1.0" encoding="UTF-8"?>
<Window>
  <ListContainerElement height="30">
    <Include source="parts/row_body.xml"/>
  </ListContainerElement>
</Window>
)";

constexpr const char* kRowBody = R"(<?xml version="1.0" encoding="UTF-8"?>
<Window>
  <HorizontalLayout>
    <Label name="id" width="30"/>
    <Label name="name"/>
    <Label name="type" width="60"/>
    <Button name="selBtn" width="50" text="OK"/>
  </HorizontalLayout>
</Window>
)";

// Counts how many objects are alive.
std::atomic<int> g_liveCounted{0};
struct Counted {
    Counted() { ++g_liveCounted; }
    ~Counted() { --g_liveCounted; }
};

// Records every notification a window receives.
class FormWindow : public WindowImplBase {
public:
    explicit FormWindow(std::string skin = "form.xml") : m_skin(std::move(skin)) {}
    std::string GetWindowClassName() const override { return "FormWindow"; }
    std::string GetSkinFile() override { return m_skin; }
    void InitWindow() override { ++initCount; }
    void Notify(TNotifyUI& msg) override {
        notes.push_back(msg.sType + ":" + (msg.pSender != nullptr ? msg.pSender->GetName() : std::string()));
    }
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_USER + 1) {
            handledOn = std::this_thread::get_id();
            return static_cast<LRESULT>(wParam) * 2;
        }
        if (message == WM_USER + 2) {
            texts.push_back(TextPayload::FromLParam(lParam));
            return 0;
        }
        if (message == WM_USER + 4) {
            delete[] reinterpret_cast<Counted*>(lParam);  // the handler owns a handed-over array
            return 0;
        }
        return WindowImplBase::HandleMessage(message, wParam, lParam);
    }
    CPaintManagerUI& Manager() { return m_PaintManager; }

    std::vector<std::string> notes;
    std::vector<std::string> texts;
    std::thread::id handledOn;
    int initCount = 0;

private:
    std::string m_skin;
};

class UiCore : public ::testing::Test {
protected:
    void SetUp() override {
        m_backend = std::make_shared<HeadlessBackend>();
        InstallBackend(m_backend);
        const auto skins = m_home.Base() / "skin";
        testsupport::WriteFileText(skins / "form.xml", kFormSkin);
        testsupport::WriteFileText(skins / "row.xml", kRowSkin);
        testsupport::WriteFileText(skins / "parts" / "row_body.xml", kRowBody);
        CPaintManagerUI::SetResourcePath(skins.string());
    }
    void WriteSkin(const std::string& name, const std::string& text) {
        testsupport::WriteFileText(m_home.Base() / "skin" / name, text);
    }

    testsupport::TestHome m_home;
    std::shared_ptr<HeadlessBackend> m_backend;
};

// Counts how many payloads are alive.
std::atomic<int> g_livePayloads{0};
class CountedPayload : public MessagePayload {
public:
    CountedPayload() { ++g_livePayloads; }
    ~CountedPayload() override { --g_livePayloads; }
};

}  // namespace

TEST_F(UiCore, SampleSkinBuildsWithKindsSizeAndLayout) {
    FormWindow window;
    ASSERT_NE(window.Create(0, "form", WS_VISIBLE, 0), 0u);
    EXPECT_EQ(window.initCount, 1);
    EXPECT_EQ(window.GetWindowRect().Width(), 400);
    EXPECT_EQ(window.GetWindowRect().Height(), 300);
    CPaintManagerUI& pm = window.Manager();
    EXPECT_EQ(pm.GetFontCount(), 1);

    ASSERT_NE(pm.FindControl("go"), nullptr);
    EXPECT_NE(pm.FindControl("go")->GetInterface("Button"), nullptr);
    EXPECT_NE(pm.FindControl("flag")->GetInterface("Option"), nullptr);
    EXPECT_NE(pm.FindControl("kind")->GetInterface("Combo"), nullptr);
    EXPECT_NE(pm.FindControl("rows")->GetInterface("List"), nullptr);
    EXPECT_NE(pm.FindControl("bar")->GetInterface("Progress"), nullptr);
    EXPECT_EQ(pm.FindControl("status")->GetInterface("Button"), nullptr);
    EXPECT_EQ(static_cast<CProgressUI*>(pm.FindControl("bar")->GetInterface("Progress"))->GetValue(), 30);
    EXPECT_EQ(static_cast<CComboUI*>(pm.FindControl("kind"))->GetCount(), 3);

    pm.UpdateLayout();
    // Inset 10 all round; the top row is fixed at 40 high, the label takes
    // what the button (80) and the padded option (5+30+5) leave of 380.
    EXPECT_EQ(pm.FindControl("top")->GetPos(), (RECT{10, 10, 390, 50}));
    EXPECT_EQ(pm.FindControl("go")->GetPos(), (RECT{10, 10, 90, 50}));
    EXPECT_EQ(pm.FindControl("status")->GetPos(), (RECT{90, 10, 350, 50}));
    EXPECT_EQ(pm.FindControl("flag")->GetPos(), (RECT{355, 10, 385, 50}));
    // Child padding 5 between rows; the list shares what is left.
    EXPECT_EQ(pm.FindControl("kind")->GetPos(), (RECT{10, 55, 390, 79}));
    EXPECT_EQ(pm.FindControl("rows")->GetPos(), (RECT{10, 84, 390, 275}));
    EXPECT_EQ(pm.FindControl("bar")->GetPos(), (RECT{10, 280, 390, 290}));
    // A float control sits at its position inside its parent.
    EXPECT_EQ(pm.FindControl("badge")->GetPos(), (RECT{300, 5, 320, 25}));

    // Hiding a control gives its share to the others.
    pm.FindControl("go")->SetVisible(false);
    pm.UpdateLayout();
    EXPECT_EQ(pm.FindControl("status")->GetPos(), (RECT{10, 10, 350, 50}));
}

TEST_F(UiCore, MissingNameGivesNullAndItsOperationsDoNothing) {
    FormWindow window;
    ASSERT_NE(window.Create(0, "form", 0, 0), 0u);
    CPaintManagerUI& pm = window.Manager();
    EXPECT_EQ(pm.FindControl("no_such_control"), nullptr);
    SetControlText(pm, "no_such_control", "x");
    SetControlEnabled(pm, "no_such_control", false);
    SetControlVisible(pm, "no_such_control", false);
    SetOptionSelected(nullptr, true);
    SetProgressValue(nullptr, 5);
    SetOptionSelected(pm.FindControl("go"), true);  // not an option: nothing
    EXPECT_EQ(GetControlText(pm, "no_such_control"), "");
    EXPECT_FALSE(ClickControl(pm, "no_such_control"));
    EXPECT_TRUE(window.notes.empty());
    SetControlText(pm, "status", "busy");
    EXPECT_EQ(GetControlText(pm, "status"), "busy");
}

TEST_F(UiCore, ClicksGiveTheNotificationsOfARealClick) {
    FormWindow window;
    ASSERT_NE(window.Create(0, "form", 0, 0), 0u);
    CPaintManagerUI& pm = window.Manager();

    EXPECT_TRUE(ClickControl(pm, "flag"));
    EXPECT_EQ(window.notes, (std::vector<std::string>{"click:flag", "selectchanged:flag"}));
    EXPECT_TRUE(static_cast<COptionUI*>(pm.FindControl("flag"))->IsSelected());

    window.notes.clear();
    EXPECT_TRUE(ClickControl(pm, "go"));
    EXPECT_EQ(window.notes, (std::vector<std::string>{"click:go"}));

    // A disabled or hidden control takes no click.
    window.notes.clear();
    SetControlEnabled(pm, "go", false);
    EXPECT_FALSE(ClickControl(pm, "go"));
    SetControlEnabled(pm, "go", true);
    SetControlVisible(pm, "go", false);
    EXPECT_FALSE(ClickControl(pm, "go"));
    EXPECT_TRUE(window.notes.empty());

    // Setting the state by code also tells, but only on a change.
    SetOptionSelected(pm.FindControl("flag"), false);
    SetOptionSelected(pm.FindControl("flag"), false);
    EXPECT_EQ(window.notes, (std::vector<std::string>{"selectchanged:flag"}));
}

TEST_F(UiCore, ComboPickGivesItemSelectAndClearingGivesNothing) {
    FormWindow window;
    ASSERT_NE(window.Create(0, "form", 0, 0), 0u);
    CPaintManagerUI& pm = window.Manager();
    auto* combo = static_cast<CComboUI*>(pm.FindControl("kind"));

    EXPECT_TRUE(ClickControl(pm, "kind"));
    EXPECT_TRUE(combo->IsDropped());
    EXPECT_TRUE(window.notes.empty());

    EXPECT_TRUE(PickComboItem(pm, "kind", 2));
    EXPECT_EQ(window.notes, (std::vector<std::string>{"itemselect:kind"}));
    EXPECT_EQ(combo->GetCurSel(), 2);
    EXPECT_EQ(combo->GetText(), "Bluetooth");
    EXPECT_FALSE(combo->IsDropped());

    window.notes.clear();
    EXPECT_TRUE(combo->SelectItem(-1, false));
    EXPECT_EQ(combo->GetCurSel(), -1);
    EXPECT_EQ(combo->GetText(), "");
    EXPECT_FALSE(combo->SelectItem(7));
    EXPECT_TRUE(window.notes.empty());

    // Cleared, the same item can be chosen again.
    EXPECT_TRUE(PickComboItem(pm, "kind", 2));
    EXPECT_EQ(window.notes, (std::vector<std::string>{"itemselect:kind"}));
}

TEST_F(UiCore, RowFromRowSkinFindsItsButtonTwoLevelsDownAndTheRowTag) {
    FormWindow window;
    ASSERT_NE(window.Create(0, "form", 0, 0), 0u);
    CPaintManagerUI& pm = window.Manager();
    auto* list = static_cast<CListUI*>(pm.FindControl("rows"));
    for (int i = 0; i < 2; ++i) {
        CDialogBuilder builder;
        CControlUI* row = builder.Create("row.xml", {}, &window, &pm, nullptr);
        ASSERT_NE(row, nullptr) << builder.GetLastErrorMessage();
        ASSERT_NE(row->GetInterface("ListContainerElement"), nullptr);
        row->SetTag((4u << 8) | static_cast<unsigned>(i));
        SetControlText(pm.FindSubControlByName(row, "id"), std::to_string(i));
        SetControlText(pm.FindSubControlByName(row, "name"), "box" + std::to_string(i));
        ASSERT_TRUE(list->Add(row));
    }
    ASSERT_EQ(list->GetCount(), 2);
    CControlUI* second = list->GetItemAt(1);
    CControlUI* button = pm.FindSubControlByName(second, "selBtn");
    ASSERT_NE(button, nullptr);
    ASSERT_NE(button->GetParent(), nullptr);
    EXPECT_EQ(button->GetParent()->GetParent(), second);
    EXPECT_EQ(button->GetParent()->GetParent()->GetTag(), (4u << 8) | 1u);
    EXPECT_EQ(GetControlText(pm, "name"), "box0");

    // The click of a row's button names the button; its row is two up.
    ASSERT_TRUE(button->Activate());
    EXPECT_EQ(window.notes.back(), "click:selBtn");

    // Removing the rows removes their names from the window too.
    list->RemoveAll();
    EXPECT_EQ(pm.FindControl("selBtn"), nullptr);
    EXPECT_EQ(list->GetCount(), 0);
}

TEST_F(UiCore, BrokenSkinsGiveTheirErrorText) {
    struct Case {
        const char* file;
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"unclosed.xml", "<Window size=\"10,10\"><VerticalLayout>\n<Label name=\"a\">\n</Window>",
         "unclosed.xml:"},
        {"unknown.xml", "<Window><VerticalLayout><Slider name=\"s\"/></VerticalLayout></Window>",
         "unknown control class \"Slider\""},
        {"include.xml", "<Window><VerticalLayout><Include source=\"absent.xml\"/></VerticalLayout></Window>",
         "absent.xml"},
        {"leaf.xml", "<Window><Label><Button/></Label></Window>", "cannot hold children"},
        {"empty.xml", "<Window size=\"1,1\"/>", "skin holds no control"},
        {"loop.xml", "<Window><VerticalLayout><Include source=\"loop.xml\"/></VerticalLayout></Window>",
         "nest too deeply"},
    };
    for (const Case& c : cases) {
        WriteSkin(c.file, c.text);
        CPaintManagerUI pm;
        CDialogBuilder builder;
        EXPECT_EQ(builder.Create(c.file, {}, nullptr, &pm), nullptr) << c.file;
        EXPECT_NE(builder.GetLastErrorMessage().find(c.expected), std::string::npos)
            << c.file << ": " << builder.GetLastErrorMessage();
    }
    CDialogBuilder builder;
    EXPECT_EQ(builder.Create("missing.xml"), nullptr);
    EXPECT_NE(builder.GetLastErrorMessage().find("missing.xml"), std::string::npos);

    // A window whose skin does not build is not created.
    FormWindow window("unknown.xml");
    EXPECT_EQ(window.Create(0, "broken", 0, 0), 0u);
    EXPECT_NE(window.GetSkinError().find("Slider"), std::string::npos);
    EXPECT_FALSE(IsWindow(window.GetHWND()));
}

TEST_F(UiCore, ShowModalReturnsCloseCodeWhileAWorkerSendIsHandled) {
    FormWindow owner;
    ASSERT_NE(owner.Create(0, "owner", 0, 0), 0u);
    FormWindow dialog;
    ASSERT_NE(dialog.Create(owner.GetHWND(), "dialog", 0, 0), 0u);
    const HWND target = owner.GetHWND();
    const HWND dialogHandle = dialog.GetHWND();

    // The worker sends to the owner while the dialog's modal loop runs; the
    // send is handled on the window thread inside that loop, and only then
    // does the worker close the dialog.
    std::promise<LRESULT> sent;
    std::thread worker([&] {
        sent.set_value(SendMessage(target, WM_USER + 1, 21, 0));
        PostMessage(dialogHandle, WM_CLOSE, 42, 0);
    });
    const UINT code = dialog.ShowModal();
    worker.join();
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(sent.get_future().get(), 42);
    EXPECT_EQ(owner.handledOn, std::this_thread::get_id());
    EXPECT_FALSE(IsWindow(dialogHandle));
    EXPECT_TRUE(owner.IsWindowEnabled());

    // Close posts the code the same way.
    FormWindow second;
    ASSERT_NE(second.Create(owner.GetHWND(), "second", 0, 0), 0u);
    second.Close(7);
    EXPECT_EQ(second.ShowModal(), 7u);
}

TEST_F(UiCore, SendsFromTheWindowThreadAreDirectAndToADeadWindowGiveZero) {
    FormWindow window;
    ASSERT_NE(window.Create(0, "w", 0, 0), 0u);
    EXPECT_EQ(window.SendMessage(WM_USER + 1, 5, 0), 10);
    window.SendMessage(WM_SYSCOMMAND, SC_MINIMIZE, 0);
    EXPECT_TRUE(window.IsMinimized());
    const HWND handle = window.GetHWND();
    DestroyWindow(handle);
    EXPECT_FALSE(IsWindow(handle));
    EXPECT_EQ(SendMessage(handle, WM_USER + 1, 5, 0), 0);
    std::thread worker([handle] { EXPECT_EQ(SendMessage(handle, WM_USER + 1, 5, 0), 0); });
    worker.join();
    EXPECT_FALSE(PostMessage(handle, WM_USER + 1, 5, 0));
}

TEST_F(UiCore, PostedPayloadsAreOwnedByTheMessage) {
    FormWindow window;
    ASSERT_NE(window.Create(0, "w", 0, 0), 0u);
    WindowMessageQueue& queue = WindowMessageQueue::Instance();

    // Dispatched: the handler borrows the text, the queue frees it after.
    std::thread poster([h = window.GetHWND(), &queue] {
        EXPECT_TRUE(
            queue.Post(h, WM_USER + 2, 0, std::make_unique<TextPayload>("ERR_SCAN_J2534_DEVICE:  text")));
    });
    poster.join();
    EXPECT_TRUE(queue.DispatchPending());
    EXPECT_EQ(window.texts, (std::vector<std::string>{"ERR_SCAN_J2534_DEVICE:  text"}));

    // Post refused (dead window): freed at once.
    EXPECT_FALSE(queue.Post(0, WM_USER + 3, 0, std::make_unique<CountedPayload>()));
    EXPECT_EQ(g_livePayloads.load(), 0);

    // Handled by a window that ignores the message: still freed.
    EXPECT_TRUE(queue.Post(window.GetHWND(), WM_USER + 3, 0, std::make_unique<CountedPayload>()));
    EXPECT_EQ(g_livePayloads.load(), 1);
    queue.DispatchPending();
    EXPECT_EQ(g_livePayloads.load(), 0);

    // Queued for a window that dies before delivery: freed with the window.
    EXPECT_TRUE(queue.Post(window.GetHWND(), WM_USER + 3, 0, std::make_unique<CountedPayload>()));
    DestroyWindow(window.GetHWND());
    EXPECT_EQ(g_livePayloads.load(), 0);
}

TEST_F(UiCore, HandedOverArraysAreFreedOnceWhateverBecomesOfTheMessage) {
    FormWindow window;
    ASSERT_NE(window.Create(0, "w", 0, 0), 0u);
    WindowMessageQueue& queue = WindowMessageQueue::Instance();
    auto post = [&](HWND target, Counted* array) {
        std::unique_ptr<MessagePayload> owner = std::make_unique<HandedOverArray<Counted>>(array);
        const bool queued = queue.Post(target, WM_USER + 4, 0, reinterpret_cast<LPARAM>(array), owner);
        EXPECT_EQ(owner == nullptr, queued);
        if (!queued)
            delete[] static_cast<HandedOverArray<Counted>*>(owner.get())->Release();
        return queued;
    };

    // Delivered: the handler deletes it, the queue does not.
    EXPECT_TRUE(post(window.GetHWND(), new Counted[3]));
    queue.DispatchPending();
    EXPECT_EQ(g_liveCounted.load(), 0);

    // Refused: it stays with the caller.
    EXPECT_FALSE(post(0, new Counted[2]));
    EXPECT_EQ(g_liveCounted.load(), 0);

    // Queued, but the window dies first: the queue deletes it.
    EXPECT_TRUE(post(window.GetHWND(), new Counted[2]));
    EXPECT_EQ(g_liveCounted.load(), 2);
    DestroyWindow(window.GetHWND());
    EXPECT_EQ(g_liveCounted.load(), 0);
}

TEST_F(UiCore, DestroyingTheMainWindowEndsTheMessageLoop) {
    FormWindow window;
    ASSERT_NE(window.Create(0, "main", WS_VISIBLE, 0), 0u);
    const HWND handle = window.GetHWND();
    // A worker closes the window by the ordinary route: WM_CLOSE destroys it.
    std::thread worker([handle] { PostMessage(handle, WM_CLOSE, 1, 0); });
    CPaintManagerUI::MessageLoop();
    worker.join();
    EXPECT_FALSE(IsWindow(handle));

    // A quit request ends the loop too, with the window still open.
    FormWindow other;
    ASSERT_NE(other.Create(0, "main", WS_VISIBLE, 0), 0u);
    std::thread quitter([] { PostQuitMessage(0); });
    CPaintManagerUI::MessageLoop();
    quitter.join();
    EXPECT_TRUE(IsWindow(other.GetHWND()));
}

TEST_F(UiCore, MessageBoxesAndFileChooserAreAnsweredFromTheScript) {
    m_backend->ScriptMessageBoxAnswers({IDYES});
    m_backend->ScriptFileChoices({"/tmp/pkg.zip"});
    EXPECT_EQ(MessageBox(0, "Install?", "Confirmation", MB_YESNO), IDYES);
    EXPECT_EQ(MessageBox(0, "again", "Confirmation", MB_YESNO), IDNO);
    EXPECT_EQ(ChooseOpenFile(0, "select pkg file", {{"*.*", "*.*"}, {"*.zip", "*.zip"}}), "/tmp/pkg.zip");
    EXPECT_EQ(ChooseOpenFile(0, "select pkg file", {}), "");
    const auto boxes = m_backend->ShownBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, "Install?");
    EXPECT_EQ(boxes[0].caption, "Confirmation");
}
