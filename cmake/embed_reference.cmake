# Writes OUT, a C++ source holding the interface description (YAML) and its
# HTML reference (HTML, when a renderer made one) as two string views. Without
# a rendered reference the HTML is a plain page that shows the description.
# Run as: cmake -DYAML=... -DHTML=... -DOUT=... -P embed_reference.cmake
file(READ "${YAML}" yaml)
if(HTML AND EXISTS "${HTML}")
  file(READ "${HTML}" html)
else()
  string(REPLACE "&" "&amp;" escaped "${yaml}")
  string(REPLACE "<" "&lt;" escaped "${escaped}")
  string(REPLACE ">" "&gt;" escaped "${escaped}")
  set(html "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>fieldhub 接口参考</title></head><body>\n<p>这是接口描述原文（OpenAPI 3.1，也可在 <a href=\"/api/openapi.yaml\">/api/openapi.yaml</a> 取得）。构建时没有找到 HTML 渲染器；生成可读的参考见 README 的说明（make docs）。</p>\n<pre>${escaped}</pre>\n</body></html>\n")
endif()
set(delim "fieldhub_ref")
foreach(text IN ITEMS "${yaml}" "${html}")
  string(FIND "${text}" ")${delim}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "embed_reference: the text holds the raw-string delimiter")
  endif()
endforeach()
file(WRITE "${OUT}.tmp" "// Made by cmake/embed_reference.cmake from docs/openapi.yaml; do not edit.
#include \"web/api_reference.h\"

namespace {
const char kYaml[] = R\"${delim}(${yaml})${delim}\";
const char kHtml[] = R\"${delim}(${html})${delim}\";
}  // namespace

const std::string_view kApiDescriptionYaml(kYaml, sizeof kYaml - 1);
const std::string_view kApiReferenceHtml(kHtml, sizeof kHtml - 1);
")
file(RENAME "${OUT}.tmp" "${OUT}")
