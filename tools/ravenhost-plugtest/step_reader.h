// The steps of a plugtest run, read from the command line's words or from a
// case file. Both go through StepReader, so both take the same attributes
// with the same bounds:
//
//   GET /path            a request (GET or POST); the attributes below follow it
//     header Name:value  one request header (no control byte)
//     body TEXT          the body; \\ \r \n \t \0 and \xHH stand for their bytes
//     https              it came on the HTTPS listener
//     ip ADDRESS         the client's address (127.0.0.1 when not given)
//     expect STATUS      the status its answer must have; "none": no answer
//   order LINE           a console line for _Event_receiveOrder
//
// In a file each step and each attribute is a line ('#' starts a comment
// line, attribute lines may be indented).
#pragma once

#include "ravenhost/plugtest.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ravenhost::plugtest {

// Bounds of what a run takes in.
inline constexpr std::size_t kMaxTextBytes = 8 * 1024;           // a path, header line, address, console line
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;   // the host's own default
inline constexpr std::size_t kMaxCaseFileBytes = 80 * 1024 * 1024;
inline constexpr std::size_t kMaxSteps = 10000;

class StepReader {
public:
    // Each returns an empty text when taken, else why not.
    std::string request(std::string_view method, std::string_view path);
    std::string attribute(std::string_view key, std::string_view value);
    std::string order(std::string_view line);
    const std::vector<Step> &steps() const { return steps_; }

private:
    std::string add(Step step);
    std::vector<Step> steps_;
};

// \\ \r \n \t \0 \xHH to their bytes; false (and out unspecified) on any other escape.
bool unescapeBytes(std::string_view text, std::string &out);

// Reads a whole case file's text. Empty when taken, else "line N: why".
std::string readCaseText(std::string_view text, StepReader &reader);

}  // namespace ravenhost::plugtest
