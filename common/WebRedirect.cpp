#include "common/WebRedirect.h"

#include <cctype>

namespace common {

const char* RedirectSchemes(const std::string& url) {
    static constexpr char kPlain[] = "http://";
    // Keeps url[i] in range below.
    if (url.size() < sizeof kPlain - 1)
        return "https";
    for (std::size_t i = 0; i + 1 < sizeof kPlain; ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != kPlain[i])
            return "https";
    }
    return "http,https";
}

}  // namespace common
