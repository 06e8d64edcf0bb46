/*
 * Builds the three HTML pages devstore serves, each as the shared head and style followed by its
 * own markup. Only hostUrl varies: it is escaped into each form's action attribute, followed by
 * the /linkwisp/creat or /linkwisp/set endpoint. The pages are UTF-8, but their forms ask the
 * browser to submit in GBK. The field order is fixed to suit how the plug-in reads the posted
 * body.
 */
#include "tools/devstore/form_pages.h"

namespace raven::devstore {
namespace {

const char *kHead =
    "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Linkwisp</title>\n"
    "<style>body{font-family:sans-serif;max-width:36em;margin:3em auto;padding:0 1em}"
    "label{display:block;margin:.8em 0 .2em}input,select,textarea{width:100%;box-sizing:border-box}"
    "textarea{height:14em}button{margin-top:1em}</style>\n</head>\n<body>\n";

// Enough for a double-quoted attribute: quote, ampersand and '<' are replaced, while '>' and
// single quotes pass unchanged. Example: a"b&c becomes a&quot;b&amp;c.
std::string escapeAttribute(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '"') out += "&quot;";
        else if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else out.push_back(c);
    }
    return out;
}

}  // namespace

// The authorisation code comes last: the plug-in reads it up to the end of the body.
std::string createFormPage(const std::string &hostUrl) {
    return std::string(kHead) + "<h1>短链接：创建、修改、删除</h1>\n<form method=\"post\" action=\"" +
           escapeAttribute(hostUrl) + "/linkwisp/creat\" accept-charset=\"GBK\">\n"
           "<label>短路径（如 /abc）</label><input name=\"param_url\" required>\n"
           "<label>设置密钥</label><input name=\"param_password\" type=\"password\" required>\n"
           "<label>操作</label><select name=\"param_type\">"
           "<option value=\"creat\">创建</option><option value=\"change\">修改密钥</option>"
           "<option value=\"del\">删除</option></select>\n"
           "<label>授权码</label><input name=\"param_authKey\" type=\"password\" required>\n"
           "<button type=\"submit\">提交</button>\n</form>\n</body>\n</html>\n";
}

// The content comes last: it may hold "&" and "=".
std::string setFormPage(const std::string &hostUrl) {
    return std::string(kHead) + "<h1>短链接：发布页面内容</h1>\n<form method=\"post\" action=\"" +
           escapeAttribute(hostUrl) + "/linkwisp/set\" accept-charset=\"GBK\">\n"
           "<label>短路径</label><input name=\"param_url\" required>\n"
           "<label>设置密钥</label><input name=\"param_key\" type=\"password\" required>\n"
           "<label>页面内容（HTML）</label><textarea name=\"param_content\"></textarea>\n"
           "<button type=\"submit\">发布</button>\n</form>\n</body>\n</html>\n";
}

// The links are relative, so they follow whatever address and port the index was reached at.
std::string indexPage() {
    return std::string(kHead) +
           "<h1>Linkwisp devstore</h1>\n<ul>\n<li><a href=\"/form/creat\">创建、修改、删除短路径</a></li>\n"
           "<li><a href=\"/form/set\">发布页面内容</a></li>\n</ul>\n</body>\n</html>\n";
}

}  // namespace raven::devstore
