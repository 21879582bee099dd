// The shipped skins and language files: every window's skin variant carries
// the controls the windows look up, with the right kinds; every language
// file holds every text the program asks for.

#include <gtest/gtest.h>

#include <tinyxml.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "Kestrune/ui/LanguageManager.h"
#include "Kestrune/ui/SkinChoice.h"
#include "Kestrune/ui/UIlib.h"
#include "Kestrune/utils/ProgramFolder.h"
#include "platform/UserLocale.h"
#include "tests/support/TestHome.h"

using namespace DuiLib;

namespace {

// Root of the shipped skin, set by the build. Image names in the skins are relative to it, and its
// parent serves as the program folder when the language files are loaded.
const std::filesystem::path kSkinDir = PELLORAN_SKIN_DIR;

struct Expected {
    const char* name;
    // Passed to GetInterface, so a control fits when it answers to this name, even if its class is
    // a more derived one. "Control" therefore asks for little more than presence.
    const char* kind;  // the skin class name the control must be
};

// The controls the main window keeps and the ones it reaches by name.
const Expected kMainWindowControls[] = {
    {"min", "Button"},
    {"close", "Button"},
    {"switch_connect_type", "Button"},
    {"config_wifi_main", "Button"},
    {"btn_fw_upgrade", "Button"},
    {"btn_sys_upgrade", "Button"},
    {"search_lan_btn", "Button"},
    {"search_wifi_btn", "Button"},
    {"search_blue_btn", "Button"},
    {"search_serial_btn", "Button"},
    {"search_usb_btn", "Button"},
    {"connect_list", "List"},
    {"progress_info", "Label"},
    {"common_progress", "Progress"},
    {"connect_state_icon", "Option"},
    {"connect_state_str", "Label"},
    {"log_option", "Option"},
    {"model", "Control"},
    {"fw_update_indicator", "Control"},
    {"version_panel", "Container"},
    {"device_sacn_panel", "Container"},
    {"get_voltage", "Button"},
    {"status_query", "Button"},
    {"cancel", "Button"},
    {"config_wifi", "Button"},
    {"confBtn", "Button"},
    {"error_text", "Label"},
    {"progress_percent", "Label"},
    {"switch_connect_type_combo", "Combo"},
    {"J2534Version", "Label"},
    {"sn", "Label"},
    {"connect_type", "Label"},
    {"fw_current_version", "Label"},
    {"fw_latest_version", "Label"},
    {"dll_current_version", "Label"},
    {"dll_latest_version", "Label"},
    {"sys_current_version", "Label"},
    {"sys_latest_version", "Label"},
    {"view_sys_current_version", "Container"},
    {"view_sys_latest_version", "Container"},
    {"config", "Control"},
    {"sys_ud", "Control"},
    {"connect_status", "Control"},
    {"main_horizontal_layout", "Container"},
    {"main_control_layout", "Container"},
};

const Expected kWifiWindowControls[] = {
    {"WifiList", "Combo"},  {"KEY", "Edit"},        {"SSID", "Control"},     {"ConnectBtn", "Button"},
    {"QueryBtn", "Button"}, {"CloseBtn", "Button"}, {"ERROR_TEXT", "Label"},
};

// Presence and kind are checked through this table. How deep selBtn sits below the row is checked
// by the row test itself.
const Expected kRowControls[] = {{"id", "Label"}, {"name", "Label"}, {"type", "Label"}, {"selBtn", "Button"}};

// Every language and edition, as the program chooses them.
struct Variant {
    int locale;
    bool partner;
};
// Five pairs, not six: Japanese without the partner edition gets the English files, as the row for
// 1041 and false in the table test below shows, so it would build the same skins twice.
const Variant kVariants[] = {
    {platform::kLocaleChinese, false}, {platform::kLocaleEnglish, false}, {platform::kLocaleChinese, true},
    {platform::kLocaleJapanese, true}, {platform::kLocaleEnglish, true},
};

// Visits the parent before its children, depth first. A control that is no container gives null
// from GetInterface, so the loop ends at once and the recursion stops there. The control passed in
// must not be null.
void ForEachControl(CControlUI* control, const std::function<void(CControlUI*)>& visit) {
    visit(control);
    auto* container = static_cast<CContainerUI*>(control->GetInterface("Container"));
    for (int i = 0; container != nullptr && i < container->GetCount(); ++i)
        ForEachControl(container->GetItemAt(i), visit);
}

class SkinData : public ::testing::Test {
protected:
    // The resource path is static and shared by every paint manager in the process, so it is set
    // again before each test instead of relying on what an earlier one left.
    void SetUp() override { CPaintManagerUI::SetResourcePath(kSkinDir.string()); }

    // Builds a skin into `pm`; checks the names and kinds and that every
    // image the skin names is shipped.
    CControlUI* BuildAndCheck(CPaintManagerUI& pm, const std::string& file, const Expected* begin,
                              const Expected* end) {
        CDialogBuilder builder;
        CControlUI* root = builder.Create(file, {}, nullptr, &pm);
        // A function that returns a value cannot use the ASSERT macros. The failure is recorded
        // here with the builder's message, and null tells the caller to stop.
        EXPECT_NE(root, nullptr) << file << ": " << builder.GetLastErrorMessage();
        if (root == nullptr)
            return nullptr;
        // The lookups by name further down go through pm, so the tree has to be attached before
        // them.
        pm.AttachDialog(root);
        // Counts how often each name occurs in the tree. FindControl gives back one control and
        // would hide a second one of the same name. Unnamed controls are left out.
        std::map<std::string, int> names;
        ForEachControl(root, [&](CControlUI* c) {
            if (!c->GetName().empty())
                ++names[c->GetName()];
            // Each value is joined to the skin folder as it stands, so these attributes have to be
            // plain file names. A value with drawing parameters around the name would fail here.
            // An empty value means no image and is skipped.
            for (const std::string& image : {c->GetBkImage(), c->GetAttribute("normalimage")}) {
                if (!image.empty()) {
                    EXPECT_TRUE(std::filesystem::exists(kSkinDir / image)) << file << ": " << image;
                }
            }
            // An option also has an image for its selected state, which the loop above does not
            // cover.
            if (auto* option = static_cast<COptionUI*>(c->GetInterface("Option"))) {
                if (!option->GetSelectedImage().empty()) {
                    EXPECT_TRUE(std::filesystem::exists(kSkinDir / option->GetSelectedImage())) << file;
                }
            }
        });
        for (const Expected* e = begin; e != end; ++e) {
            CControlUI* control = pm.FindControl(e->name);
            // Records the failure and goes on, so one run lists all the controls a skin lacks and
            // not just the first.
            EXPECT_NE(control, nullptr) << file << " lacks " << e->name;
            if (control == nullptr)
                continue;
            EXPECT_NE(control->GetInterface(e->kind), nullptr)
                << file << ": " << e->name << " is no " << e->kind;
            // A name used twice in the skin counts 2 and fails, since a window looking it up would
            // reach just one of the two. Names outside the expected table may repeat unnoticed.
            EXPECT_EQ(names[e->name], 1) << file << ": " << e->name << " is not unique";
        }
        return root;
    }
};

}  // namespace

TEST_F(SkinData, MainWindowSkinsCarryEveryControlOfTheWindow) {
    for (const Variant& v : kVariants) {
        // The file name comes from the program's own choice, so this test covers the choice and
        // the skin together.
        const std::string file = kestrune::SkinChoice::dlgUpgSkinFile(v.locale, v.partner);
        // A fresh manager for each variant, so no name or size from the skin before can satisfy a
        // check.
        CPaintManagerUI pm;
        CControlUI* root =
            BuildAndCheck(pm, file, std::begin(kMainWindowControls), std::end(kMainWindowControls));
        ASSERT_NE(root, nullptr) << file;
        // Nothing in the test sets a size, so a positive one must come from the skin.
        EXPECT_GT(pm.GetInitSize().cx, 0) << file;
        EXPECT_GT(pm.GetInitSize().cy, 0) << file;
        auto* combo = static_cast<CComboUI*>(pm.FindControl("switch_connect_type_combo"));
        // The number of entries is fixed here: a skin with one connection type more or fewer
        // fails.
        EXPECT_EQ(combo->GetCount(), 4) << file;
        EXPECT_FALSE(pm.FindControl("model")->GetBkImage().empty()) << file;
        auto* icon = static_cast<COptionUI*>(pm.FindControl("connect_state_icon"));
        // Both state images must be named. The check in BuildAndCheck skips empty values and would
        // let a missing one pass.
        EXPECT_FALSE(icon->GetSelectedImage().empty()) << file;
        EXPECT_FALSE(icon->GetNormalImage().empty()) << file;
    }
}

TEST_F(SkinData, RowSkinsHaveTheirLabelsAndTheButtonTwoLevelsBelowTheRow) {
    for (const Variant& v : kVariants) {
        const std::string file = kestrune::SkinChoice::devListItemSkinFile(v.locale, v.partner);
        CPaintManagerUI pm;
        CControlUI* row = BuildAndCheck(pm, file, std::begin(kRowControls), std::end(kRowControls));
        ASSERT_NE(row, nullptr) << file;
        // The root of a row skin has to be a list element itself, not a plain container.
        EXPECT_NE(row->GetInterface("ListContainerElement"), nullptr) << file;
        CControlUI* button = pm.FindSubControlByName(row, "selBtn");
        ASSERT_NE(button, nullptr) << file;
        // Guards the double GetParent below, which would otherwise go through a null pointer if
        // the button were the root.
        ASSERT_NE(button->GetParent(), nullptr) << file;
        // Exactly one container lies between row and button. A layout added or removed in the skin
        // changes the depth and fails here, even though the button is still found by name.
        EXPECT_EQ(button->GetParent()->GetParent(), row) << file;
        EXPECT_GT(row->GetFixedHeight(), 0) << file;
    }
}

TEST_F(SkinData, WifiWindowSkinsCarryEveryControlOfTheWindow) {
    for (const Variant& v : kVariants) {
        const std::string file = kestrune::SkinChoice::connectWifiSkinFile(v.locale, v.partner);
        CPaintManagerUI pm;
        ASSERT_NE(BuildAndCheck(pm, file, std::begin(kWifiWindowControls), std::end(kWifiWindowControls)),
                  nullptr);
        EXPECT_GT(pm.GetInitSize().cx, 0) << file;
    }
}

// Pins the choice with literal locale numbers, independent of the platform constants. 2052 is
// Chinese, 1041 Japanese, 1033 English and 1031 German. Japanese has its own files in the partner
// edition alone, and German shows that a locale without files falls back to English.
TEST(SkinChoiceTable, FilesColoursAndImagesByLocaleAndEdition) {
    using kestrune::SkinChoice;
    struct Row {
        int locale;
        bool partner;
        const char* main;
        const char* row;
        const char* wifi;
    };
    const Row rows[] = {
        {2052, false, "Xml/DlgUpg_zh_CN.xml", "Xml/Dev_List_Item_zh_CN.xml", "Xml/Connect_Wifi_zh_CN.xml"},
        {1041, false, "Xml/DlgUpg_en_US.xml", "Xml/Dev_List_Item_en_US.xml", "Xml/Connect_Wifi_en_US.xml"},
        {1033, false, "Xml/DlgUpg_en_US.xml", "Xml/Dev_List_Item_en_US.xml", "Xml/Connect_Wifi_en_US.xml"},
        {2052, true, "Xml/Morvik_j2534/DlgUpg_zh_CN.xml", "Xml/Morvik_j2534/Dev_List_Item_zh_CN.xml",
         "Xml/Morvik_j2534/Connect_Wifi_zh_CN.xml"},
        {1041, true, "Xml/Morvik_j2534/DlgUpg_ja_JP.xml", "Xml/Morvik_j2534/Dev_List_Item_ja_JP.xml",
         "Xml/Morvik_j2534/Connect_Wifi_ja_JP.xml"},
        {1031, true, "Xml/Morvik_j2534/DlgUpg_en_US.xml", "Xml/Morvik_j2534/Dev_List_Item_en_US.xml",
         "Xml/Morvik_j2534/Connect_Wifi_en_US.xml"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(SkinChoice::dlgUpgSkinFile(r.locale, r.partner), r.main);
        EXPECT_EQ(SkinChoice::devListItemSkinFile(r.locale, r.partner), r.row);
        EXPECT_EQ(SkinChoice::connectWifiSkinFile(r.locale, r.partner), r.wifi);
    }
    // Colours are ARGB, so the leading FF means opaque. The partner edition has two different
    // colours, while in the other edition primary and secondary are the same.
    EXPECT_EQ(SkinChoice::primaryColour(true), 0xFFCDCDCDu);
    EXPECT_EQ(SkinChoice::primaryColour(false), 0xFFCC8B5Cu);
    EXPECT_EQ(SkinChoice::secondaryColour(true), 0xFF008080u);
    EXPECT_EQ(SkinChoice::secondaryColour(false), 0xFFCC8B5Cu);
    // Both editions share the same two images, and each must be present in the shipped folder.
    for (bool partner : {false, true}) {
        EXPECT_EQ(SkinChoice::buttonImage(partner), "btn_1.png");
        EXPECT_EQ(SkinChoice::openImage(partner), "open.png");
        EXPECT_TRUE(std::filesystem::exists(kSkinDir / SkinChoice::buttonImage(partner)));
        EXPECT_TRUE(std::filesystem::exists(kSkinDir / SkinChoice::openImage(partner)));
    }
}

// Every key the windows ask for.
const char* const kLanguageKeys[] = {"BluetoothConnectionFail",
                                     "EthernetConnectionFail",
                                     "SerialConnectionFail",
                                     "OtherConnectionFail",
                                     "CheckStatus",
                                     "ConnectUsbDev",
                                     "Connected",
                                     "DisConnected",
                                     "MorvikText",
                                     "MsgTittle",
                                     "PleaseWait",
                                     "ScanJ2534Error",
                                     "SearchBlutooth",
                                     "SearchEth",
                                     "SearchSerial",
                                     "SwitchConnectSuccess",
                                     "SwitchConnectSuccess_USB",
                                     "SwitchSerialSuccess",
                                     "SwitchUsbSuccess",
                                     "StartPrepare",
                                     "PrepareOk",
                                     "PrepareErr",
                                     "UpdateDownload",
                                     "UpdateJ2534",
                                     "UpgradeDownloadOk",
                                     "UpgradeJ2534Ok",
                                     "UpgradeErr",
                                     "WifiConnectSuccess",
                                     "votage"};
// The texts used as printf formats with one text argument.
const std::set<std::string> kFormatKeys{"SwitchConnectSuccess", "SwitchConnectSuccess_USB"};

TEST(LanguageFiles, EveryFileHoldsEveryKeyAndFormatsTakeExactlyOneText) {
    // The manager looks in the skin folder below the program folder, hence the parent of the skin
    // folder and not the folder itself.
    kestrune::SetProgramFolderForTesting(kSkinDir.parent_path());
    // A static switch of TinyXML that takes effect while a file is parsed, so it must be set
    // before the first load. With condensing on, runs of spaces inside a text would shrink to one.
    TiXmlBase::SetCondenseWhiteSpace(false);
    for (int locale : {platform::kLocaleChinese, platform::kLocaleJapanese, platform::kLocaleEnglish}) {
        const std::string file = kestrune::LanguageManager::fileNameForLocale(locale);
        auto& language = kestrune::LanguageManager::instance();
        ASSERT_TRUE(language.loadFile(file)) << file;
        for (const char* key : kLanguageKeys) {
            // A key that is not in the file gives an empty string, so a missing key and an empty
            // text fail alike.
            const std::string text = language.getString(key);
            EXPECT_FALSE(text.empty()) << file << " lacks " << key;
            // Counts single percent signs, not format specifiers. "%s" gives 1, but an escaped
            // "%%" gives 2, so even an escaped percent is refused in both groups of texts.
            size_t percents = 0;
            for (size_t i = text.find('%'); i != std::string::npos; i = text.find('%', i + 1))
                ++percents;
            if (kFormatKeys.count(key) != 0) {
                EXPECT_EQ(percents, 1u) << file << ": " << key;
                // Together with the count of one, this proves that the sole percent sign belongs
                // to "%s". A text with "%d" would pass the count and fail here.
                EXPECT_NE(text.find("%s"), std::string::npos) << file << ": " << key;
            } else {
                // A text such as "100%" fails, because a percent sign is kept for the format
                // texts.
                EXPECT_EQ(percents, 0u) << file << ": " << key << " must not look like a format";
            }
        }
    }
    // The folder is process-wide, so it is cleared again for the tests that follow.
    kestrune::SetProgramFolderForTesting({});
}

// Gives each test its own program folder with hand-written language files, so results do not
// depend on the shipped ones. The manager itself is one shared instance and carries its table from
// test to test.
class LanguageManagerFile : public ::testing::Test {
protected:
    void SetUp() override { kestrune::SetProgramFolderForTesting(m_home.Base()); }
    void TearDown() override { kestrune::SetProgramFolderForTesting({}); }
    void Write(const std::string& name, const std::string& text) {
        // Files go below "skin", where loadFile resolves the names it is given.
        testsupport::WriteFileText(m_home.Base() / "skin" / name, text);
    }
    testsupport::TestHome m_home;
};

TEST_F(LanguageManagerFile, PathsOfNestedElementsAndTextsAsWritten) {
    Write("Lang/en_US.xml",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Root><A>alpha</A><B><C>  two  spaces  </C></B>"
          "<D><E>e</E>after</D><A>again</A><F>中文</F></Root>");
    auto& language = kestrune::LanguageManager::instance();
    TiXmlBase::SetCondenseWhiteSpace(false);
    // The doubled slash still opens the file written with a single one.
    ASSERT_TRUE(language.loadFile("Lang//en_US.xml"));
    EXPECT_EQ(language.lookup("Root/A"), "again");  // a later element replaces an earlier one
    // getString takes a path below the root element, while lookup takes the full path: "B/C" here
    // is "Root/B/C" there. The spaces survive because condensing is off.
    EXPECT_EQ(language.getString("B/C"), "  two  spaces  ");
    // Text inside a nested element is stored under its own path, even though the parent also has
    // text of its own after it.
    EXPECT_EQ(language.lookup("Root/D/E"), "e");
    EXPECT_EQ(language.lookup("Root/D"), "");  // first child is an element
    EXPECT_EQ(language.getString("F"), "中文");
    EXPECT_EQ(language.getString("missing"), "");
}

// Each failing load starts from a filled table, so the empty result shows that a failed load drops
// the old texts instead of keeping them.
TEST_F(LanguageManagerFile, MissingOrBrokenFileLeavesTheTableEmpty) {
    Write("Lang/en_US.xml", "<Root><A>alpha</A></Root>");
    // The A element is never closed, so the file exists but does not parse.
    Write("Lang/ja_JP.xml", "<Root><A>alpha</Root>");
    auto& language = kestrune::LanguageManager::instance();
    ASSERT_TRUE(language.loadFile("Lang//en_US.xml"));
    EXPECT_FALSE(language.loadFile("Lang//ja_JP.xml"));
    EXPECT_EQ(language.getString("A"), "");
    // Fills the table again before the second failure. Without this, the check for the missing
    // file would pass on the emptiness left by the broken one.
    ASSERT_TRUE(language.loadFile("Lang//en_US.xml"));
    EXPECT_FALSE(language.loadFile("Lang//zh_CN.xml"));
    EXPECT_EQ(language.getString("A"), "");
}

TEST_F(LanguageManagerFile, LoadChoosesTheFileByTheUserLocale) {
    Write("Lang/zh_CN.xml", "<Root><Which>zh</Which></Root>");
    Write("Lang/ja_JP.xml", "<Root><Which>ja</Which></Root>");
    Write("Lang/en_US.xml", "<Root><Which>en</Which></Root>");
    // The last two cases have no file of their own and must end at English.
    const std::pair<const char*, const char*> cases[] = {{"zh_CN.UTF-8", "zh"},
                                                         {"ja_JP.UTF-8", "ja"},
                                                         {"en_US.UTF-8", "en"},
                                                         {"de_DE.UTF-8", "en"},
                                                         {"C", "en"}};
    for (const auto& [lang, expected] : cases) {
        // LC_ALL outranks LANG and the other locale variables, so the machine's own settings do
        // not matter.
        setenv("LC_ALL", lang, 1);
        // The locale is read at each call. If it were remembered from the first one, the second
        // case would still give "zh".
        EXPECT_EQ(kestrune::LanguageManager::instance().load(), 0) << lang;
        EXPECT_EQ(kestrune::LanguageManager::instance().getString("Which"), expected) << lang;
    }
    // The environment belongs to the whole process, so later tests must not inherit the last case.
    unsetenv("LC_ALL");
}
