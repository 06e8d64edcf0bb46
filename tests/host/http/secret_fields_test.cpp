#include "host/http/secret_fields.h"

#include "common/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace raven {
namespace {

// The names as Linkwisp declares them.
constexpr const char *kLinkwispFields = "param_authKey,param_password,param_key";
const SecretFieldNames kLinkwispNames = {"param_authkey", "param_password", "param_key"};

TEST(SecretFields, KeyFieldsOfAFormAreMasked) {
    struct Case {
        const char *body;
        const char *want;
    };
    const Case cases[] = {
        {"param_url=%2Fabc&param_password=s1&param_type=creat&param_authKey=alpha",
         "param_url=%2Fabc&param_password=******&param_type=creat&param_authKey=******"},
        {"param_authKey=alpha&param_url=/a&param_key=k%26e+y", "param_authKey=******&param_url=/a&param_key=******"},
        {"param%5Fkey=k1&param_%4B%45%59=k2&PARAM_PASSWORD=k3", "param%5Fkey=******&param_%4B%45%59=******&PARAM_PASSWORD=******"},
        {"xparam_key=k", "xparam_key=******"},                              // the plug-in finds it there too
        {"param_url=a%26param_key%3Dk", "param_url=******"},                 // decodes to a second field
        {"param_key=&param_url=/a", "param_key=&param_url=/a"},              // nothing to hide
        {"param_keys=a&key=b&param_key", "param_keys=a&key=b&param_key"},
        {"param_content=<p>a=b&amp;</p>", "param_content=<p>a=b&amp;</p>"},
        {"", ""},
        {"&&=&", "&&=&"},
        {"param_key=k&", "param_key=******&"},
    };
    for (const Case &c : cases) EXPECT_EQ(maskSecretFields(c.body, kLinkwispNames), c.want) << c.body;
}

TEST(SecretFields, OnlyNamedFieldsAreMasked) {
    const std::string body = "param_key=k&pin=1&x=a%26pin%3D2";
    EXPECT_EQ(maskSecretFields(body, {}), body);
    EXPECT_EQ(maskSecretFields(body, {"pin"}), "param_key=k&pin=******&x=******");
    EXPECT_EQ(maskSecretFields(body, {"other"}), body);
}

TEST(SecretFields, BodyForLogIsMaskedEscapedAndCapped) {
    declareSecretFields(kLinkwispFields);
    EXPECT_EQ(bodyForLog("param_key=k&x=\x1b[2J\r\n1"), "param_key=******&x=\\x1b[2J\\x0d\\x0a1");
    EXPECT_EQ(bodyForLog("t=\xE4\xB8\xAD"), "t=\xD6\xD0");  // 中, UTF-8 in, GBK out

    std::string big = "param_password=secret&t=" + std::string(8 * 1024 * 1024, 'x');
    EXPECT_EQ(bodyForLog(big), "param_password=******&t=" + std::string(kLoggedValueLimit - 24, 'x') + "...[" +
                                   std::to_string(big.size() - kLoggedValueLimit) + " bytes left out]");
    // A cut in the middle of a UTF-8 character goes back to its start.
    std::string chinese = std::string(kLoggedValueLimit - 1, 'a') + "\xE4\xB8\xAD";
    EXPECT_EQ(bodyForLog(chinese), std::string(kLoggedValueLimit - 1, 'a') + "...[3 bytes left out]");
    // A secret cut by the limit shows none of it.
    std::string cut = std::string(kLoggedValueLimit - 12, 'a') + "&param_key=secretsecret";
    EXPECT_EQ(bodyForLog(cut).find("sec"), std::string::npos);
}

// A debug line masks what some plug-in declared and nothing else.
TEST(SecretFields, BodyForLogMasksDeclaredNamesOnly) {
    EXPECT_EQ(bodyForLog("never_declared_field=v"), "never_declared_field=v");
    declareSecretFields("declared_in_this_test");
    EXPECT_EQ(bodyForLog("declared_in_this_test=v&never_declared_field=v"),
              "declared_in_this_test=******&never_declared_field=v");
}

}  // namespace
}  // namespace raven
