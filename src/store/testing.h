// Test support of the store (test binaries only): a store on a fresh file in a temporary directory,
// and a second, raw connection to the same file for looking at (and arranging) rows directly.
#pragma once

#ifndef TOLVEX_TESTING
#error "store/testing.h is test support: only test targets, which link tolvex_testing, include it"
#endif

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing.h"
#include "store/db.h"
#include "store/store.h"

namespace tolvex::store {

// Reaches the store's connection; only while no operation runs.
class StoreTestPeer {
 public:
  static sqlite3* Handle(Store& s) { return s.conn_->handle(); }
};

namespace testing {

inline constexpr const char* kNull = "<NULL>";

using base::testing::TempDir;
using Rows = std::vector<std::vector<std::string>>;

// A raw connection; values are bound as text, NULL reads as kNull.
class Raw {
 public:
  explicit Raw(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db_, 5000);
    Exec("PRAGMA foreign_keys=ON");
  }
  ~Raw() { sqlite3_close_v2(db_); }
  Raw(const Raw&) = delete;

  sqlite3* handle() const { return db_; }

  // Runs sql; returns SQLITE_OK or the failure's code (its message in last_error()).
  int Exec(const std::string& sql, const std::vector<std::string>& args = {}, Rows* out = nullptr) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr);
    if (rc != SQLITE_OK) {
      last_error_ = sqlite3_errmsg(db_);
      return rc;
    }
    for (size_t i = 0; i < args.size(); i++) {
      sqlite3_bind_text(s, static_cast<int>(i + 1), args[i].data(),
                        static_cast<int>(args[i].size()), SQLITE_TRANSIENT);
    }
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      if (out == nullptr) continue;
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(s); c++) {
        const unsigned char* t = sqlite3_column_text(s, c);
        row.push_back(t == nullptr ? kNull : reinterpret_cast<const char*>(t));
      }
      out->push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) last_error_ = sqlite3_errmsg(db_);
    sqlite3_finalize(s);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
  }

  Rows Query(const std::string& sql, const std::vector<std::string>& args = {}) {
    Rows out;
    int rc = Exec(sql, args, &out);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << last_error_;
    return out;
  }

  // The first column of the first row, or kNull when there is no row.
  std::string One(const std::string& sql, const std::vector<std::string>& args = {}) {
    Rows r = Query(sql, args);
    return r.empty() || r[0].empty() ? kNull : r[0][0];
  }

  const std::string& last_error() const { return last_error_; }

 private:
  sqlite3* db_ = nullptr;
  std::string last_error_;
};

// A store on a new file with a raw connection beside it, and a clock the test can move.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/tolvex.db";
    auto s = Open("file:" + path_ +
                  "?_pragma=journal_mode(WAL)&_pragma=busy_timeout(5000)"
                  "&_pragma=foreign_keys(1)&_pragma=synchronous(NORMAL)");
    ASSERT_TRUE(s.has_value()) << s.error().message();
    st_ = std::move(*s);
    now_ = std::chrono::system_clock::now();
    st_->SetClock([this] { return now_; });
    raw_ = std::make_unique<Raw>(path_);
  }

  // Moves the store's clock on.
  void Advance(std::chrono::seconds d) { now_ += d; }

  // A session with its audio row, as the ingest creates it.
  void NewSession(const std::string& id, const std::string& device = "10.0.0.7:5000") {
    auto st = st_->CreateSession(ctx_, id, device, "/data/sessions/" + id + "/audio.pcm");
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  TempDir dir_;
  std::string path_;
  std::shared_ptr<Store> st_;
  std::unique_ptr<Raw> raw_;
  base::Context ctx_ = base::Context::Background();
  std::chrono::system_clock::time_point now_;
};

}  // namespace testing
}  // namespace tolvex::store
