// handleCreate: POST "/linkwisp/creat" creates, re-keys or deletes a short
// path, on an authorisation code from superPassword.
#include "common/datetime.h"
#include "common/log_text.h"
#include "plugins/linkwisp/form.h"
#include "plugins/linkwisp/key_hash.h"
#include "plugins/linkwisp/linkwisp.h"
#include "plugins/linkwisp/pages.h"
#include "plugins/linkwisp/texts.h"

namespace raven::linkwisp {

void Linkwisp::handleCreate(const Request &request, Generation &gen) {
    const Settings &s = gen.settings;
    const std::string form = decodeForm(request.body);
    std::string path = formField(form, "param_url=");
    const std::string setKey = formField(form, "param_password=");
    const std::string type = formField(form, "param_type=");
    const std::string code = lastFormField(form, "param_authKey=");

    // Secrets never reach the log file or the console in the clear; the path
    // is the visitor's, capped and kept on one line.
    auto lineText = [&](std::string_view prefix) {
        return std::string(prefix) + request.ip + "),url(" + logValue(path) + "),key(" + maskSecret(code) + ").";
    };
    auto successConsoleText = [&] {
        return std::string("success") + std::string(texts::kColon) + "ip(" + request.ip + "),url(" + logValue(path) +
               "),key(" + maskSecret(code) + "),set-key(" + maskSecret(setKey) + ").";
    };
    auto prefix = [](std::string_view head) { return std::string(head) + std::string(texts::kColon) + "ip("; };
    auto fail = [&](std::string_view logType, std::string_view category, std::string_view head,
                    std::string_view headline, std::string_view reason) {
        std::string page = renderNotice(pluginFolder_, headline, reason, s.urlCreat, texts::kBack);
        std::string text = lineText(prefix(head));
        finish(request, page, logType, category, text, text, "red");
    };

    // A set-key with a zero byte could never be shown whole on the answer page.
    const std::string normalised = normalisePath(path);
    if (path.empty() || code.empty() || setKey.empty() || setKey.find('\0') != std::string::npos ||
        !shortPathAcceptable(normalised)) {
        fail("creat", "Linkwisp/creat", "fail(error param)", texts::kOperationFailed, texts::kFillCreateFields);
        return;
    }
    path = normalised;
    if (!isSuperPassword(s.superPassword, code)) {
        fail("creat", "Linkwisp/creat", "fail(error key)", texts::kOperationFailed, texts::kBadAuthCode);
        return;
    }

    const std::string storePath = s.urlRoot + encodePathForUrl(path);
    const std::string publicUrl = s.urlBase + storePath;
    const bool exists = pageExists(publicUrl);

    if (type == "creat") {
        if (exists) {
            fail("creat", "Linkwisp/creat", "fail(exist url)", texts::kCreateFailed, texts::kUrlExists);
            return;
        }
        // The slow hashes are made before the lock is taken.
        const std::string codeHash = hashKey(code);
        const std::string setKeyHash = hashKey(setKey);
        // A row of the path counts like a published page: only one create of
        // a path may answer "created", or a later visitor's set-key would be
        // one that can never publish.
        auto outcome = LinkStore::CreateOutcome::Failed;
        if (!codeHash.empty() && !setKeyHash.empty())
            outcome = gen.store->createLink(path, codeHash, setKeyHash, unixTimestampText());
        if (outcome == LinkStore::CreateOutcome::AlreadyThere) {
            fail("creat", "Linkwisp/creat", "fail(exist url)", texts::kCreateFailed, texts::kUrlExists);
            return;
        }
        if (outcome != LinkStore::CreateOutcome::Inserted) {
            fail("creat", "Linkwisp/creat", "fail(error store)", texts::kOperationFailed, texts::kStoreFailed);
            return;
        }
        finish(request, renderCreated(pluginFolder_, path, setKey), "creat", "Linkwisp/creat",
               lineText(prefix("success")), successConsoleText(), "pink");
    } else if (type == "change") {
        const std::string codeHash = exists ? hashKey(code) : std::string();
        const std::string setKeyHash = exists ? hashKey(setKey) : std::string();
        auto outcome = LinkStore::RowOutcome::Missing;
        if (exists)
            outcome = codeHash.empty() || setKeyHash.empty() ? LinkStore::RowOutcome::Failed
                                                             : gen.store->changeKeys(path, codeHash, setKeyHash);
        if (outcome == LinkStore::RowOutcome::Missing) {
            fail("change", "Linkwisp/change", "fail(unexist)", texts::kOperationFailed, texts::kUrlMissing);
        } else if (outcome == LinkStore::RowOutcome::Failed) {
            fail("change", "Linkwisp/change", "fail(error store)", texts::kOperationFailed, texts::kStoreFailed);
        } else {
            finish(request, renderCreated(pluginFolder_, path, setKey), "change", "Linkwisp/change",
                   lineText(prefix("success")), successConsoleText(), "pink");
        }
    } else if (type == "del") {
        if (!exists) {
            fail("del", "Linkwisp/del", "fail(unexist)", texts::kOperationFailed, texts::kUrlMissing);
            return;
        }
        // A path without a row may still have a page: it is removed all the same.
        if (gen.store->deleteFirst(path) == LinkStore::RowOutcome::Failed) {
            fail("del", "Linkwisp/del", "fail(error store)", texts::kDeleteFailed, texts::kStoreFailed);
            return;
        }
        if (!gen.storage.remove(storePath).ok) {
            fail("del", "Linkwisp/del", "fail(error remove)", texts::kDeleteFailed, texts::kRemoveFailed);
            return;
        }
        std::string text = lineText(prefix("success"));
        finish(request, renderNotice(pluginFolder_, texts::kDeleted, "", publicUrl, texts::kCheckIt), "del",
               "Linkwisp/del", text, text, "red");
    }
    // Any other type: no answer, no line.
}

}  // namespace raven::linkwisp
