// ravenhost-plugtest: drives a plug-in in this process, with no sockets, and
// tells whether it keeps the contract. A thin front on ravenhost/plugtest.h.
#include "ravenhost/plugtest.h"
#include "tools/ravenhost-plugtest/report_output.h"
#include "tools/ravenhost-plugtest/step_reader.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace ravenhost::plugtest;

// Exit statuses: all expectations met, a request not met or a contract breach, a usage error.
constexpr int kPass = 0, kFail = 1, kUsage = 2;

const char kUsageText[] =
    "usage: ravenhost-plugtest [--json] [--bound MS] [--body-bytes N] PLUGIN.so\n"
    "                          [--cases FILE] [STEP...]\n"
    "  STEP: GET PATH | POST PATH, then any of\n"
    "          -H Name:value   --body TEXT   --https   --ip ADDRESS   --expect STATUS|none\n"
    "        --order LINE      a console line for the plug-in\n"
    "  --cases FILE  steps from a file, one per line (GET PATH, order LINE, and the\n"
    "                attributes header, body, https, ip, expect on lines of their own)\n"
    "  --bound MS    how long a request may go unanswered, or another call take (2000)\n"
    "  --body-bytes N  bytes of each answer body kept and shown (1048576)\n"
    "  body escapes: \\\\ \\r \\n \\t \\0 \\xHH\n"
    "Exit status: 0 every request as expected and no breach of the contract,\n"
    "1 otherwise, 2 a usage error.\n";

// The reason may quote argument text, so it is shown through terminalText like anything else the
// user typed.
int usage(const std::string &why) {
    std::cerr << "ravenhost-plugtest: " << terminalText(why) << "\n" << kUsageText;
    return kUsage;
}

// Accepts only a whole decimal integer from 1 to most. For example, "1500" passes, while "15ms"
// fails because parsing stops before the end, and "0" fails the lower bound.
bool readNumber(std::string_view text, long long most, long long &out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && out > 0 && out <= most;
}

// Reads in 64 KiB chunks and stops once the text passes kMaxCaseFileBytes. readCaseText then
// refuses the oversized text.
std::string readCases(const std::string &path, StepReader &reader) {
    std::ifstream in(path, std::ios::binary);
    std::string text;
    char chunk[64 * 1024];
    // One byte past the bound is enough to refuse the file.
    while (in && text.size() <= kMaxCaseFileBytes) {
        in.read(chunk, sizeof chunk);
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    // A stream that never reached end of file, such as one that failed to open, gives this
    // message.
    if (!in.eof()) return "cannot read " + path;
    std::string why = readCaseText(text, reader);
    // A message from readCaseText already starts with "line N:", so only the path is put in front
    // of it.
    return why.empty() ? why : path + ", " + why;
}

}  // namespace

int main(int argc, char **argv) {
    // The views point into argv, which stays valid for the whole of main.
    std::vector<std::string_view> args(argv + 1, argv + argc);
    bool json = false;
    Limits limits;
    std::string plugin;
    StepReader reader;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        // An option that needs a value but comes last fails this test and ends in the "unexpected"
        // usage error.
        bool hasValue = i + 1 < args.size();
        // value() advances i, so the loop does not read the consumed value as an argument again.
        auto value = [&] { return args[++i]; };
        std::string why;
        long long number = 0;
        if (a == "--help" || a == "-h") {
            std::cout << kUsageText;
            return kPass;
        } else if (a == "--json") {
            json = true;
        } else if (a == "--bound" && hasValue) {
            if (!readNumber(value(), 600000, number)) return usage("--bound takes milliseconds from 1 to 600000");
            limits.answerBound = std::chrono::milliseconds(number);
        } else if (a == "--body-bytes" && hasValue) {
            if (!readNumber(value(), static_cast<long long>(kMaxBodyBytes), number))
                return usage("--body-bytes takes 1 to " + std::to_string(kMaxBodyBytes));
            limits.bodyBytes = static_cast<std::size_t>(number);
        } else if (a == "--cases" && hasValue) {
            // Steps are only taken once the plug-in is named, so the first bare word is always the
            // plug-in and never a path.
            if (plugin.empty()) return usage("--cases comes after the plug-in");
            why = readCases(std::string(value()), reader);
        } else if ((a == "GET" || a == "POST") && hasValue) {
            if (plugin.empty()) return usage("the plug-in comes before the steps");
            why = reader.request(a, value());
        } else if (a == "--order" && hasValue) {
            if (plugin.empty()) return usage("the plug-in comes before the steps");
            why = reader.order(value());
        } else if ((a == "-H" || a == "--header") && hasValue) {
            why = reader.attribute("header", value());
        } else if (a == "--body" && hasValue) {
            why = reader.attribute("body", value());
        } else if (a == "--ip" && hasValue) {
            why = reader.attribute("ip", value());
        } else if (a == "--expect" && hasValue) {
            why = reader.attribute("expect", value());
        } else if (a == "--https") {
            why = reader.attribute("https", "");
        } else if (plugin.empty() && !a.empty() && a.front() != '-') {
            plugin = std::string(a);
        } else {
            // The quoted argument is cut to 64 bytes.
            return usage("unexpected \"" + std::string(a.substr(0, 64)) + "\"");
        }
        if (!why.empty()) return usage(why);
    }
    if (plugin.empty()) return usage("no plug-in named");

    // A path without a slash would send dlopen through the library path.
    std::string path = plugin.find('/') == std::string::npos ? "./" + plugin : plugin;
    Report report = run(path, reader.steps(), limits);
    // The text report needs the steps to number them and show order lines. The JSON report lists
    // only what the Report holds.
    std::string out = json ? jsonReport(plugin, report) : textReport(plugin, reader.steps(), report);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    // The exit status follows report.passed(), the same verdict printed as PASS or FAIL.
    return report.passed() ? kPass : kFail;
}
