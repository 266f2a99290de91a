/*
 * Builds ordered_json values in memory and compares the exact text that the compact and the pretty
 * writer make of them. One settings-shaped value goes through both layouts, and small values cover
 * escaping and broken UTF-8. The expected texts depend on ordered_json keeping its keys in the
 * order of insertion.
 */
#include "platform/json/writer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using dira::platform::json::write_compact;
using dira::platform::json::write_pretty;
using nlohmann::ordered_json;

ordered_json settings_like() {
  ordered_json value;
  value["agentId"] = nullptr;
  value["account"] = {{"name", "Ada"}};
  value["startAtLogin"] = true;
  // Without an explicit array the new member would be null and print as such.
  value["watchedJobs"] = ordered_json::array();
  ordered_json job;
  job["jobId"] = "j1";
  job["startedAtUnix"] = 17;
  job["x"] = nullptr;
  // "jobs" starts out as null, and push_back turns a null value into an array.
  value["jobs"].push_back(job);
  value["empty"] = ordered_json::object();
  return value;
}

TEST(JsonWriter, CompactHasNoBlanks) {
  EXPECT_EQ(write_compact(settings_like()),
            R"({"agentId":null,"account":{"name":"Ada"},"startAtLogin":true,"watchedJobs":[],)"
            R"("jobs":[{"jobId":"j1","startedAtUnix":17,"x":null}],"empty":{}})");
}

TEST(JsonWriter, PrettyIndentsByTwoAndKeepsEmptyContainersOnOneLine) {
  EXPECT_EQ(write_pretty(settings_like()),
            "{\n"
            "  \"agentId\": null,\n"
            "  \"account\": {\n"
            "    \"name\": \"Ada\"\n"
            "  },\n"
            "  \"startAtLogin\": true,\n"
            "  \"watchedJobs\": [],\n"
            "  \"jobs\": [\n"
            "    {\n"
            "      \"jobId\": \"j1\",\n"
            "      \"startedAtUnix\": 17,\n"
            "      \"x\": null\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": {}\n"
            "}");
  // A container that is empty at the top level gets no line break either.
  EXPECT_EQ(write_pretty(ordered_json::object()), "{}");
  EXPECT_EQ(write_pretty(ordered_json::array()), "[]");
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  // The slash, DEL (0x7f) and the non-ASCII characters must pass unchanged; control characters
  // below 0x20 need an escape, and so do the quote and the backslash, in keys too.
  const ordered_json value = {{"k\"ey", "q\"b\\s/\n\t\x01\x1f\x7f \u00e9\U0001F600"}};
  EXPECT_EQ(write_compact(value),
            "{\"k\\\"ey\":\"q\\\"b\\\\s/\\n\\t\\u0001\\u001f\x7f \u00e9\U0001F600\"}");
}

TEST(JsonWriter, ReplacesInvalidUtf8InsteadOfThrowing) {
  // 0xff cannot occur in UTF-8, and e2 82 is a three-byte character cut short. Each becomes a
  // single U+FFFD, where the library's own dump() throws by default.
  const ordered_json value = {{"a",
                               "x\xff"
                               "y\xe2\x82"}};
  EXPECT_EQ(write_compact(value), "{\"a\":\"x\uFFFDy\uFFFD\"}");
  EXPECT_EQ(write_pretty(value), "{\n  \"a\": \"x\uFFFDy\uFFFD\"\n}");
}

}  // namespace
