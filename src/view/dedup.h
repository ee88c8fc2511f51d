// Duplicate detection over the rows of one module.
//
// Rows whose identity key (view/keys.h) no other row of the module shares are
// counted; every set of two or more rows sharing a key becomes a pending
// group with a reason for the teachers to check. Rows are never merged and no
// row is picked as the one to keep: a shared name in a shared class is not
// proof of one student. Nothing here is stored; it is recomputed for every
// view.
#pragma once

#include <string>
#include <vector>

#include "json/json.h"
#include "store/pool.h"

struct PendingRow {
  std::string rid;
  std::string uploader;  // the record's created_by_name
  std::string name;      // the group's cleaned name
  Json class_text;       // the row's members as stored; null when absent
  Json gender;
  Json grade;
  std::string batch_label;
};

struct PendingGroup {
  std::string key;
  std::string reason;
  std::vector<PendingRow> rows;  // at least two, in pool order
};

// Declared element types of DedupReport::merged. Rows are never merged, so
// none is ever created; clients always see an empty list.
struct DroppedRow {
  std::string rid;
  std::string uploader;
  std::string batch_label;
  std::string updated_at;
};

struct MergedGroup {
  std::string key;
  std::string class_text;
  std::string name;
  long long n = 0;
  std::string kept_rid;
  std::string kept_by_name;
  std::vector<DroppedRow> dropped;
};

// The report of one module in the pull view; counted_rows + pending_rows ==
// total_rows.
struct DedupReport {
  long long counted_rows = 0;
  long long total_rows = 0;
  long long pending_rows = 0;
  long long pending_groups = 0;
  bool complete = true;  // pending_rows == 0
  std::vector<MergedGroup> merged;
  std::vector<PendingGroup> pending;
};

// Reason texts, in the order they are tried.
inline constexpr const char* kReasonNoClass = "班级为空，无法判断是否同一学生（请先补全班级）";
inline constexpr const char* kReasonGender =
    "性别不一致，疑似同名同班的两个学生——系统不会自动合并；若核对后确认是同一人重复上传，删除多余一"
    "条即可";
inline constexpr const char* kReasonGrade =
    "年级不一致，疑似同名同班的两个学生——系统不会自动合并；若核对后确认是同一人重复上传，删除多余一"
    "条即可";
inline constexpr const char* kReasonSameName =
    "同名同班多条记录，无法确认是否同一学生（姓名相同不是身份匹配证据）——不自动合并、不计入统计；若"
    "核对后确认是同一人重复上传，删除多余一条即可";

struct DedupResult {
  // Pointers into the caller's list, in ascending byte order of their keys;
  // valid only while that list is unchanged (the caller holds the server
  // mutex while it uses them).
  std::vector<const Record*> counted;
  // In ascending byte order of their keys.
  std::vector<PendingGroup> pending;
};

// `records`: one module's records in pool order. Pure; never fails.
DedupResult dedupRecords(const std::vector<Record>& records);
