// The pages outside /share/: a small reachability page at "/" that a leader
// opens from a colleague's computer to see that the server answers there, and
// the interface reference at "/api" (with its source at /api/openapi.yaml).
// The page shows nothing secret: no password, no salt, no member names.
#include <string>
#include <string_view>

#include "store/environment.h"
#include "server/server.h"
#include "store/util.h"
#include "web/api_reference.h"

namespace {

// Replaces the five HTML-special characters with entities so text from state or the request can
// sit in element text and double-quoted attributes: "a<b" becomes "a&lt;b". All other bytes, UTF-8
// included, pass unchanged.
std::string escapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void writePage(ResponseWriter& w, std::string_view contentType, std::string body) {
  w.status = 200;
  w.setHeader("Content-Type", contentType);
  w.body = std::move(body);
  w.written = true;
}

}  // namespace

// Returns false, leaving w untouched, for non-GET methods (HEAD included) and any other path, so
// the caller can route the request elsewhere.
bool Server::servePage(ResponseWriter& w, const Request& r) {
  if (r.method != "GET") return false;
  if (r.path == "/api") {
    writePage(w, "text/html; charset=utf-8", std::string(kApiReferenceHtml));
    return true;
  }
  if (r.path == "/api/openapi.yaml") {
    writePage(w, "application/yaml; charset=utf-8", std::string(kApiDescriptionYaml));
    return true;
  }
  if (r.path != "/") return false;

  std::string school;
  bool closed;
  size_t joined = 0;
  {
    MutexLock lock(mu);
    school = state.SchoolName;
    closed = state.Closed;
    // Kicked members are left out of the joined count.
    for (const Member& m : state.Members)
      if (!m.Kicked) ++joined;
  }
  const bool formal = formalEnv().has_value();
  const std::string host = r.header("Host");
  const std::string port = std::to_string(r.localPort);

  std::string addresses;
  for (const std::string& ip : localIPs())
    addresses += "<li><code>http://" + escapeHTML(ip) + ":" + port + "</code></li>";

  // Every value from state or the request is escaped; only the port, the count, the time and fixed
  // text go in as they are.
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>同校共享数据池 · " +
      escapeHTML(school) +
      "</title><style>"
      "body{font-family:\"Noto Sans CJK SC\",\"WenQuanYi Zen Hei\",\"Microsoft YaHei\",sans-serif;"
      "max-width:40em;margin:2em auto;padding:0 1em;line-height:1.7;color:#222}"
      "h1{font-size:1.8em;margin-bottom:.2em}.ok{color:#17603a;font-weight:bold}"
      ".closed{color:#9a3412;font-weight:bold}code{font-size:1.2em;background:#f3f4f6;"
      "padding:.1em .4em}th{text-align:left;padding-right:1.5em;font-weight:normal;color:#555}"
      "</style></head><body>"
      "<h1 id=\"school\">" +
      escapeHTML(school) + "</h1><p id=\"state\" class=\"" + (closed ? "closed" : "ok") +
      "\">同校共享数据池正在运行" + (closed ? "（共享已被组长关闭，暂时不能读写）" : "") +
      "</p><h2>告诉校内老师的地址</h2><ul id=\"addresses\">" + addresses +
      "</ul><p>老师在工作台里填入上面的地址和组长给的入网口令即可加入（需连同一校内网/热点）。"
      "能在别的电脑上打开本页，就说明那台电脑能连上本服务。</p>"
      "<table><tr><th>本页打开地址</th><td id=\"host\"><code>http://" +
      escapeHTML(host) + "/</code></td></tr><tr><th>模式</th><td id=\"mode\">" +
      (formal ? "正式模式（统一账号）" : "预览模式（校内口令）") +
      "</td></tr><tr><th>已加入成员</th><td id=\"members\">" + std::to_string(joined) +
      " 人</td></tr><tr><th>服务器时间</th><td>" + nowISO() +
      "</td></tr></table>"
      "<p><a id=\"api\" href=\"/api\">接口参考（给工作台开发者）</a></p></body></html>\n";
  writePage(w, "text/html; charset=utf-8", std::move(page));
  return true;
}
