#include "analysis/language.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace {

struct ExtensionCase {
    std::string extension;
    bool supported;
};

void PrintTo(const ExtensionCase& c, std::ostream* os) {
    *os << '"' << c.extension << '"';
}

class SupportedExtension : public testing::TestWithParam<ExtensionCase> {};

TEST_P(SupportedExtension, MatchesTheNineExtensionsWithoutRegardToCase) {
    EXPECT_EQ(isSupportedSourceExtension(GetParam().extension), GetParam().supported)
        << "extension \"" << GetParam().extension << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SupportedExtension,
    testing::Values(
        // The nine, in their own case and folded from upper or mixed case.
        ExtensionCase{".cpp", true}, ExtensionCase{".hpp", true}, ExtensionCase{".h", true},
        ExtensionCase{".c", true}, ExtensionCase{".cc", true}, ExtensionCase{".cxx", true},
        ExtensionCase{".cs", true}, ExtensionCase{".php", true}, ExtensionCase{".lua", true},
        ExtensionCase{".CPP", true}, ExtensionCase{".Lua", true}, ExtensionCase{".HpP", true},
        ExtensionCase{".PHP", true}, ExtensionCase{".C", true},
        // Close relatives that are not sources of this reviewer.
        ExtensionCase{".hh", false}, ExtensionCase{".hxx", false}, ExtensionCase{".c++", false},
        ExtensionCase{".inl", false}, ExtensionCase{".cppm", false}, ExtensionCase{".luac", false},
        ExtensionCase{".css", false}, ExtensionCase{".txt", false},
        // Whole-string comparison: no dot, no prefix or suffix match, nothing empty.
        ExtensionCase{"cpp", false}, ExtensionCase{"", false}, ExtensionCase{".", false},
        ExtensionCase{".cpp ", false}, ExtensionCase{"x.cpp", false}, ExtensionCase{".cp", false},
        // Only A-Z fold: a non-ASCII byte never turns into an ASCII letter.
        ExtensionCase{".\xC3\x87pp", false}));

struct LanguageCase {
    std::string path;
    Language expected;
};

void PrintTo(const LanguageCase& c, std::ostream* os) {
    *os << '"' << c.path << '"';
}

class PathLanguage : public testing::TestWithParam<LanguageCase> {};

TEST_P(PathLanguage, FollowsTheLastExtensionAndTheLuaMarkers) {
    EXPECT_EQ(languageOfPath(GetParam().path), GetParam().expected)
        << "path \"" << GetParam().path << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Table, PathLanguage,
    testing::Values(LanguageCase{"src/Main.CPP", Cpp}, LanguageCase{"include/util.h", Cpp},
                    LanguageCase{"lib/x.c", Cpp}, LanguageCase{"a/b.cc", Cpp},
                    LanguageCase{"a/b.HPP", Cpp}, LanguageCase{"a/b.cxx", Cpp},
                    LanguageCase{"Program.cs", CSharp}, LanguageCase{"web/index.PHP", Php},
                    LanguageCase{"scripts/init.lua", Lua},
                    // Garry's Mod markers anywhere in the path, also inside longer words.
                    LanguageCase{"server/garrysmod/lua/autorun/init.lua", GLua},
                    LanguageCase{"srv/addons/admin/sv_init.lua", GLua},
                    LanguageCase{"tools/glua_scripts/x.lua", GLua},
                    LanguageCase{"my_addons/x.lua", GLua}, LanguageCase{"lib/myglua.lua", GLua},
                    LanguageCase{"/home/u/garrysmod/x.lua", GLua},
                    // The extension is folded, the markers are not.
                    LanguageCase{"srv/addons/admin/SV_INIT.LUA", GLua},
                    LanguageCase{"GarrysMod/Lua/init.lua", Lua}, LanguageCase{"Addons/x.lua", Lua},
                    // The last dot decides; leading-dot names and dotless names have no extension.
                    LanguageCase{"archive.tar.lua", Lua}, LanguageCase{"x.lua.txt", Unknown},
                    LanguageCase{"x.cpp.bak", Unknown}, LanguageCase{".lua", Unknown},
                    LanguageCase{"dir/.cpp", Unknown}, LanguageCase{"Makefile", Unknown},
                    LanguageCase{"src.cpp/readme", Unknown}, LanguageCase{"src/", Unknown},
                    LanguageCase{"", Unknown},
                    // Markers only matter once the extension is ".lua".
                    LanguageCase{"addons/readme.txt", Unknown}, LanguageCase{"addons/x.cpp", Cpp},
                    LanguageCase{"addons/x.hh", Unknown}));

}  // namespace
