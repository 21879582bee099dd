/*
 * Maps locale and edition to skin file names, colours and image names, without keeping any state.
 * The three file functions differ only in the window name they pass to SkinFile, which builds the
 * path.
 */
#include "Kestrune/ui/SkinChoice.h"

#include "platform/UserLocale.h"

namespace kestrune {
namespace {

// For "DlgUpg" and the Japanese locale, the own edition gives "Xml/DlgUpg_en_US.xml", while the
// partner edition gives "DlgUpg_ja_JP.xml" in its subfolder of Xml. A locale that is neither
// Chinese nor Japanese ends at English in both.
std::string SkinFile(const std::string& window, int localeId, bool partnerEdition) {
    if (!partnerEdition) {
        return "Xml/" + window + (localeId == platform::kLocaleChinese ? "_zh_CN.xml" : "_en_US.xml");
    }
    const char* suffix = localeId == platform::kLocaleChinese    ? "_zh_CN.xml"
                         : localeId == platform::kLocaleJapanese ? "_ja_JP.xml"
                                                                 : "_en_US.xml";
    return "Xml/Morvik_j2534/" + window + suffix;
}

}  // namespace

std::string SkinChoice::dlgUpgSkinFile(int localeId, bool partnerEdition) {
    return SkinFile("DlgUpg", localeId, partnerEdition);
}

std::string SkinChoice::devListItemSkinFile(int localeId, bool partnerEdition) {
    return SkinFile("Dev_List_Item", localeId, partnerEdition);
}

std::string SkinChoice::connectWifiSkinFile(int localeId, bool partnerEdition) {
    return SkinFile("Connect_Wifi", localeId, partnerEdition);
}

// The own edition returns the same colour here and from secondaryColour; only the partner edition
// has two different ones.
std::uint32_t SkinChoice::primaryColour(bool partnerEdition) {
    return partnerEdition ? 0xFFCDCDCD : 0xFFCC8B5C;
}

std::uint32_t SkinChoice::secondaryColour(bool partnerEdition) {
    return partnerEdition ? 0xFF008080 : 0xFFCC8B5C;
}

std::string SkinChoice::buttonImage(bool /*partnerEdition*/) {
    return "btn_1.png";
}

std::string SkinChoice::openImage(bool /*partnerEdition*/) {
    return "open.png";
}

}  // namespace kestrune
