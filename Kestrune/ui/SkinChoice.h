#pragma once

#include <cstdint>
#include <string>

namespace kestrune {

// The skin files, colours and images of the windows by the user's locale
// and the edition (the partner edition or the program's own). File names are
// relative to the skin folder; colours are ARGB. The own edition has no
// Japanese skins: a Japanese locale gets the English ones.
struct SkinChoice {
    static std::string dlgUpgSkinFile(int localeId, bool partnerEdition);
    static std::string devListItemSkinFile(int localeId, bool partnerEdition);
    static std::string connectWifiSkinFile(int localeId, bool partnerEdition);
    static std::uint32_t primaryColour(bool partnerEdition);
    static std::uint32_t secondaryColour(bool partnerEdition);
    static std::string buttonImage(bool partnerEdition);
    static std::string openImage(bool partnerEdition);
};

}  // namespace kestrune
