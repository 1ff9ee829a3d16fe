/*
 * Gives the transcript tests a throwaway directory per test, ready-made records and helpers to
 * capture output. The fixture creates the root before a test and deletes it afterwards, and the
 * path and file helpers work below its data directory. The record builders fill in fixed
 * timestamps, so equal arguments give equal records.
 */
#pragma once
// Shared pieces of the transcript tests: a private data directory and raw file access.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "test_files.hpp"

#include "support/files.hpp"
#include "transcripts/records.hpp"

namespace kivo::transcripts::testing {

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = files::make_private_temp_dir(std::filesystem::temp_directory_path(), "kivo-transcripts-test-");
    // The data directory is named here but not created, so a test starts with no transcript on
    // disk.
    data_ = root_ / "data";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path transcript(const std::string& id) const { return data_ / "sessions" / (id + ".jsonl"); }

  static std::string slurp(const std::filesystem::path& p) { return kivo::testing::slurp(p); }
  static void spit(const std::filesystem::path& p, const std::string& bytes, bool append = false) {
    kivo::testing::spit(p, bytes, append);
  }

  std::filesystem::path root_;
  std::filesystem::path data_;
};

inline MessageRecord message(const std::string& id, const std::string& text = "hello", const std::string& role = "user") {
  MessageRecord r;
  r.id = id;
  r.role = role;
  r.blocks = Json::array({Json{{"type", "text"}, {"text", text}}});
  r.created_at = "2025-01-01T00:00:00.000Z";
  return r;
}

inline CompactionRecord compaction(const std::string& id) {
  CompactionRecord c;
  c.id = id;
  c.summary = "summary of " + id;
  c.through_message_id = "m1";
  c.tokens_before = 1200;
  c.created_at = "2025-01-01T00:00:01.000Z";
  return c;
}

// Keeps what a writer hands over.
class CountingText : public json::TextSink {
 public:
  void write(std::string_view bytes) override { text += bytes; }
  std::string text;
};

// Captures the log lines written while it lives.
class CapturedLog {
 public:
  // GoogleTest allows one stderr capture at a time, so two of these objects must not overlap.
  CapturedLog() { ::testing::internal::CaptureStderr(); }
  std::string take() {
    // Fetching the captured text also ends the capture, so it may happen once. The text is kept
    // for later calls, and the destructor's call then does nothing more.
    if (!taken_) {
      text_ = ::testing::internal::GetCapturedStderr();
      taken_ = true;
    }
    return text_;
  }
  ~CapturedLog() { take(); }

 private:
  bool taken_ = false;
  std::string text_;
};

inline size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  // The search moves on by one character, so overlapping matches count: "aa" occurs three times in
  // "aaaa".
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace kivo::transcripts::testing
