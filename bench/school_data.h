// Realistic school data for the benchmarks: class texts in the forms
// teachers type, Chinese names, fitness and final rows, and a pool of records
// spread over 24 teachers and their batches.
#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "store/pool.h"

namespace {

// Includes the awkward cases: an empty text, a bare "班", full-width digits, Chinese numerals past
// ten, Latin, dotted and dashed forms, and grades such as "初四" or "高一"; classText draws one of
// these one time in ten.
const char* const kClassTexts[] = {
    "初一(3)班", "七年级3班",    "7年级（3）班", "初一 3 班",      "初二·5班",
    "8年级 2班", "七年级十二班", "初三二十一班", "九年级（十）班", "高一3班",
    "Class 7A",  "2023级7班",    "7.3",          "初一（３）班",   "八年级(11)班",
    "初二十班",  "9-4",          "初三(2)班",    "七年级1班",      "八年级五班",
    "",          "班",           "初四3班",      "九年级二十三班"};

std::string classText(std::mt19937& rng) {
  // Mostly ordinary forms, with the odd unusual one.
  static const char* const grades[] = {"初一", "初二", "初三", "七年级", "八年级", "九年级"};
  // form picks the shape: 0 (one in ten) takes a kClassTexts entry, 1 to 5 (five in ten) gives
  // "grade(n)班" and 6 to 9 (four in ten) "gradeN班"; for example f = 7, 初二 and n = 11 give "初二11班".
  std::uniform_int_distribution<int> form(0, 9), g(0, 5), c(1, 14);
  int f = form(rng);
  if (f == 0)
    return kClassTexts[std::uniform_int_distribution<size_t>(0, std::size(kClassTexts) - 1)(rng)];
  std::string s = grades[g(rng)];
  int n = c(rng);
  if (f < 6) return s + "(" + std::to_string(n) + ")班";
  return s + std::to_string(n) + "班";
}

std::string name(std::mt19937& rng) {
  static const char* const surnames[] = {
      "王", "李", "张", "刘", "陈", "杨", "黄", "赵", "吴", "周", "徐", "孙", "马", "朱", "胡",
      "郭", "何", "高", "林", "罗", "郑", "梁", "谢", "宋", "唐", "许", "韩", "冯", "邓", "曹"};
  static const char* const given[] = {"伟", "芳", "娜", "敏", "静", "丽", "强", "磊", "军", "洋",
                                      "勇", "艳", "杰", "娟", "涛", "明", "超", "秀", "霞", "平",
                                      "刚", "桂", "英", "华", "玉", "萍", "红", "鹏", "辉", "建",
                                      "文", "宇", "浩", "欣", "怡", "子", "涵", "梓", "轩", "博"};
  std::uniform_int_distribution<size_t> s(0, std::size(surnames) - 1), gv(0, std::size(given) - 1);
  std::string n = surnames[s(rng)];
  n += given[gv(rng)];
  // A second given character is added two times in three, so names are two or three characters
  // long.
  if (rng() % 3 != 0) n += given[gv(rng)];
  return n;
}

std::string hex(std::mt19937_64& rng, int digits) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  // All digits come from one 64-bit draw, lowest nibble first; the callers here ask for 12 or 16.
  uint64_t v = rng();
  for (int i = 0; i < digits; ++i, v >>= 4) s.push_back(kHex[v & 15]);
  return s;
}

std::string stamp(std::mt19937& rng) {
  char buf[32];
  // Month 3 to 6, day 1 to 28, hour 8 to 17, minutes and seconds 0 to 59.
  std::snprintf(buf, sizeof buf, "2024-%02d-%02dT%02d:%02d:%02d", 3 + static_cast<int>(rng() % 4),
                1 + static_cast<int>(rng() % 28), 8 + static_cast<int>(rng() % 10),
                static_cast<int>(rng() % 60), static_cast<int>(rng() % 60));
  return buf;
}

Json fitnessRow(std::mt19937& rng) {
  static const char* const items[] = {"50米跑",     "立定跳远", "坐位体前屈",
                                      "一分钟跳绳", "仰卧起坐", "肺活量"};
  static const char* const bands[] = {"优秀", "良好", "及格", "不及格"};
  Json row = Json::object();
  row["name"] = name(rng);
  row["gender"] = rng() % 2 ? "男" : "女";
  row["class_text"] = classText(rng);
  // Grade is stored as the number 7, 8 or 9.
  row["grade"] = static_cast<double>(7 + rng() % 3);
  Json it = Json::object();
  for (const char* item : items) {
    double score = 50 + static_cast<double>(rng() % 51);
    // raw is text such as "217.3"; score runs 50 to 100 in whole points.
    it[item] = {{"raw", std::to_string(rng() % 300) + "." + std::to_string(rng() % 10)},
                {"score", score},
                {"grade", bands[rng() % 4]}};
  }
  row["items"] = std::move(it);
  row["total"] = {
      {"national",
       {{"score", 50 + static_cast<double>(rng() % 500) / 10}, {"grade", bands[rng() % 4]}}}};
  return row;
}

Json finalRow(std::mt19937& rng) {
  static const char* const parts[] = {"平时", "技能", "体测", "理论"};
  Json row = Json::object();
  row["name"] = name(rng);
  row["gender"] = rng() % 2 ? "男" : "女";
  row["class_text"] = classText(rng);
  row["grade"] = static_cast<double>(7 + rng() % 3);
  Json scores = Json::object();
  for (const char* p : parts) scores[p] = 60 + static_cast<double>(rng() % 41);
  row["scores"] = std::move(scores);
  // total_score runs 60.0 to 100.0 in tenths.
  row["total_score"] = 60 + static_cast<double>(rng() % 401) / 10;
  return row;
}

// A school: 24 teachers, each uploading several batches of both modules;
// one row in twenty was edited after upload. The records lie as pushes leave
// them: each batch is one run of rows of one teacher and label, stamped with
// the moment it was pushed.
[[maybe_unused]] std::map<std::string, std::vector<Record>> makePool(int rowsPerModule) {
  // Fixed seeds make the pool the same on every run for a given rowsPerModule; 64-bit draws feed
  // ids and 32-bit draws everything else.
  std::mt19937 rng(42);
  std::mt19937_64 rng64(7);
  std::vector<std::string> teacherIds;
  for (int t = 0; t < 24; ++t) teacherIds.push_back("m-" + hex(rng64, 12));
  std::map<std::string, std::vector<Record>> pool;
  for (const char* module : kModules) {
    const bool fitness = std::string(module) == "fitness";
    std::vector<Record>& list = pool[module];
    list.reserve(rowsPerModule);
    // Counts batches per teacher within this module, so each teacher's labels number from "第1批";
    // the label's middle figure is teacher % 7, so several teachers share it.
    std::vector<int> batchesOf(teacherIds.size(), 0);
    while (static_cast<int>(list.size()) < rowsPerModule) {
      // A class of 30-60 or a whole grade of a few hundred.
      const int teacher = static_cast<int>(rng() % teacherIds.size());
      // One batch in four is a grade of 200 to 599 rows, the rest a class of 30 to 60.
      const int size = rng() % 4 == 0 ? 200 + static_cast<int>(rng() % 400)
                                      : 30 + static_cast<int>(rng() % 31);
      // The last batch is cut to what is left, so each module ends with exactly rowsPerModule
      // records.
      const int n = std::min(size, rowsPerModule - static_cast<int>(list.size()));
      const std::string label = "2024春-" + std::to_string(teacher % 7) + "-第" +
                                std::to_string(++batchesOf[teacher]) + "批";
      // One stamp for the whole batch: every record of a push shares CreatedAt.
      const std::string pushedAt = stamp(rng);
      for (int i = 0; i < n; ++i) {
        Record r;
        r.Rid = hex(rng64, 16);
        r.Module = module;
        r.BatchLabel = label;
        r.Row = makeRow(fitness ? fitnessRow(rng) : finalRow(rng));
        r.CreatedBy = teacherIds[teacher];
        r.CreatedByName = "老师" + std::to_string(teacher);
        r.CreatedAt = pushedAt;
        r.UpdatedAt = r.CreatedAt;
        // One record in twenty gets a later edit by its own creator, and UpdatedAt then follows
        // ModifiedAt instead of CreatedAt.
        if (rng() % 20 == 0) {
          r.ModifiedBy = r.CreatedBy;
          r.ModifiedByName = r.CreatedByName;
          r.ModifiedAt = stamp(rng);
          r.UpdatedAt = r.ModifiedAt;
        }
        list.push_back(std::move(r));
      }
    }
  }
  return pool;
}

// A whole pool around makePool: its teachers are its members; the join
// password is "join-pass".
[[maybe_unused]] Pool schoolPool(int rowsPerModule) {
  Pool p = std::move(*newPool("实验中学", "school-1", "王组长", "admin-pass", "join-pass"));
  p.Records = makePool(rowsPerModule);
  // The set of (id, name) pairs keeps one member per teacher who created any record, in id order;
  // a teacher never drawn for a batch does not become a member.
  std::set<std::pair<std::string, std::string>> teachers;
  for (const auto& [module, list] : p.Records)
    for (const Record& r : list) teachers.insert({r.CreatedBy, r.CreatedByName});
  for (const auto& [id, name] : teachers) {
    Member m;
    m.ID = id;
    m.Name = name;
    m.JoinedAt = "2024-03-01T08:00:00";
    p.Members.push_back(m);
  }
  return p;
}

}  // namespace
