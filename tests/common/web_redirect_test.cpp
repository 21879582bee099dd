// Which schemes a redirect may lead to, by the scheme the request starts on.

#include <gtest/gtest.h>

#include <string>

#include "common/WebRedirect.h"

namespace {

TEST(WebRedirectTest, ARedirectKeepsOrRaisesTheSchemeButNeverLowersIt) {
    const struct {
        std::string url;
        std::string schemes;
    } cases[] = {
        {"http://127.0.0.1:8080/list", "http,https"},
        {"HTTP://example.invalid/", "http,https"},
        {"https://127.0.0.1/list", "https"},
        {"HTTPS://example.invalid/", "https"},
        {"http:/missing-slash", "https"},  // not a plain-http URL: the strict set
        {"", "https"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(common::RedirectSchemes(c.url), c.schemes) << c.url;
}

}  // namespace
