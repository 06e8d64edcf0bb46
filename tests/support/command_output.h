// What a shell command prints on its standard output, read to its end.
#pragma once

#include <cstdio>
#include <string>

namespace raven::test {

inline std::string commandOutput(const std::string &command) {
    std::string out;
    if (FILE *pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

}  // namespace raven::test
