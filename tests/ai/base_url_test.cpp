// Which base URLs of the model endpoint are refused before anything is sent, and why.

#include "ai/base_url.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(BaseUrl, RefusesWhatCannotBeRequested) {
    const std::string noScheme = "it has no scheme (such as https://)";
    const std::string noPath =
        "it has no path; the base URL ends in \"/\" (for example http://host:8080/v1/)";
    // The text in brackets is libcurl's own, so a release that words it differently changes these
    // rows. Port 99999 is refused for being above 65535.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"https://api.deepseek.com/v1/", std::nullopt},
        {"http://127.0.0.1:8080/v1/", std::nullopt},
        {"http://localhost/v1", std::nullopt},  // usable, though "v1chat/completions" follows
        {"", noScheme},
        {"api.deepseek.com/v1/", noScheme},
        {"localhost:8080/v1/", noScheme},
        {"://host/", noScheme},
        {"1http://host/", noScheme},
        {"http://host:99999/",
         "libcurl cannot parse it (Port number was not a decimal number "
         "between 0 and 65535)"},
        {"htps://host/", "libcurl cannot parse it (Unsupported URL scheme)"},
        {"http://", "libcurl cannot parse it (No host part in the URL)"},
        {"http://host:8080", noPath},
        {"https://api.example.com", noPath},
        {"http://host:8080?v=1", noPath},
        {"http://host:8080/", std::nullopt},
    };
    for (const auto& [url, expected] : cases) {
        EXPECT_EQ(baseUrlProblem(url), expected) << url;
    }
}

}  // namespace
