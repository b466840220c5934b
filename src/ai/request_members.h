#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

// The members of a chat request beyond "messages" and "model", as the settings ask for them.
// The defaults give {"response_format":{"type":"json_object"},"thinking":{"type":"disabled"}}.
struct RequestMembers {
    enum class Thinking { Disabled, Enabled, Omit };             // OPENAI_THINKING
    enum class ResponseFormat { JsonObject, JsonSchema, Omit };  // OPENAI_RESPONSE_FORMAT
    Thinking thinking = Thinking::Disabled;
    ResponseFormat responseFormat = ResponseFormat::JsonObject;
    std::optional<long> maxTokens;  // OPENAI_MAX_TOKENS: sent as "max_tokens" when set
};

// A member an endpoint may refuse, and that a run can do without. Values are bits of a mask.
enum class OptionalMember : unsigned { Thinking = 1, ResponseFormat = 2 };
inline constexpr unsigned bitOf(OptionalMember member) {
    return static_cast<unsigned>(member);
}

// "thinking" or "response_format".
std::string_view memberName(OptionalMember member);
// The one line that says a member is left out for the rest of the run.
std::string droppedMemberLine(OptionalMember member);

// The strict json_schema "response_format" of a review: summary and issues of severity, line
// (an integer or null), description and suggested_fix, every property required and no others.
json reviewSchemaFormat();

// Adds the members of `members` to `request`, leaving out those whose bit is in `dropped`;
// "response_format" only when `jsonMode`. Returns the mask of the optional members it added.
unsigned addRequestMembers(json& request, const RequestMembers& members, unsigned dropped,
                           bool jsonMode);

// The optional members that a refusal names: a 400 whose error object (under "error", or the
// body itself as some local servers give it) has "param" "thinking" or "response_format", or
// whose "message" names one of them as unrecognised, unknown or not supported. 0 for any other
// reply.
unsigned refusedMembers(long status, const std::string& body);

// The members a run has left out since an endpoint refused them. Shared by every worker's
// client; safe to use from all of them at once.
class MemberRefusals {
  public:
    unsigned dropped() const { return mask.load(std::memory_order_acquire); }
    // Leaves the members of `members` out from now on. Returns those this call was the first to
    // leave out, so that each is announced once.
    std::vector<OptionalMember> drop(unsigned members);

  private:
    std::atomic<unsigned> mask{0};
};
