#include "app/settings.h"

#include "app/config.h"

Settings Settings::resolve(const std::string& commandLine) {
    Settings settings;
    settings.dataPath = getConfigValue("DATA_PATH", commandLine, ".");
    settings.uploadUrl = getConfigValue("DATA_UPLOAD_URL", commandLine, "");
    settings.authToken = getConfigValue("DATA_AUTH_TOKEN", commandLine, "");
    settings.cachePath = getConfigValue("DATA_CACHE_PATH", commandLine, kDefaultCachePath);
    settings.apiKey = getConfigValue("OPENAI_API_KEY", commandLine, "");
    settings.apiUrl = getConfigValue("OPENAI_API_URL", commandLine, kDefaultApiUrl);
    settings.model = getConfigValue("OPENAI_MODEL", commandLine, kDefaultModel);
    return settings;
}
