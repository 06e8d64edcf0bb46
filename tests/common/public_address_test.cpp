/*
 * Tests the public-address lookup, which fetches a first page, follows the iframe it embeds and
 * reads the address and the location from the embedded page's text. WhatIsMyIpSite wraps a
 * TestHttpServer that answers with the frame page when the request line holds /frame and with the
 * first page otherwise, and counts the requests it got. The tests build pages from the GBK marker
 * strings, check the returned address and the location out-parameter, then check that
 * lookupPublicAddress takes its first URL from publicIp_url in config.ini under the run directory.
 */
#include "common/public_address.h"

#include <gtest/gtest.h>

#include <string>

#include "common/gbk_text.h"
#include "common/run_dir.h"
#include "tests/common/test_http_server.h"
#include "tests/support/temp_dir.h"

namespace raven {
namespace {

using test::httpResponse;
using test::ReceivedRequest;
using test::TestHttpServer;

const std::string kAddressStart = std::string("\xC4\xFA\xB5\xC4IP\xCA\xC7") + kGbkColon + "[";  // "您的IP是：["
const std::string kLocationStart = std::string("\xC0\xB4\xD7\xD4") + kGbkColon;             // "来自："
const std::string kLocationText = "\xB1\xB1\xBE\xA9";                      // a GBK place name

// Serves the first page at "/" and the embedded page at "/frame".
class WhatIsMyIpSite {
public:
    WhatIsMyIpSite(std::string firstPage, std::string framePage)
        : first_(std::move(firstPage)), frame_(std::move(framePage)), server_([this](const ReceivedRequest &r) {
              bool frame = r.requestLine().find("/frame") != std::string::npos;
              return std::optional<std::string>(httpResponse("200 OK", "", frame ? frame_ : first_));
          }) {}

    std::string url(const std::string &path = "/") const { return server_.url(path); }
    std::size_t asks() const { return server_.requests().size(); }

private:
    std::string first_;  // set before the server thread starts, read-only afterwards
    std::string frame_;
    TestHttpServer server_;
};

std::string framePage(bool withLocation) {
    // The address lies between kAddressStart and "]"; the location, when there, runs from
    // kLocationStart to "</center>".
    std::string page = "<html><center>" + kAddressStart + "203.0.113.7]";
    if (withLocation) page += " " + kLocationStart + kLocationText + "</center>";
    return page + "</html>";
}

std::string firstPageFor(const std::string &frameUrl) {
    return "<html><body><iframe src=\"" + frameUrl + "\" rel=\"nofollow\" width=\"100%\"></iframe></body></html>";
}

TEST(PublicAddress, ReadsAddressAndLocationThroughTheEmbeddedPage) {
    struct Case {
        bool withFrame;
        bool withLocation;
        std::string address;
        std::string location;
    };
    for (const Case &c : {Case{true, true, "203.0.113.7", kLocationText}, Case{true, false, "203.0.113.7", ""},
                          Case{false, true, "", ""}}) {
        WhatIsMyIpSite frameSite("", framePage(c.withLocation));
        WhatIsMyIpSite site(c.withFrame ? firstPageFor(frameSite.url("/frame")) : "<html>changed layout</html>", "");
        // Starts as "stale" so the test sees it overwritten, with empty text when there is no
        // location or no frame.
        std::string location = "stale";
        EXPECT_EQ(lookupPublicAddressFrom(site.url("/"), location), c.address);
        EXPECT_EQ(location, c.location);
    }
}

TEST(PublicAddress, FirstPageComesFromTheSettingAndEmptySkips) {
    WhatIsMyIpSite frameSite("", framePage(true));
    WhatIsMyIpSite site(firstPageFor(frameSite.url("/frame")), "");
    test::TempDir dir;
    const std::string before = runDirectory();
    setRunDirectory(dir.path());

    test::writeFile(dir.file("config.ini"), "[sys]\r\npublicIp_url=" + site.url("/") + "\r\n");
    std::string location;
    EXPECT_EQ(lookupPublicAddress(location), "203.0.113.7");
    EXPECT_EQ(location, kLocationText);
    // One lookup asks each site exactly once.
    EXPECT_EQ(site.asks(), 1u);
    EXPECT_EQ(frameSite.asks(), 1u);

    test::writeFile(dir.file("config.ini"), "[sys]\r\npublicIp_url=\r\n");
    EXPECT_EQ(lookupPublicAddress(location), "");
    EXPECT_EQ(location, "");
    // An empty setting makes no request, and both the address and location come back empty.
    EXPECT_EQ(site.asks(), 1u);

    setRunDirectory(before);
}

}  // namespace
}  // namespace raven
