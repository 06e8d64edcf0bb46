// handleSet: POST "/linkwisp/set" publishes the page behind a short path,
// on the path's set-key or an authorisation code.
#include "common/encoding.h"
#include "common/log_text.h"
#include "plugins/linkwisp/form.h"
#include "plugins/linkwisp/key_hash.h"
#include "plugins/linkwisp/linkwisp.h"
#include "plugins/linkwisp/pages.h"
#include "plugins/linkwisp/texts.h"

namespace raven::linkwisp {

// Reads the form, checks the path and key, and compares the key with the path's stored set-key or
// an authorisation code. It then uploads the content as UTF-8 under urlRoot, purges the CDN's copy
// and answers with a notice page. Every return goes through finish once, by way of reply.
void Linkwisp::handleSet(const Request &request, Generation &gen) {
    const Settings &s = gen.settings;
    const std::string form = decodeForm(request.body);
    std::string path = formField(form, "param_url=");
    const std::string key = formField(form, "param_key=");
    const std::string content = lastFormField(form, "param_content=");

    // Path and content come from the visitor: capped and kept on one line.
    auto lineText = [&](std::string_view head) {
        // path is captured by reference, so lines written after the path is replaced with its
        // normalised form show that form. The key only ever appears through maskSecret.
        return std::string(head) + std::string(texts::kColon) + "ip(" + request.ip + "),url(" + logValue(path) +
               "),key(" + maskSecret(key) + "),content(" + logValue(content) + ").";
    };
    auto reply = [&](const std::string &page, std::string_view head, std::string_view colour) {
        std::string text = lineText(head);
        finish(request, page, "set", "Linkwisp/set", text, text, colour);
    };
    auto fail = [&](std::string_view head, std::string_view reason) {
        // Every failure notice links back to the set form (s.urlSet) under the kBack label.
        reply(renderNotice(pluginFolder_, texts::kSubmitFailed, reason, s.urlSet, texts::kBack), head, "red");
    };

    // The emptiness test uses the raw path, but acceptability is judged on the normalised one, and
    // only that form is used from here on.
    const std::string normalised = normalisePath(path);
    if (path.empty() || key.empty() || !shortPathAcceptable(normalised)) {
        fail("fail(error param)", texts::kFillSetFields);
        return;
    }
    path = normalised;

    const std::optional<std::string> storedKey = gen.store->firstSetKey(path);
    // The slow hash runs outside the store's lock.
    const bool allowed = storedKey && (verifyKey(*storedKey, key) || isSuperPassword(s.superPassword, key));
    // A path with no row gives no stored key, so the visitor sees the same text whether the path
    // is unknown or the key is wrong.
    if (!allowed) {
        fail("fail(error check)", texts::kUrlOrKeyWrong);
        return;
    }

    // publicUrl and storePath share their tail, so the URL purged below is the page just uploaded.
    const std::string storePath = s.urlRoot + encodePathForUrl(path);
    const std::string publicUrl = s.urlBase + storePath;
    // The form's content is GBK and is stored as UTF-8. A failed upload stops here, before any
    // purge.
    if (!gen.storage.upload(storePath, convertCharset(content, "GBK", "UTF-8")).ok) {
        fail("fail(error upload)", texts::kSubmitRetry);
        return;
    }
    // A failed purge does not fail the request: the page is already stored, so the visitor still
    // gets the success notice and only the console line turns red.
    if (gen.storage.purge(publicUrl))
        log("Linkwisp/set",
            "upload and update cache success" + std::string(texts::kColon) + "url(" + logValue(path) + ").", "white", false);
    else
        log("Linkwisp/set",
            "upload success but update cache fail" + std::string(texts::kColon) + "url(" + logValue(path) +
                "),may be need sometime work. suggegt update by hand.",
            "red", false);
    // The success notice links to the published page under the kLookUp label.
    reply(renderNotice(pluginFolder_, texts::kSubmitted, texts::kUpdated, publicUrl, texts::kLookUp), "success",
          "pink");
}

}  // namespace raven::linkwisp
