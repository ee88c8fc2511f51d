// Class and identity keys on any bytes. The one-pass class-key scanner must
// agree with the rules applied literally, one regular-expression replacement
// per step; the identity key is that key of the cut class text, a bar, and
// the trimmed name cut to 32 code points.
//
// Input: class text, then a NUL, then the name.
#include "fuzz_check.h"
#include "json/json.h"
#include "reference/class_key.h"
#include "store/util.h"
#include "view/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcheck::Input in(data, size);
  const std::string classText(in.until('\0'));
  const std::string name(in.rest());

  const std::string key = normClassKey(classText);
  FUZZ_CHECK(fuzzcheck::validUtf8(key), classText, key);
  const std::string want = referenceClassKey(classText);
  FUZZ_CHECK(key == want, "scanner and literal rules disagree", classText, key, want);

  const Json row = {{"class_text", classText}, {"name", name}};
  const std::string id = identityKey(row);
  const std::string cutClass = cleanText(classText, 32);
  const std::string cutName = cleanText(name, 32);
  FUZZ_CHECK(id == referenceClassKey(cutClass) + "|" + cutName, "identity key", classText, name,
             id);
  return 0;
}
