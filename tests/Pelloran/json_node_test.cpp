// The JSON node over the web services' replies.

#include <gtest/gtest.h>

#include "Kestrune/utils/JsonNode.h"

namespace {

using kestrune::JsonNode;

TEST(JsonNodeTest, WalksARepliesMembersAndElements) {
    JsonNode root(
        R"({"code": 200, "Result": [{"softType": "1", "version": 2.9}, {"softType": 3}], "msg": null})");
    ASSERT_TRUE(root.isObject());
    EXPECT_TRUE(root.has("code"));
    EXPECT_TRUE(root.has("result"));  // the library's lookup ignores letter case
    EXPECT_EQ(root["code"].asInt(), 200);
    JsonNode& result = root["result"];
    ASSERT_TRUE(result.isArray());
    EXPECT_EQ(result.size(), 2);
    EXPECT_EQ(result[0]["softType"].asString(), "1");
    EXPECT_EQ(result[0]["version"].asInt(), 2);  // fraction dropped
    EXPECT_EQ(result[1]["softType"].asInt(), 3);
    EXPECT_EQ(result[1]["softType"].asString(), "");
    EXPECT_EQ(result[0]["softType"].asInt(), 0x1FFFFFFF);  // a string is no number
    EXPECT_EQ(&result[0], &root["result"][0]);             // made once, then cached
    EXPECT_EQ(&root["code"]["x"], &JsonNode::nullNode());  // a key on a number
    EXPECT_EQ(&result["x"], &JsonNode::nullNode());        // a key on an array
    EXPECT_EQ(&root[0], &JsonNode::nullNode());            // an index on an object
}

TEST(JsonNodeTest, OneMemberUnderTwoSpellingsIsOneNode) {
    {
        JsonNode root(R"({"data": {"path": "a"}, "md5": null})");
        JsonNode& lower = root["data"];
        EXPECT_EQ(&root["DATA"], &lower);
        EXPECT_EQ(&root["Data"]["PATH"], &lower["path"]);
        EXPECT_EQ(&root[std::string("md5\0x", 5)], &root["MD5"]);  // the name ends at its NUL
        EXPECT_EQ(root["DATA"]["path"].asString(), "a");
    }  // each item is detached and freed once
    JsonNode root(R"({"a": 1})");
    JsonNode& added = root["New"];  // a missing member, added as null
    EXPECT_EQ(&root["new"], &added);
}

TEST(JsonNodeTest, MissingMembersAndElementsAreAddedAsNull) {
    JsonNode root(R"({"list": [1, null], "full": [1, 2]})");
    ASSERT_FALSE(root.has("a"));
    JsonNode& a = root["a"];
    EXPECT_TRUE(root.has("a"));
    EXPECT_EQ(&root["a"], &a);
    EXPECT_FALSE(a.isObject());

    JsonNode& reused = root["list"][5];  // the trailing null is taken
    EXPECT_EQ(root["list"].size(), 2);
    EXPECT_EQ(&root["list"][1], &reused);
    root["full"][5];  // a null is appended
    EXPECT_EQ(root["full"].size(), 3);

    JsonNode fresh;  // a null item turns into what the first subscript needs
    fresh["k"];
    EXPECT_TRUE(fresh.isObject());
    JsonNode list;
    list[0];
    EXPECT_TRUE(list.isArray());
    EXPECT_EQ(list.size(), 1);
}

TEST(JsonNodeTest, TextsThatDoNotParse) {
    for (const char* text : {"", "{\"a\": ", "nonsense", "[1, 2"}) {
        SCOPED_TRACE(text);
        JsonNode root(text);
        EXPECT_FALSE(root.isObject());
        EXPECT_FALSE(root.isArray());
        EXPECT_FALSE(root.has("a"));
        EXPECT_EQ(root.size(), 0);
        EXPECT_EQ(&root["a"], &JsonNode::nullNode());
        EXPECT_EQ(&root[0], &JsonNode::nullNode());
    }
    const std::string text = "{\"a\": 1,, }";
    JsonNode broken{std::string(text)};  // the parsed copy dies right after the parse
    const std::string error = JsonNode::lastError();
    ASSERT_FALSE(error.empty());
    EXPECT_EQ(text.substr(text.size() - error.size()), error);  // a tail of the text, kept by value
}

TEST(JsonNodeTest, TheSharedNullNodeNeverChanges) {
    JsonNode& null = JsonNode::nullNode();
    EXPECT_EQ(&null["a"], &null);
    EXPECT_EQ(&null[3], &null);
    EXPECT_FALSE(null.isObject());
    EXPECT_FALSE(null.isArray());
    EXPECT_FALSE(null.has("a"));
    EXPECT_EQ(null.asInt(), 0x1FFFFFFF);
    EXPECT_EQ(null.asString(), "");
}

}  // namespace
