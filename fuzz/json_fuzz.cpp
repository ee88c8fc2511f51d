// The JSON reader and writer on arbitrary bytes. A value that reads must
// write, read back and write again to the same bytes; reading only the first
// value must agree with reading that value alone; the text form of any value
// must be computable.
#include "fuzz_check.h"
#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto whole = json::parse(text);
  if (whole.ok()) {
    const std::string once = json::dump(*whole);
    auto again = json::parse(once);
    FUZZ_CHECK(again.ok(), "written form does not read back", once, again.message());
    const std::string twice = json::dump(*again);
    FUZZ_CHECK(once == twice, "write/read/write changed the bytes", once, twice);
    (void)json::textForm(*whole);
  } else {
    FUZZ_CHECK(!whole.message().empty());
  }

  size_t used = 0;
  auto first = json::parse(text, {.firstValueOnly = true}, &used);
  if (whole.ok()) {
    FUZZ_CHECK(first.ok(), "a whole document has no first value", first.message());
    FUZZ_CHECK(json::dump(*first) == json::dump(*whole), "first value differs from the document");
  }
  if (first.ok()) {
    FUZZ_CHECK(used <= size);
    auto alone = json::parse(text.substr(0, used));
    FUZZ_CHECK(alone.ok(), "the first value does not read alone", text.substr(0, used),
               alone.message());
    FUZZ_CHECK(json::dump(*alone) == json::dump(*first), "first value differs from itself alone",
               json::dump(*alone), json::dump(*first));
  }
  return 0;
}
