#pragma once
// A real database file in a private folder, with real folders beside it to use as projects.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "db/database.hpp"
#include "host_database.hpp"

namespace kivo::testing {

class ProjectsDb : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kivo-projects-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = std::filesystem::canonical(tmpl);
    db_.emplace(open_host_database(root_ / "data" / "kivo.sqlite"));
  }
  void TearDown() override {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  db::Connection& conn() { return db_->conn(); }
  const std::filesystem::path& root() const { return root_; }

  // A folder under the private root, created when missing; returned as text.
  std::string folder(const std::string& name) {
    std::filesystem::create_directories(root_ / name);
    return (root_ / name).string();
  }

  void add_session(const std::string& id, std::optional<int64_t> project_id, bool deleted = false) {
    auto st = conn().prepare(
        "INSERT INTO sessions (id, project_id, deleted_at, created_at, updated_at) VALUES (?1, ?2, ?3, 1, 1)");
    st.bind_all(id, project_id, deleted ? std::optional<int64_t>(5) : std::nullopt).exec();
  }

  void exec(const std::string& sql) { conn().exec_batch(sql); }

  int64_t count(const std::string& sql) {
    auto st = conn().prepare(sql);
    st.step();
    return st.get_i64(0);
  }

 private:
  std::filesystem::path root_;
  std::optional<db::Database> db_;
};

}  // namespace kivo::testing
