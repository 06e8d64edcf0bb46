#include "plugins/linkwisp/key_hash.h"

#include <gtest/gtest.h>

using namespace raven::linkwisp;

TEST(KeyHash, HashedKeysVerifyAndAreSalted) {
    std::string a = hashKey("s3cret");
    std::string b = hashKey("s3cret");
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.rfind("pbkdf2-sha256$", 0), 0u);
    EXPECT_EQ(a.find("s3cret"), std::string::npos);
    EXPECT_NE(a, b);  // fresh salt each time
    EXPECT_TRUE(verifyKey(a, "s3cret"));
    EXPECT_TRUE(verifyKey(b, "s3cret"));
    EXPECT_FALSE(verifyKey(a, "s3cre"));
    EXPECT_FALSE(verifyKey(a, "s3cret "));
    EXPECT_FALSE(verifyKey(a, ""));
    EXPECT_FALSE(verifyKey(a, a));  // the stored text itself is no key
}

TEST(KeyHash, ClearRowsOfOlderFilesStillVerify) {
    EXPECT_TRUE(verifyKey("oldkey", "oldkey"));
    EXPECT_FALSE(verifyKey("oldkey", "oldke"));
    EXPECT_FALSE(verifyKey("oldkey", "o"));
    EXPECT_FALSE(verifyKey("", ""));
    EXPECT_FALSE(verifyKey("", "x"));
    // Broken hash texts are compared as clear text, never as a hash.
    EXPECT_FALSE(verifyKey("pbkdf2-sha256$0$00$00", "x"));
    EXPECT_TRUE(verifyKey("pbkdf2-sha256$x", "pbkdf2-sha256$x"));
}

TEST(KeyHash, ConstantTimeEqualsIsPlainEquality) {
    EXPECT_TRUE(constantTimeEquals("abc", "abc"));
    EXPECT_TRUE(constantTimeEquals("", ""));
    EXPECT_FALSE(constantTimeEquals("abc", "abd"));
    EXPECT_FALSE(constantTimeEquals("abc", "ab"));
    EXPECT_FALSE(constantTimeEquals("", "a"));
}

TEST(SuperPassword, OnlyAWholeEntryPasses) {
    const std::string list = "alpha,beta42,";
    struct Case {
        std::string key;
        bool ok;
    } cases[] = {
        {"alpha", true}, {"beta42", true},
        {"a", false},        // a single character of an entry
        {"pha", false},      // the tail of an entry
        {"alp", false},      // the head of an entry
        {"alpha,beta42", false}, {"ha,beta42", false}, {",", false}, {"", false}, {"ALPHA", false},
    };
    for (const auto &c : cases) EXPECT_EQ(isSuperPassword(list, c.key), c.ok) << c.key;
}

// Every byte counts, a zero byte and what follows it too.
TEST(KeyHash, ZeroBytesAreNeverIgnored) {
    using namespace std::string_literals;
    const std::string hashed = hashKey("s1");
    ASSERT_FALSE(hashed.empty());
    for (const std::string &key : {"s1\0"s, "s1\0\0"s, "s1\0junk"s, "\0s1"s, "s\0" "1"s}) {
        EXPECT_FALSE(verifyKey(hashed, key)) << key.size();
        EXPECT_FALSE(verifyKey("s1", key)) << key.size();  // a clear key of an older row
        EXPECT_FALSE(constantTimeEquals("s1", key)) << key.size();
        EXPECT_FALSE(isSuperPassword("alpha,s1,", key)) << key.size();
    }
    EXPECT_TRUE(verifyKey(hashed, "s1"));
    // HMAC would hash "k" and "k\0" alike: such a key is never hashed.
    EXPECT_EQ(hashKey("k\0"s), "");
}

TEST(SuperPassword, EmptyListAcceptsNone) {
    EXPECT_FALSE(isSuperPassword(",", ","));
    EXPECT_FALSE(isSuperPassword(",", ""));
    EXPECT_FALSE(isSuperPassword(",,", "x"));
    EXPECT_TRUE(isSuperPassword("x,,", "x"));
}

TEST(MaskSecret, NeverShowsTheSecret) {
    EXPECT_EQ(maskSecret(""), "");
    EXPECT_EQ(maskSecret("k"), "******");
    EXPECT_EQ(maskSecret("a-long-secret-value"), "******");
}
