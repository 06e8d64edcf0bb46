// A plug-in written with the C++ layer, keeping the contract:
//   /sound/hello  200 "hello"
//   /sound/echo   the body back, with what the request showed in headers
//   /sound/later  answered from another thread
//   /sound/twice  answered twice: the layer lets only the first through
//   /sound/file   the file named by the request header X-File
//   /sound/throw  throws before answering: 500 from the layer's edge
//   /sound/badhdr a header value with a line break: refused, so 500
// and console lines "ping" -> "pong"; "bye." at its end.
#include <ravenhost/plugin.hpp>

#include <stdexcept>
#include <string>
#include <thread>

namespace {

class Sound : public ravenhost::Plugin {
    void onInit() override { log("ready", "pink"); }

    std::string authUrl() override { return "/sound/"; }

    void onRequest(const ravenhost::Request &request, ravenhost::Responder responder) override {
        using ravenhost::Answer;
        std::string_view path = request.path();
        if (path == "/sound/hello") {
            responder.send(Answer(200).header("Content-Type", "text/plain").body("hello"));
        } else if (path == "/sound/echo") {
            Answer answer(200);
            answer.header("X-Method", request.method())
                .header("X-Https", request.https() ? "1" : "0")
                .header("X-Client", request.clientAddress())
                .header("X-Referer", request.referer())
                .header("X-Token-Seen", request.header("x-token").value_or("none"))
                .body(std::string(request.body().text()));
            responder.send(answer);
        } else if (path == "/sound/later") {
            // The texts die with this call: the thread gets copies only.
            std::thread later([responder] { responder.send(Answer(202).body("later")); });
            later.join();
        } else if (path == "/sound/twice") {
            bool first = responder.send(Answer(200).body("first"));
            bool second = responder.send(Answer(201).body("second"));
            log(std::string("sent ") + (first ? "1" : "0") + (second ? "1" : "0"));
        } else if (path == "/sound/file") {
            responder.send(Answer(200).file(std::string(request.header("X-File").value_or(""))));
        } else if (path == "/sound/throw") {
            throw std::runtime_error("no such thing");
        } else if (path == "/sound/badhdr") {
            responder.send(Answer(200).header("X-Bad", "a\r\nX-Smuggled: 1"));
        } else {
            responder.send(Answer(404));
        }
    }

    void onOrder(std::string_view line) override {
        if (line == "ping") log("pong");
    }

    void onEnd() override { log("bye.", "pink"); }
};

}  // namespace

RAVENHOST_PLUGIN(Sound, "Sound")
