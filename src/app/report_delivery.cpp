#include "app/report_delivery.h"

#include <iostream>
#include <system_error>

#include "app/atomic_file.h"
#include "http/http_client.h"

std::string reportFilePath(const std::string& folder) {
    if (!folder.empty() && folder.back() == '/') {
        return folder + kReportFileName;
    }
    return folder + '/' + kReportFileName;
}

std::string serializeReportFile(const json& report) {
    return report.dump(4, ' ', false, json::error_handler_t::replace);
}

std::string serializeUploadEnvelope(const json& report, const std::string& folder) {
    const json envelope = {{"project_path", folder}, {"report_data", report}};
    return envelope.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

int writeReportFile(const json& report, const std::string& folder) {
    const std::string path = reportFilePath(folder);
    const std::string text = serializeReportFile(report);
    try {
        AtomicFile file(path);
        file.write(text);
        file.commit();
    } catch (const std::system_error& error) {
        std::cerr << "Failed to write report '" << path << "': " << error.code().message() << "\n";
        return 1;
    }
    std::cout << "Analysis complete! Full report saved to '" << kReportFileName << "'.\n";
    return 0;
}

int uploadReport(const json& report, const std::string& folder, const std::string& uploadUrl,
                 const std::string& authToken) {
    HttpClient http;
    if (!authToken.empty()) {
        http.setHeader("Authorization", "Bearer " + authToken);
    }
    const std::string body = serializeUploadEnvelope(report, folder);
    if (http.post(uploadUrl, body, "application/json")) {
        std::cout << "Sent to server!\n";
        return 0;
    }
    std::cerr << "Failed to send to server!\n";
    return 1;
}

}  // namespace

int deliverReport(const json& report, const std::string& folder, const std::string& uploadUrl,
                  const std::string& authToken) {
    if (uploadUrl.empty()) {
        return writeReportFile(report, folder);
    }
    return uploadReport(report, folder, uploadUrl, authToken);
}
