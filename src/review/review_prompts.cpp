/*
 * Builds the system prompt from an expert text, the reply format and an optional paragraph, and
 * wraps the code in the two messages of a request. The pieces are joined without separators, so
 * any space or line feed between them must be in the constants themselves.
 */
#include "review/review_prompts.h"

namespace prompts {

std::string systemPromptFor(int language) {
    // Indexed by the language value, so the order must follow the constants from Cpp to GLua.
    static constexpr std::string_view kExperts[] = {kCppExpert, kCSharpExpert, kPhpExpert,
                                                    kLuaExpert, kGLuaExpert};
    const std::string_view expert =
        language >= Cpp && language <= GLua ? kExperts[language] : kGenericExpert;
    std::string prompt;
    prompt.reserve(expert.size() + kFormatInstruction.size());
    prompt.append(expert).append(kFormatInstruction);
    return prompt;
}

std::string systemPromptFor(int language, std::string_view paragraph) {
    return systemPromptFor(language).append(paragraph);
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
