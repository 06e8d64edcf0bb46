// A fresh run directory, log file and recording pane for tests that drive
// the console log, the commands or the start-up sequence in-process.
#pragma once

#include "common/run_dir.h"
#include "host/log/console_log.h"
#include "host/log/console_view.h"
#include "host/log/host_state.h"
#include "host/log/log_roller.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace raven::test {

struct Recorder : ConsoleView {
    struct Entry {
        StyleIndex index;
        std::string text;
    };
    std::vector<Entry> appended;
    std::vector<std::string> replaced;
    void append(const TextStyle &, StyleIndex index, std::string_view text) override {
        appended.push_back({index, std::string(text)});
    }
    void replaceAll(std::string_view text) override {
        replaced.emplace_back(text);
        appended.clear();
    }
    // The content of entry i: between "] " and the time stamp.
    std::string content(std::size_t i) const {
        const std::string &t = appended.at(i).text;
        std::size_t start = t.find("] ") + 2;
        return t.substr(start, t.rfind("      --< ") - start);
    }
    std::string category(std::size_t i) const {
        const std::string &t = appended.at(i).text;
        std::size_t open = t.find(".[") + 2;
        return t.substr(open, t.find("] ") - open);
    }
};

class ConsoleFixture : public ::testing::Test {
protected:
    void SetUp() override {
        setRunDirectory(dir_.path());
        hostState().console.logFile.open(dir_.file("log"), "console.txt");
        hostState().console.paneLines = 0;
        hostState().debugSwitch = 0;
        hostState().setHeartUrl("");
        setConsoleView(&view_);
    }
    void TearDown() override {
        stopLogRoller();  // a start-up under test started it
        setConsoleView(nullptr);
        hostState().console.logFile.close();
    }
    void writeConfig(const std::string &text) { writeFile(dir_.file("config.ini"), text); }

    TempDir dir_;
    Recorder view_;
};

}  // namespace raven::test
