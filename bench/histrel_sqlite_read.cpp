// The floor for a history read: the same rows the history stand-in reads, straight from its archive's
// SQLite file with the stand-in's own query, every column fetched and nothing formatted.
//   histrel_sqlite_read ARCHIVE FROM_FILETIME TO_FILETIME ID...
// Prints the number of rows and the wall time.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s ARCHIVE FROM_FILETIME TO_FILETIME ID...\n", argv[0]);
    return 2;
  }
  std::string ids;
  for (int i = 4; i < argc; ++i) ids += (i > 4 ? "," : "") + std::to_string(std::atol(argv[i]));
  const auto start = std::chrono::steady_clock::now();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "histrel_sqlite_read: cannot open %s\n", argv[1]);
    return 1;
  }
  const std::string sql =
      "SELECT id, time, timei, qlow, qhigh, kind, value FROM samples WHERE time BETWEEN ?1 AND ?2 AND id IN "
      "(" +
      ids + ") ORDER BY time, rowid";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "histrel_sqlite_read: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  sqlite3_bind_int64(stmt, 1, std::atoll(argv[2]));
  sqlite3_bind_int64(stmt, 2, std::atoll(argv[3]));
  long long rows = 0, sum = 0;
  double real_sum = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    ++rows;
    sum += sqlite3_column_int(stmt, 0) + sqlite3_column_int64(stmt, 1) + sqlite3_column_int(stmt, 3) +
           sqlite3_column_int(stmt, 4) + sqlite3_column_int(stmt, 5) + sqlite3_column_int64(stmt, 6);
    real_sum += sqlite3_column_double(stmt, 2);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The sums keep the column reads from being optimised away.
  std::printf("rows=%lld seconds=%.3f check=%lld/%.0f\n", rows, seconds, sum % 1000, real_sum);
  return rows > 0 ? 0 : 1;
}
