#pragma once

#include <optional>
#include <string>

// Why `baseUrl` cannot serve as the model endpoint's base URL ("it has no scheme (such as
// https://)", "it has no path; ..." for a URL that ends at its host or port, or libcurl's reason for refusing it or it followed by "chat/completions"), or
// nothing when it can. Sends nothing.
std::optional<std::string> baseUrlProblem(const std::string& baseUrl);
