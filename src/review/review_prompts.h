#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "scan/language.h"

using json = nlohmann::json;

// The texts sent to the model. They feed the cache key: changing a byte of any of them makes
// every stored review of that language a miss.
namespace prompts {

inline constexpr std::string_view kCppExpert =
    "You are a Senior C++ Expert. Focus on memory leaks, buffer overflows, RAII, pointers, and "
    "modern C++ standards (C++11/14/17/20). ";
inline constexpr std::string_view kCSharpExpert =
    "You are a Senior C#/.NET Expert. Focus on async/await deadlocks, LINQ performance, memory "
    "management (IDisposable), null-safety, and security. ";
inline constexpr std::string_view kPhpExpert =
    "You are a Senior PHP Security Expert. Focus on SQL injections, XSS, file inclusion "
    "vulnerabilities, strict types, and modern PHP 8.x features. ";
inline constexpr std::string_view kLuaExpert =
    "You are a Senior Lua Expert. Focus on global variable pollution, metatables, coroutines, and "
    "performance optimizations. ";
inline constexpr std::string_view kGLuaExpert =
    "You are a Senior Garry's Mod (GLua) Expert. Focus on server/client separation (net "
    "library), exploits (such as user input validation), hook performance, and entity "
    "management. ";
inline constexpr std::string_view kGenericExpert = "You are a Senior Software Engineer. ";

// The reply shape demanded of the model; begins with a line feed, 13 lines in all.
inline constexpr std::string_view kFormatInstruction =
    "\n"
    "        You MUST reply in exactly the following JSON format, without any extra text or "
    "markdown blocks:\n"
    "        {\n"
    "          \"summary\": \"Brief summary of the overall code quality\",\n"
    "          \"issues\": [\n"
    "            {\n"
    "              \"severity\": \"critical|high|medium|low\",\n"
    "              \"line\": 12,\n"
    "              \"description\": \"What is the problem?\",\n"
    "              \"suggested_fix\": \"How do we fix this?\"\n"
    "            }\n"
    "          ]\n"
    "        }";

// Appended to the system prompt when the code is sent with numbered lines: for a part of a file
// too large for one request, and for a whole file with REVIEW_LINE_NUMBERS=1. The part's
// paragraph is the same for every part of every file, so that where a part lies in its file is
// no part of its cache key.
inline constexpr std::string_view kExcerptParagraph =
    "\n\nThe code below is an excerpt of a larger file, not the whole file: it may begin or end "
    "in the middle of a construct, and what it uses may be defined elsewhere in the file. Every "
    "line is prefixed with its line number within the excerpt and \": \", which are not part of "
    "the code. In \"line\", cite those numbers.";
inline constexpr std::string_view kWholeFileParagraph =
    "\n\nThe code below is the whole file. Every line is prefixed with its line number and "
    "\": \", which are not part of the code. In \"line\", cite those numbers.";

inline constexpr std::string_view kUserMessagePrefix = "Analyze this code:\n```\n";
inline constexpr std::string_view kUserMessageSuffix = "\n```";

// The expert text of `language` followed by the format instruction; any value outside 0..4
// gets the generic expert.
std::string systemPromptFor(int language);
// systemPromptFor(language) followed by `paragraph`.
std::string systemPromptFor(int language, std::string_view paragraph);

// [{"role":"system","content":systemPrompt},{"role":"user","content":prefix+content+suffix}]
json reviewMessages(const std::string& systemPrompt, const std::string& content);

}  // namespace prompts
