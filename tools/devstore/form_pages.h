// The two form pages devstore serves: create/change/delete a short path, and
// set its content. UTF-8 pages whose forms post GBK, as the plug-in reads them.
#pragma once

#include <string>

namespace raven::devstore {

std::string createFormPage(const std::string &hostUrl);
std::string setFormPage(const std::string &hostUrl);
// Links to the two forms.
std::string indexPage();

}  // namespace raven::devstore
