#include "report/output_file.h"

#include <iostream>
#include <system_error>

#include "base/atomic_file.h"

int writeOutputFile(const std::string& path, const std::string& text, const char* what) {
    try {
        AtomicFile file(path);
        file.write(text);
        file.commit();
    } catch (const std::system_error& error) {
        std::cerr << "Failed to write " << what << " '" << path << "': " << error.code().message()
                  << "\n";
        return 1;
    }
    return 0;
}
