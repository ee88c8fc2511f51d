// The interface reference built into the program: the OpenAPI description
// (docs/openapi.yaml) and its HTML rendering, both made at build time.
#pragma once

#include <string_view>

extern const std::string_view kApiDescriptionYaml;
extern const std::string_view kApiReferenceHtml;
