/*
 * Tests the process-wide registry of secret field names. `declareSecretFields` takes a
 * comma-separated list, which is trimmed, lower-cased, stripped of empty items and kept once
 * across calls. `secretFieldNames` returns a snapshot that later declarations leave unchanged.
 */
#include "host/http/secret_field_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace raven {
namespace {

// Exact, case-sensitive match, so it can tell whether the stored form was lower-cased.
bool holds(const SecretFieldNames &names, const std::string &name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The registry is the process's: each test uses names of its own.
TEST(SecretFieldNames, DeclaredNamesAreTrimmedLowerCasedAndKeptOnce) {
    // The tab-led "ALPHA_KEY" repeats " Alpha_Key " once both are trimmed and lower-cased.
    declareSecretFields(" Alpha_Key ,beta_code,, ,\tALPHA_KEY");
    declareSecretFields("beta_code");
    const auto names = secretFieldNames();
    EXPECT_TRUE(holds(*names, "alpha_key"));
    EXPECT_TRUE(holds(*names, "beta_code"));
    EXPECT_FALSE(holds(*names, "Alpha_Key"));
    EXPECT_FALSE(holds(*names, ""));
    // The count stays 1 even though alpha_key appears twice in one list and beta_code is declared
    // in two calls.
    EXPECT_EQ(std::count(names->begin(), names->end(), "alpha_key"), 1);
    EXPECT_EQ(std::count(names->begin(), names->end(), "beta_code"), 1);
}

TEST(SecretFieldNames, ASnapshotStaysAsItWas) {
    const auto before = secretFieldNames();
    declareSecretFields("gamma_secret");
    // The earlier snapshot does not gain the new name; a fresh read does.
    EXPECT_FALSE(holds(*before, "gamma_secret"));
    EXPECT_TRUE(holds(*secretFieldNames(), "gamma_secret"));
}

// Plug-ins declare on the console thread while request threads read.
TEST(SecretFieldNames, DeclaringWhileReadingLosesNoName) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                declareSecretFields("race_" + std::to_string(t) + "_" + std::to_string(i));
                // Each thread has already declared a name before it reads, so no snapshot it sees
                // can be empty.
                EXPECT_FALSE(secretFieldNames()->empty());
            }
        });
    }
    for (std::thread &th : threads) th.join();
    const auto names = secretFieldNames();
    // All 200 names from the four threads must survive, so no declaration may overwrite another's.
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 50; ++i)
            EXPECT_TRUE(holds(*names, "race_" + std::to_string(t) + "_" + std::to_string(i))) << t << " " << i;
}

}  // namespace
}  // namespace raven
