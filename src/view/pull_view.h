// The whole-school view: for each module every row grouped by uploader and
// batch, the class summary of the counted rows and the duplicate report.
//
// buildPullView runs under the server mutex and copies what it shows from the
// records field by field, sharing only the immutable Row objects; the view is
// therefore safe to encode after the mutex is released, whatever later
// requests do to the pool. encodePullView writes the response body.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/request.h"
#include "store/pool.h"
#include "view/dedup.h"
#include "view/summary.h"

// The public part of one record.
struct RowView {
  std::string rid;
  std::string batch_label;
  RowPtr row;  // shared with the record; written from Row::encoded
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> modified_by_name;  // absent (null) when never changed
  std::optional<std::string> modified_at;
};

struct BatchInfo {
  std::string batch_label;
  long long n = 0;
  std::string last_at;  // greatest updated_at of the batch's rows, as bytes
};

struct UploaderView {
  std::string member_id;           // created_by
  std::string name;                // created_by_name of the uploader's first record
  std::vector<BatchInfo> batches;  // ascending by batch_label
  std::vector<RowView> rows;       // pool order
};

struct ModuleView {
  std::vector<UploaderView> by_uploader;  // ascending by name
  std::vector<ClassSum> class_summary;
  long long total_rows = 0;
  DedupReport dedup;
};

struct PullView {
  bool ok = true;
  std::string school_name;
  std::string generated_at;
  std::map<std::string, ModuleView> modules;
};

// `records`: the pool's records by module. `module`: the one module to build,
// or empty for all (fitness, then final). A module without a list builds as
// empty. `generatedAt` is stamped into the view as given.
PullView buildPullView(const std::map<std::string, std::vector<Record>>& records,
                       const std::string& schoolName, const std::string& module,
                       const std::string& generatedAt);

// Appends the compact JSON of the view to `out`.
void encodePullView(std::string& out, const PullView& v);
// The same bytes as pieces: the text written around the rows, with each row's
// own encoding (Row::encoded, held by the body) in its place rather than
// copied. The body needs nothing of the view once made.
BodyPieces encodePullPieces(const PullView& v);
