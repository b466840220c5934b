#include "scan/language.h"

#include <array>
#include <filesystem>
#include <string_view>

namespace {

constexpr std::array<std::string_view, 6> kCppExtensions = {".cpp", ".hpp", ".h",
                                                            ".c",   ".cc",  ".cxx"};

// Lower-cases the ASCII letters only; every other byte, UTF-8 included, stays as it is.
std::string foldAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

bool isCppExtension(std::string_view folded) {
    for (std::string_view extension : kCppExtensions) {
        if (folded == extension) {
            return true;
        }
    }
    return false;
}

// The path as it would be spelled from the root: a relative one is joined to the working
// directory and its "." and ".." folded, without resolving links, so that a folder named ".",
// "../game" or by its full path gives its files the same markers. An absolute path stays as it
// is. When the working directory cannot be found, the path is used as given.
std::string absoluteSpelling(const std::string& path) {
    const std::filesystem::path given(path);
    if (given.is_absolute()) {
        return path;
    }
    std::error_code error;
    const std::filesystem::path located = std::filesystem::absolute(given, error);
    return error ? path : located.lexically_normal().string();
}

}  // namespace

std::string_view extensionOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") {
        return {};
    }
    return name.substr(dot);
}

bool isSupportedSourceExtension(const std::string& extension) {
    const std::string folded = foldAscii(extension);
    return isCppExtension(folded) || folded == ".cs" || folded == ".php" || folded == ".lua";
}

Language languageOfPath(const std::string& path) {
    const std::string extension = foldAscii(std::string(extensionOf(path)));
    if (isCppExtension(extension)) {
        return Cpp;
    }
    if (extension == ".cs") {
        return CSharp;
    }
    if (extension == ".php") {
        return Php;
    }
    if (extension != ".lua") {
        return Unknown;
    }
    const std::string located = absoluteSpelling(path);
    for (std::string_view marker : {"garrysmod", "addons", "glua"}) {
        if (located.find(marker) != std::string::npos) {
            return GLua;
        }
    }
    return Lua;
}
