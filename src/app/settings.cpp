#include "app/settings.h"

#include "app/config.h"
#include "app/setting_table.h"

Settings Settings::resolve(const std::string& commandLine) {
    Settings settings;
    for (const SettingRow& row : settingTable()) {
        row.fill(settings, getConfigValue(std::string(row.name), commandLine, row.defaultValue),
                 row);
    }
    return settings;
}
