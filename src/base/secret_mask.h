#pragma once

#include <string>
#include <string_view>

// The mask a secret is replaced by wherever a text about an exchange may show it (an endpoint
// echoing a refused key, a server message quoting a password).
inline constexpr std::string_view kSecretMask = "***";

// `text` with every occurrence of `secret` replaced by kSecretMask; unchanged for an empty
// secret.
inline std::string maskSecret(std::string text, std::string_view secret) {
    if (secret.empty()) {
        return text;
    }
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kSecretMask.size())) {
        text.replace(at, secret.size(), kSecretMask);
    }
    return text;
}
