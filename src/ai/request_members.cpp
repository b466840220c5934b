/*
 * Puts the optional members into a chat request and works out from a 400 reply which of them the
 * endpoint would not take. addRequestMembers returns a mask of what it added, and
 * AiClient::chatCompletion intersects that with the result of refusedMembers. MemberRefusals keeps
 * the bits given up for the run, and a request built with that mask goes out without those
 * members.
 */
#include "ai/request_members.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace {

// refusedMembers and MemberRefusals::drop both walk this list, so a member missing from it would
// be neither recognised in a refusal nor announced.
constexpr std::array<OptionalMember, 2> kOptionalMembers = {OptionalMember::Thinking,
                                                            OptionalMember::ResponseFormat};

bool isWordByte(char c) {
    // The cast matters: isalnum is undefined for a negative char, which a UTF-8 byte in a message
    // can be.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// Whether `word` stands in `text` with no letter, digit or "_" right before or after it.
bool namesWord(std::string_view text, std::string_view word) {
    // A rejected match moves the search on by one byte: in "thinking_mode, thinking" the hit at 0
    // fails on the "_" after it, and the one at 15 counts.
    for (std::size_t at = text.find(word); at != std::string_view::npos;
         at = text.find(word, at + 1)) {
        const std::size_t end = at + word.size();
        if ((at == 0 || !isWordByte(text[at - 1])) &&
            (end == text.size() || !isWordByte(text[end]))) {
            return true;
        }
    }
    return false;
}

// How endpoints word a member they do not take, lower-cased.
bool saysNotTaken(std::string_view message) {
    static constexpr std::array<std::string_view, 5> kPhrases = {
        "unrecognized", "unrecognised", "unknown", "not supported", "unsupported"};
    return std::any_of(kPhrases.begin(), kPhrases.end(), [message](std::string_view phrase) {
        return message.find(phrase) != std::string_view::npos;
    });
}

}  // namespace

std::string_view memberName(OptionalMember member) {
    return member == OptionalMember::Thinking ? "thinking" : "response_format";
}

std::string droppedMemberLine(OptionalMember member) {
    const std::string setting =
        member == OptionalMember::Thinking ? "OPENAI_THINKING" : "OPENAI_RESPONSE_FORMAT";
    return "The model endpoint refused the request member \"" + std::string(memberName(member)) +
           "\"; it is left out for this run (" + setting + "=omit makes that permanent)";
}

json reviewSchemaFormat() {
    // The JSON library turns a braced list into an object only when every element is a pair
    // starting with a string, so {"integer", "null"} stays an array.
    const json issue = {
        {"type", "object"},
        {"properties",
         {{"severity", {{"type", "string"}, {"enum", {"critical", "high", "medium", "low"}}}},
          {"line", {{"type", {"integer", "null"}}}},
          {"description", {{"type", "string"}}},
          {"suggested_fix", {{"type", "string"}}}}},
        {"required", {"severity", "line", "description", "suggested_fix"}},
        {"additionalProperties", false}};
    const json schema = {
        {"type", "object"},
        {"properties",
         {{"summary", {{"type", "string"}}}, {"issues", {{"type", "array"}, {"items", issue}}}}},
        {"required", {"summary", "issues"}},
        {"additionalProperties", false}};
    return {{"type", "json_schema"},
            {"json_schema", {{"name", "code_review"}, {"strict", true}, {"schema", schema}}}};
}

unsigned addRequestMembers(json& request, const RequestMembers& members, unsigned dropped,
                           bool jsonMode) {
    unsigned added = 0;
    if (members.thinking != RequestMembers::Thinking::Omit &&
        (dropped & bitOf(OptionalMember::Thinking)) == 0) {
        request["thinking"] = {{"type", members.thinking == RequestMembers::Thinking::Enabled
                                            ? "enabled"
                                            : "disabled"}};
        added |= bitOf(OptionalMember::Thinking);
    }
    if (jsonMode && members.responseFormat != RequestMembers::ResponseFormat::Omit &&
        (dropped & bitOf(OptionalMember::ResponseFormat)) == 0) {
        request["response_format"] =
            members.responseFormat == RequestMembers::ResponseFormat::JsonSchema
                ? reviewSchemaFormat()
                : json{{"type", "json_object"}};
        added |= bitOf(OptionalMember::ResponseFormat);
    }
    // This member has no bit: `dropped` cannot hold it back, and the returned mask does not
    // mention it.
    if (members.maxTokens) {
        request["max_tokens"] = *members.maxTokens;
    }
    return added;
}

unsigned refusedMembers(long status, const std::string& body) {
    if (status != 400) {
        return 0;
    }
    const json reply = json::parse(body, nullptr, false);
    if (!reply.is_object()) {
        return 0;
    }
    const auto wrapped = reply.find("error");
    // An "error" that is present but no object, such as a plain string, ends in 0 below; the body
    // itself is then not examined.
    const json& error = wrapped != reply.end() ? *wrapped : reply;
    if (!error.is_object()) {
        return 0;
    }
    unsigned refused = 0;
    const auto param = error.find("param");
    const auto message = error.find("message");
    std::string lowered;
    if (message != error.end() && message->is_string()) {
        lowered = message->get<std::string>();
        std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    // Without a string "message" the text is empty and this is false, leaving "param" alone to
    // decide.
    const bool notTaken = saysNotTaken(lowered);
    for (OptionalMember member : kOptionalMembers) {
        const bool isParam = param != error.end() && param->is_string() &&
                             param->get_ref<const std::string&>() == memberName(member);
        // A matching "param" is enough by itself, whereas a name in the message needs one of the
        // phrases as well. Both members can be reported from one reply.
        if (isParam || (notTaken && namesWord(lowered, memberName(member)))) {
            refused |= bitOf(member);
        }
    }
    return refused;
}

std::vector<OptionalMember> MemberRefusals::drop(unsigned members) {
    // The old mask comes back from the same atomic step that sets the bits, so when two workers
    // drop a member at once, one alone sees its bit clear. With mask 1, drop(3) leaves 3 and
    // returns just ResponseFormat.
    const unsigned before = mask.fetch_or(members, std::memory_order_acq_rel);
    std::vector<OptionalMember> first;
    for (OptionalMember member : kOptionalMembers) {
        if ((members & bitOf(member)) != 0 && (before & bitOf(member)) == 0) {
            first.push_back(member);
        }
    }
    return first;
}
