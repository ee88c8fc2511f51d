// The pool-file loader on any bytes, and the single entries of audit.jsonl
// and history.jsonl on any JSON value. Whatever loads must write out, load
// again and write out to the same bytes; a loaded pool must build and write
// its whole-school view.
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "json/json.h"
#include "store/pool.h"
#include "view/pull_view.h"

namespace {

void checkPool(std::string_view bytes) {
  // Read as the server reads pool.json: the file becomes the first image,
  // and a save from it must write exactly what encoding the pool writes.
  auto file =
      std::make_shared<const PoolImage>(imageOfFile(std::make_shared<const std::string>(bytes)));
  auto pool = decodePool(file->pieces.front(), file.get());
  if (!pool.ok()) {
    FUZZ_CHECK(!pool.message().empty());
    return;
  }
  const std::string once = encodePool(*pool);
  const std::string saved = encodePoolImage(*pool, file.get(), newSaveNumber()).bytes();
  FUZZ_CHECK(saved == once, "the first save differs from the pool's encoding", once, saved);
  auto again = decodePool(once);
  FUZZ_CHECK(again.ok(), "a written pool does not load", once, again.message());
  const std::string twice = encodePool(*again);
  FUZZ_CHECK(once == twice, "load/write changed the pool file", once, twice);

  const PullView view = buildPullView(pool->Records, pool->SchoolName, "", "2024-05-06T07:08:09");
  std::string out;
  encodePullView(out, view);
  auto answer = json::parse(out);
  FUZZ_CHECK(answer.ok() && answer->is_object(), "the pull view is not a JSON object", out);
}

// One line of audit.jsonl or history.jsonl: what decodes must encode, decode
// and encode again to the same bytes.
template <class Decode, class Encode>
void checkEntry(Json v, Decode decode, Encode encode, const char* what) {
  auto entry = decode(v);
  if (!entry.ok()) return;
  std::string once;
  encode(once, *entry);
  auto parsed = json::parse(once);
  FUZZ_CHECK(parsed.ok(), what, once);
  auto back = decode(*parsed);
  FUZZ_CHECK(back.ok(), what, once, back.message());
  std::string twice;
  encode(twice, *back);
  FUZZ_CHECK(once == twice, what, once, twice);
}

void checkEntries(std::string_view bytes) {
  auto v = json::parse(bytes);
  if (!v.ok()) return;
  checkEntry(
      *v, [](Json& j) { return decodeAuditEntry(j); }, encodeAuditEntry, "audit line");
  checkEntry(
      *v, [](Json& j) { return decodeHistEntry(j); }, encodeHistEntry, "history entry");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkPool(bytes);
  checkEntries(bytes);
  return 0;
}
