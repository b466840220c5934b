#pragma once

#include <string>
#include <string_view>

// A file's language. The numbers are part of the report format and select the review prompt.
enum Language : int {
    Cpp = 0,  // C and C++ sources and headers
    CSharp = 1,
    Php = 2,
    Lua = 3,
    GLua = 4,  // Lua written for Garry's Mod
    Unknown = 5,
};

// What std::filesystem::path(path).extension() gives, without building a path: from the last
// "." of the last component, unless that component starts with it or is "..".
std::string_view extensionOf(std::string_view path);

// True when the extension (with its dot, as std::filesystem gives it) is one of the nine
// supported ones, compared without regard to ASCII letter case.
bool isSupportedSourceExtension(const std::string& extension);

// The language of a path, by its last extension; a ".lua" path that contains "garrysmod",
// "addons" or "glua" anywhere (case-sensitive) is GLua. The markers are looked for in the
// absolute form of the path (a relative path is taken from the working directory, links are not
// resolved), so the spelling of the reviewed folder does not change a file's language.
Language languageOfPath(const std::string& path);
