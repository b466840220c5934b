#include "scan/language.h"

#include <filesystem>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/working_directory.h"

namespace {

namespace fs = std::filesystem;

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
    const WorkingDirectory root("/");  // relative paths: only their own text holds markers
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

TEST(PathLanguage, MarkersAreLookedForInTheAbsoluteSpelling) {
    const TempDir tree;
    const fs::path game = tree.path() / "garrysmod/gamemodes/arena";
    const fs::path tools = tree.path() / "glua_tools/sub";
    fs::create_directories(game);
    fs::create_directories(tools);
    fs::create_directories(tree.path() / "plain");
    const std::string plain = (tree.path() / "plain/x.lua").string();
    struct Case {
        fs::path workingDirectory;
        std::string path;
        Language expected;
    };
    const Case cases[] = {
        // Inside the game's tree, however the folder is spelled.
        {game, "init.lua", GLua},
        {game, "./gamemode/init.lua", GLua},
        {game / "..", "arena/init.lua", GLua},
        {game, (game / "init.lua").string(), GLua},
        // Outside it: "." and ".." are folded before the markers are looked for...
        {tools, "../../plain/x.lua", Lua},
        {tree.path() / "plain", "x.lua", Lua},
        // ...while an absolute path is taken as it is written, as before.
        {tools, plain, Lua},
        {tools, (tools / "../../plain/x.lua").string(), GLua},
        // Only ".lua" files look at markers at all.
        {game, "init.cpp", Cpp},
    };
    for (const Case& c : cases) {
        const WorkingDirectory cwd(c.workingDirectory);
        EXPECT_EQ(languageOfPath(c.path), c.expected) << c.path << " from " << c.workingDirectory;
    }
}

}  // namespace
