#include "app/run.h"

#include <exception>
#include <iostream>

#include "ai/ai_client.h"
#include "analysis/code_analyzer.h"
#include "app/config.h"
#include "app/report_delivery.h"
#include "app/settings.h"
#include "cache/analysis_cache.h"

namespace {

constexpr const char* kSeparator = "--------------------------------------------------\n";

}  // namespace

int runReviewer(int argc, const char* const* argv) {
    const std::string commandLine = joinCommandLine(argc, argv);
    Settings settings;
    try {
        settings = Settings::resolve(commandLine);
    } catch (const SettingError& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    // A component that cannot be built ends the run the same way as a failure of the scan or of
    // the delivery: one line on standard error and status 1.
    try {
        AiClient aiClient(settings.apiKey, settings.apiUrl);
        AnalysisCache analysisCache(settings.cachePath);
        CodeAnalyzer analyzer(aiClient, analysisCache, settings.model,
                              {.maxFileBytes = static_cast<std::size_t>(settings.maxFileBytes),
                               .useGitIgnore = settings.useGitIgnore,
                               .excludePatterns = settings.excludePatterns});

        std::cout << "Starting code analysis on folder: " << settings.dataPath << "\n";
        std::cout << kSeparator;
        const json report = analyzer.analyzeFolder(settings.dataPath);
        std::cout << kSeparator;
        return deliverReport(report, settings.dataPath, settings.uploadUrl, settings.authToken);
    } catch (const std::exception& error) {
        std::cerr << "Fatal error: " << error.what() << "\n";
        return 1;
    }
}
