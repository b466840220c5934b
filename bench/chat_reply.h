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

// The same with a review of five issues, one of each severity and one without a known one, as
// the memory and SARIF figures assume.
inline constexpr const char* kFiveIssueReplyBody =
    R"({"id":"bench","object":"chat.completion","model":"bench-model","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"{\"summary\":\"Readable code with five )"
    R"(problems.\",\"issues\":[{\"severity\":\"critical\",\"line\":3,\"description\":\")"
    R"(Buffer may overflow.\",\"suggested_fix\":\"Check the length first.\"},{\"severity\":)"
    R"(\"high\",\"line\":12,\"description\":\"Return value of a call is ignored.\",)"
    R"(\"suggested_fix\":\"Check the result and report failures.\"},{\"severity\":)"
    R"(\"medium\",\"line\":20,\"description\":\"Lock taken in the wrong order.\",)"
    R"(\"suggested_fix\":\"Take the locks in one order.\"},{\"severity\":\"low\",)"
    R"(\"line\":40,\"description\":\"Magic number in a loop bound.\",\"suggested_fix\":)"
    R"(\"Name the constant.\"},{\"severity\":\"minor\",\"line\":41,\"description\":)"
    R"(\"Comment does not match the code.\",\"suggested_fix\":\"Update the comment.\"}]}"},)"
    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":100,"completion_tokens":90,)"
    R"("total_tokens":190}})";

}  // namespace bench
