/*
 * Assembles what is sent to the model: a system prompt picked by language with a shared format
 * instruction appended, and a two-message array that carries the file's content between a fixed
 * prefix and suffix.
 */
#include "analysis/review_prompts.h"

namespace prompts {

std::string systemPromptFor(int language) {
    std::string_view expert;
    switch (language) {
        case Cpp: expert = kCppExpert; break;
        case CSharp: expert = kCSharpExpert; break;
        case Php: expert = kPhpExpert; break;
        case Lua: expert = kLuaExpert; break;
        case GLua: expert = kGLuaExpert; break;
        default: expert = kGenericExpert; break;
    }
    // CodeAnalyzer hashes the finished prompt into its cache key, so changing either part means
    // stored reviews are no longer found.
    std::string prompt;
    prompt.reserve(expert.size() + kFormatInstruction.size());
    prompt.append(expert).append(kFormatInstruction);
    return prompt;
}

json reviewMessages(const std::string& systemPrompt, const std::string& content) {
    std::string userMessage;
    userMessage.reserve(kUserMessagePrefix.size() + content.size() + kUserMessageSuffix.size());
    userMessage.append(kUserMessagePrefix).append(content).append(kUserMessageSuffix);
    return json::array({
        {{"role", "system"}, {"content", systemPrompt}},
        {{"role", "user"}, {"content", std::move(userMessage)}},
    });
}

}  // namespace prompts
