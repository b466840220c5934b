#pragma once

namespace bench {

// What a model would answer: a chat completion whose content is a small review, the same for
// every file.
inline constexpr const char* kReviewReplyBody =
    R"({"id":"bench","object":"chat.completion","model":"bench-model","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"{\"summary\":\"Readable code with two small )"
    R"(problems.\",\"issues\":[{\"severity\":\"medium\",\"line\":12,\"description\":\"Return )"
    R"(value of a call is ignored.\",\"suggested_fix\":\"Check the result and report )"
    R"(failures.\"},{\"severity\":\"low\",\"line\":40,\"description\":\"Magic number in a )"
    R"(loop bound.\",\"suggested_fix\":\"Name the constant.\"}]}"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":100,"completion_tokens":60,"total_tokens":160}})";

}  // namespace bench
