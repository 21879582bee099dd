#pragma once

#include <string>

namespace common {

// The schemes a redirect of a request for `url` may lead to, in the form
// libcurl's CURLOPT_REDIR_PROTOCOLS_STR takes. A redirect may keep or raise
// the scheme but never lower it: a request that starts on plain http follows
// "http,https", every other one (https, or a URL whose scheme cannot be read)
// follows "https" only, so that nothing meant for a TLS peer is ever sent or
// read in clear. The text is static.
const char* RedirectSchemes(const std::string& url);

}  // namespace common
