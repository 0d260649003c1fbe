// The export outbox: due rows, claims, rescheduling and limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/store.h"
#include "store/testing.h"

namespace tolvex::store {
namespace {

using ::testing::ElementsAre;
using testing::kNull;
using testing::Rows;

// Each test starts with one session "s1" and one note in it, whose id is kept in note_.
class OutboxTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    NewSession("s1");
    ASSERT_TRUE(st_->SaveNote(ctx_, "s1", "m", "note", "{}").has_value());
    note_ = raw_->One("SELECT id FROM notes");
  }

  // Queues an export of the fixture's note for "Patient/1" with an empty encounter. On failure it
  // records a test failure and returns 0.
  int64_t Enqueue(const std::string& vendor = "epic", bool dry_run = false) {
    auto id = st_->EnqueueExport(ctx_, "s1", note_, vendor, "Patient/1", "", dry_run);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or(0);
  }
  // Returns nullopt both when nothing is due and on an error; an error is also recorded as a test
  // failure.
  std::optional<Export> Claim() {
    auto e = st_->ClaimNextExport(ctx_);
    EXPECT_TRUE(e.has_value()) << e.error().message();
    return e.value_or(std::nullopt);
  }
  // The row's status, stored attempts, error and both JSON columns, for checks after a claim, a
  // failure or a finish.
  Rows Row(int64_t id) {
    return raw_->Query(
        "SELECT status, attempts, error, request_json, response_json FROM ehr_exports WHERE id=?",
        {std::to_string(id)});
  }

  std::string note_;
};

TEST_F(OutboxTest, EnqueueAndClaim) {
  // An empty outbox yields no claim and no error.
  EXPECT_FALSE(Claim().has_value());
  int64_t a = Enqueue("epic", true);
  int64_t b = Enqueue("epic", false);  // no de-duplication
  EXPECT_GT(b, a);
  // Both rows start pending with zero stored attempts, and an empty encounter is stored as ""
  // rather than NULL.
  EXPECT_THAT(raw_->Query("SELECT status, attempts, patient_ref, encounter_ref, dry_run "
                          "FROM ehr_exports ORDER BY id"),
              ElementsAre(ElementsAre("pending", "0", "Patient/1", "", "1"),
                          ElementsAre("pending", "0", "Patient/1", "", "0")));
  auto e = Claim();
  ASSERT_TRUE(e.has_value());
  // The lower id is claimed first.
  EXPECT_EQ(e->ID, a);
  EXPECT_EQ(e->SessionID, "s1");
  EXPECT_EQ(e->NoteID, note_);
  EXPECT_EQ(e->Vendor, "epic");
  EXPECT_EQ(e->PatientRef, "Patient/1");
  EXPECT_EQ(e->EncounterRef, "");
  // The first claim reports attempt 1, although the row had 0 stored before the claim.
  EXPECT_EQ(e->Attempts, 1);
  EXPECT_TRUE(e->DryRun);
  ASSERT_TRUE(st_->FinishExport(ctx_, e->ID, "DocumentReference/9", "", "{\"a\":1}", "").has_value());
  // Empty location and response are stored as "", and the error stays NULL.
  EXPECT_THAT(raw_->Query("SELECT status, remote_id, location, request_json, response_json, error "
                          "FROM ehr_exports WHERE id=?", {std::to_string(a)}),
              ElementsAre(ElementsAre("done", "DocumentReference/9", "", "{\"a\":1}", "", kNull)));
  auto second = Claim();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->ID, b);
  EXPECT_FALSE(second->DryRun);
  // Both rows are now done, so nothing is left to claim.
  EXPECT_FALSE(Claim().has_value());
}

// A row inserted directly leaves both references NULL; the claim's COALESCE turns them into empty
// strings.
TEST_F(OutboxTest, NullReferencesReadAsEmpty) {
  ASSERT_EQ(raw_->Exec("INSERT INTO ehr_exports(session_id, note_id, vendor) VALUES('s1', ?, 'canvas')",
                       {note_}),
            SQLITE_OK);
  auto e = Claim();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->PatientRef, "");
  EXPECT_EQ(e->EncounterRef, "");
}

// The delays 10, 40 and 90 seconds are RetryDelay for attempts 1 to 3, and the fourth failure ends
// the export.
TEST_F(OutboxTest, FailuresBackOffThenFailForGood) {
  int64_t id = Enqueue();
  struct Step {
    int delay;  // seconds until due again; 0: failed for good
  };
  const std::vector<Step> steps = {{10}, {40}, {90}, {0}};
  for (size_t i = 0; i < steps.size(); i++) {
    SCOPED_TRACE(i + 1);
    auto e = Claim();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->Attempts, static_cast<int>(i + 1));
    // Only the first failure sends request JSON; later empty ones must leave it in place.
    std::string req = i == 0 ? "{\"req\":1}" : "";
    ASSERT_TRUE(st_->FailExport(ctx_, *e, "HTTP 503", req, "").has_value());
    if (steps[i].delay == 0) {
      // The response was never sent non-empty, so it is still NULL. Stored attempts reached 4 from
      // the four claims.
      EXPECT_THAT(Row(id), ElementsAre(ElementsAre("failed", "4", "HTTP 503", "{\"req\":1}", kNull)));
      // A failed row stays unclaimable however late it gets.
      Advance(std::chrono::hours(1));
      EXPECT_FALSE(Claim().has_value());
      break;
    }
    // Empty request JSON keeps what an earlier attempt stored.
    EXPECT_THAT(Row(id), ElementsAre(ElementsAre("pending", std::to_string(i + 1), "HTTP 503",
                                                 "{\"req\":1}", kNull)));
    // One second short of the due time the row must not be claimable; the next second makes it
    // exactly due.
    Advance(std::chrono::seconds(steps[i].delay - 1));
    EXPECT_FALSE(Claim().has_value()) << "due too early";
    Advance(std::chrono::seconds(1));
  }
}

// The first row is failed and rescheduled 10 s ahead, so the second row, though it has a higher
// id, is claimed first.
TEST_F(OutboxTest, AFutureRowIsSkippedForALaterDueOne) {
  int64_t first = Enqueue();
  auto e = Claim();
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE(st_->FailExport(ctx_, *e, "x", "", "").has_value());
  int64_t second = Enqueue();
  auto next = Claim();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->ID, second);
  EXPECT_FALSE(Claim().has_value());
  // After 10 s the first row's retry time has arrived.
  Advance(std::chrono::seconds(10));
  next = Claim();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->ID, first);
}

// Setting Attempts on the claimed export to 4 makes FailExport end it at once, while the stored
// count stays 1.
TEST_F(OutboxTest, AttemptsSetToTheLimitFailAtOnce) {
  int64_t id = Enqueue();
  auto e = Claim();
  ASSERT_TRUE(e.has_value());
  e->Attempts = 4;
  ASSERT_TRUE(st_->FailExport(ctx_, *e, "vendor not configured: epic", "", "").has_value());
  // Empty request and response JSON leave both columns NULL.
  EXPECT_THAT(Row(id), ElementsAre(ElementsAre("failed", "1", "vendor not configured: epic", kNull, kNull)));
}

TEST_F(OutboxTest, FinishClearsAnEarlierError) {
  int64_t id = Enqueue();
  auto e = Claim();
  // The failure stores "{}" for both request and response, which the finish below replaces.
  ASSERT_TRUE(st_->FailExport(ctx_, *e, "timeout", "{}", "{}").has_value());
  Advance(std::chrono::seconds(10));
  e = Claim();
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE(st_->FinishExport(ctx_, e->ID, "r", "l", "", "").has_value());
  // Two claims give 2 stored attempts. The finish cleared the error, and its empty strings
  // replaced the stored JSON.
  EXPECT_THAT(Row(id), ElementsAre(ElementsAre("done", "2", kNull, "", "")));
}

TEST_F(OutboxTest, RefusedRowsAndCancellation) {
  // References must name existing rows.
  EXPECT_FALSE(st_->EnqueueExport(ctx_, "s1", "no-such-note", "epic", "", "", false).has_value());
  EXPECT_FALSE(st_->EnqueueExport(ctx_, "no-such-session", note_, "epic", "", "", false).has_value());
  // A cancelled context is refused before anything is written.
  base::Context cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  EXPECT_FALSE(st_->EnqueueExport(cancelled, "s1", note_, "epic", "", "", false).has_value());
  // None of the three refused calls left a row.
  EXPECT_EQ(raw_->One("SELECT COUNT(*) FROM ehr_exports"), "0");
  Enqueue();
  // A claim under a cancelled context fails with kCancelled and leaves the row pending.
  auto c = st_->ClaimNextExport(cancelled);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(base::Code::kCancelled));
  EXPECT_EQ(raw_->One("SELECT status FROM ehr_exports"), "pending");
}

}  // namespace
}  // namespace tolvex::store
