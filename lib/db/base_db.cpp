/*
 * Holds a store's connection and path, and runs SQL on that connection for the stores built on it.
 * Queries go through runQuery, while a single-statement batch goes through runBatch, which hands
 * one step to runSteps. Both runQuery and runSteps refuse a null connection and lock it before
 * preparing anything. The two fields have their own mutex, held just long enough to copy or
 * replace them.
 */
#include "lib/db/base_db.h"
#include "lib/logger/components.h"

#include "lib/db/db_log.h"

namespace dz::db {

DZ_PACKAGE_LOGGER(Log, "lib_db")

const Error& ErrUserNotFound() {
  static const Error err = Error::Sentinel("user not found");
  return err;
}

Error NotInitialized(std::string_view path) {
  return Errorf("DB '{}' hasn't been initialized", path);
}

std::string baseDb::path() const {
  std::lock_guard lock(fields_mu_);
  return path_;
}

// Returns a shared reference, so the caller's connection stays open even if setHandle replaces it
// meanwhile.
std::shared_ptr<Connection> baseDb::handle() const {
  std::lock_guard lock(fields_mu_);
  return db_;
}

void baseDb::setHandle(std::shared_ptr<Connection> db, std::string path) {
  std::lock_guard lock(fields_mu_);
  db_ = std::move(db);
  path_ = std::move(path);
}

void baseDb::setHandle(std::shared_ptr<Connection> db) {
  std::lock_guard lock(fields_mu_);
  db_ = std::move(db);
}

Status baseDb::runQuery(Connection* conn, std::string_view path, std::string_view sql,
                        const std::function<Status(Statement&)>& use) {
  if (conn == nullptr) return Fail(NotInitialized(path));
  // Declared before the statement, so the lock is released only after the statement has been
  // finalised.
  auto lock = conn->Lock();
  auto stmt = conn->Prepare(sql);
  if (!stmt) return Fail(stmt.error());
  return use(*stmt);
}

Status baseDb::runBatch(Connection* conn, std::string_view path, std::string_view sql, size_t count,
                        const std::function<Status(Statement&, size_t)>& fill,
                        const std::function<std::string(size_t)>& describe) {
  return runSteps(conn, path, {BatchStep{sql, count, fill, describe}});
}

Status baseDb::runSteps(Connection* conn, std::string_view path,
                        const std::vector<BatchStep>& steps) {
  if (conn == nullptr) return Fail(NotInitialized(path));
  auto lock = conn->Lock();

  std::vector<Statement> stmts;
  // Every statement is prepared before BEGIN, so SQL that does not compile fails with no
  // transaction to undo.
  for (const BatchStep& step : steps) {
    auto stmt = conn->Prepare(step.sql);
    if (!stmt) {
      return Fail(
          Wrapf(stmt.error(), "failed to prepare statement: '{}' ({})", step.sql, stmt.error()));
    }
    stmts.push_back(std::move(*stmt));
  }
  if (auto st = Begin(*conn); !st) {
    return Fail(Wrapf(st.error(), "failed to Begin: {}", st.error()));
  }
  // Step counts of 2, 2 and 1 give five runs in list order. A count of 0 skips its step, and a
  // batch without entries still commits an empty transaction.
  for (size_t k = 0; k < steps.size(); ++k) {
    const BatchStep& step = steps[k];
    for (size_t i = 0; i < step.count; ++i) {
      if (auto st = step.fill(stmts[k], i); !st) {
        Error err = Wrapf(st.error(), "fill statement failed, sql: '{}', entry: {} ({})", step.sql,
                          step.describe(i), st.error());
        // A fill may leave its statement part-way through; the reset ends such a run before the
        // rollback.
        for (Statement& stmt : stmts) stmt.Reset();
        if (auto rb = Rollback(*conn); !rb) {
          LOG_ERROR(Log(), "failed to end transaction ({})", rb.error());
        }
        return Fail(err);
      }
    }
  }
  // A commit that fails has written nothing, so the batch reports it rather
  // than success; the transaction is then abandoned so the connection is
  // usable again.
  for (Statement& stmt : stmts) stmt.Reset();
  if (auto st = Commit(*conn); !st) {
    LOG_ERROR(Log(), "failed to end transaction ({})", st.error());
    (void)Rollback(*conn);
    return Fail(Wrapf(st.error(), "failed to end transaction ({})", st.error()));
  }
  return Ok();
}

}  // namespace dz::db
