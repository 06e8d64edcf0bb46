// Loads Linkwisp.so the way the host does (dlopen, the seven exports, __init__
// with three host services) from a run directory of its own, with a fake store
// and public site behind it. The host services record what the plug-in says.
#pragma once

#include "common/encoding.h"
#include "host/plugins/raven_plugin.h"
#include "tests/plugins/linkwisp/fake_store.h"
#include "tests/support/temp_dir.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace raven::test {

struct HostLine {
    std::string category, content, colour;
    int debugOnly = 0;
    bool operator==(const HostLine &) const = default;
};
inline std::ostream &operator<<(std::ostream &os, const HostLine &l) {
    return os << "{" << gbkToUtf8Text(l.category) << ", " << gbkToUtf8Text(l.content) << ", " << l.colour << ", "
              << l.debugOnly << "}";
}

struct HostReply {
    int32_t isHttps = 0;
    intptr_t connId = 0;
    int32_t status = 0;
    std::string reason, headers, body;
};

// The host side: plain C callbacks, so their record is process-wide.
class HostRecorder {
public:
    static void log(const char *category, const char *content, const char *colour, int32_t debugOnly) {
        std::lock_guard lock(mutex());
        lines().push_back({category ? category : "", content ? content : "", colour ? colour : "", debugOnly});
    }
    static void sendResponse(int32_t isHttps, intptr_t connId, int32_t status, const char *reason,
                             const char *headers, const void *body, intptr_t bodyLen) {
        std::lock_guard lock(mutex());
        replies().push_back({isHttps, connId, status, reason ? reason : "", headers ? headers : "",
                             std::string(static_cast<const char *>(body), static_cast<std::size_t>(bodyLen))});
    }
    static void sendFile(int32_t, intptr_t, int32_t, const char *, const char *, const char *) {
        std::lock_guard lock(mutex());
        ++fileSends();
    }
    static void clear() {
        std::lock_guard lock(mutex());
        lines().clear();
        replies().clear();
        fileSends() = 0;
    }
    static std::vector<HostLine> takeLines() {
        std::lock_guard lock(mutex());
        return std::exchange(lines(), {});
    }
    static std::vector<HostReply> takeReplies() {
        std::lock_guard lock(mutex());
        return std::exchange(replies(), {});
    }
    static int fileSendCount() {
        std::lock_guard lock(mutex());
        return fileSends();
    }

private:
    static std::mutex &mutex() {
        static std::mutex m;  // guards the three records below
        return m;
    }
    static std::vector<HostLine> &lines() {
        static std::vector<HostLine> v;
        return v;
    }
    static std::vector<HostReply> &replies() {
        static std::vector<HostReply> v;
        return v;
    }
    static int &fileSends() {
        static int n = 0;
        return n;
    }
};

// Percent-encodes every byte but letters and digits, as a browser posts a form.
inline std::string formValue(const std::string &bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (std::isalnum(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

inline std::string createForm(const std::string &url, const std::string &setKey, const std::string &type,
                              const std::string &code) {
    return "param_url=" + formValue(url) + "&param_password=" + formValue(setKey) + "&param_type=" + type +
           "&param_authKey=" + formValue(code);
}

inline std::string setForm(const std::string &url, const std::string &key, const std::string &content) {
    return "param_url=" + formValue(url) + "&param_key=" + formValue(key) + "&param_content=" + formValue(content);
}

// UTF-8 in the test source, GBK as the plug-in speaks it.
inline std::string gbk(const std::string &utf8) { return utf8ToGbk(utf8); }

class LinkwispFixture : public ::testing::Test {
protected:
    static constexpr const char *kIp = "10.0.0.9";

    void SetUp() override {
        HostRecorder::clear();
        namespace fs = std::filesystem;
        folder = run.path() + "/plugins/Linkwisp";
        fs::create_directories(folder + "/web");
        fs::copy_file(LINKWISP_SO, run.path() + "/plugins/Linkwisp.so");
        writeFile(folder + "/web/res-normal.html", "N|[res-tips-word-aaaa]|[res-fail-reason]");
        writeFile(folder + "/web/res-creat-success.html", "C|[random-url]|[random-key]");
        sql(readFile(std::string(LINKWISP_SOURCE_DIR) + "/schema.sql"));
        writeConfig();
    }

    void TearDown() override { unload(); }

    void writeConfig(const std::string &urlBase = "") {
        writeFile(folder + "/config.ini",
                  "[sys]\r\nurl_root=/p\r\nurl_base=" + (urlBase.empty() ? store.base() : urlBase) +
                      "\r\nurl_creat=http://forms/creat\r\nurl_set=http://forms/set\r\n"
                      "superPassword=alpha,beta42\r\n[upyun]\r\nbucket=bkt\r\nuser=op\r\npassword=pw\r\n"
                      "api_root=" + store.base() + "\r\npurge_root=" + store.base() + "\r\n");
    }

    void load() {
        handle = dlopen((run.path() + "/plugins/Linkwisp.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        init = reinterpret_cast<PluginInitFn>(dlsym(handle, RAVEN_PLUGIN_INIT));
        authUrl = reinterpret_cast<PluginGetAuthUrlFn>(dlsym(handle, RAVEN_PLUGIN_GET_AUTH_URL));
        httpAsk = reinterpret_cast<PluginHttpAskFn>(dlsym(handle, RAVEN_PLUGIN_HTTP_ASK));
        receiveOrder = reinterpret_cast<PluginReceiveOrderFn>(dlsym(handle, RAVEN_PLUGIN_RECEIVE_ORDER));
        openWindow = reinterpret_cast<PluginVoidFn>(dlsym(handle, RAVEN_PLUGIN_OPEN_WINDOW));
        reload = reinterpret_cast<PluginVoidFn>(dlsym(handle, RAVEN_PLUGIN_RELOAD));
        end = reinterpret_cast<PluginVoidFn>(dlsym(handle, RAVEN_PLUGIN_END));
        ASSERT_TRUE(init && authUrl && httpAsk && receiveOrder && openWindow && reload && end);
        init(&HostRecorder::log, &HostRecorder::sendResponse, &HostRecorder::sendFile);
    }

    void unload() {
        if (!handle) return;
        end();
        dlclose(handle);
        handle = nullptr;
    }

    // One request through _Event_httpAsk; returns the replies it produced.
    std::vector<HostReply> ask(const std::string &method, const std::string &path, const std::string &body) {
        intptr_t connId = nextConn++;
        httpAsk(0, connId, kIp, method.c_str(), path.c_str(), "", "Host:x", body.empty() ? nullptr : body.data(),
                static_cast<intptr_t>(body.size()));
        return HostRecorder::takeReplies();
    }
    // A POST that must get exactly one 200 "OK" answer; returns its page.
    std::string post(const std::string &path, const std::string &body) {
        auto replies = ask("POST", path, body);
        EXPECT_EQ(replies.size(), 1u);
        if (replies.size() != 1) return {};
        EXPECT_EQ(replies[0].status, 200);
        EXPECT_EQ(replies[0].reason, "OK");
        EXPECT_EQ(replies[0].headers, "");
        return replies[0].body;
    }

    // Lines of the plug-in's log file as {type, content}.
    std::vector<std::pair<std::string, std::string>> logFileLines() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto &entry : std::filesystem::directory_iterator(folder + "/log")) {
            std::string text = readFile(entry.path().string());
            std::size_t pos = 0;
            while (pos < text.size()) {
                std::size_t eol = text.find("\r\n", pos);
                std::string line = text.substr(pos, eol - pos);
                pos = eol == std::string::npos ? text.size() : eol + 2;
                std::vector<std::string> parts;
                std::size_t start = 0;
                for (int i = 0; i < 3; ++i) {
                    std::size_t sep = line.find("\xD8\xAD", start);
                    parts.push_back(line.substr(start, sep - start));
                    start = sep == std::string::npos ? line.size() : sep + 2;
                }
                out.emplace_back(parts[2], line.substr(start));
            }
        }
        return out;
    }
    std::string logFileText() const {
        std::string all;
        for (const auto &entry : std::filesystem::directory_iterator(folder + "/log"))
            all += readFile(entry.path().string());
        return all;
    }

    void sql(const std::string &statements) {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open((folder + "/data.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    // Every row as "su_url|authKey|setKey|time_creat", in row-id order.
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        sqlite3 *db = nullptr;
        sqlite3_open((folder + "/data.db").c_str(), &db);
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db, "SELECT su_url, authKey, setKey, time_creat FROM su_url ORDER BY rowid", -1, &st,
                           nullptr);
        while (st && sqlite3_step(st) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < 4; ++i) {
                auto t = sqlite3_column_text(st, i);
                row += std::string(i ? "|" : "") + (t ? reinterpret_cast<const char *>(t) : "");
            }
            out.push_back(row);
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }

    TempDir run;
    FakeStore store{"bkt", "op", "pw"};
    std::string folder;
    void *handle = nullptr;
    PluginInitFn init = nullptr;
    PluginGetAuthUrlFn authUrl = nullptr;
    PluginHttpAskFn httpAsk = nullptr;
    PluginReceiveOrderFn receiveOrder = nullptr;
    PluginVoidFn openWindow = nullptr;
    PluginVoidFn reload = nullptr;
    PluginVoidFn end = nullptr;
    std::atomic<intptr_t> nextConn{1};
};

}  // namespace raven::test
