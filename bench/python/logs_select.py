"""The run log's text search as a plain SELECT through Python's sqlite3, the
peer of GET /api/admin/logs: the same statement, rows fetched whole.

    python3 logs_select.py LOGS_DB TEXT LIMIT ROUNDS

prints the median and the 99th percentile, in milliseconds."""

import sqlite3
import statistics
import sys
import time

SELECT = (
    "SELECT ts, level, kind, run_id, user_id, message, details FROM logs WHERE 1"
    " AND (message LIKE ? ESCAPE '\\' OR details LIKE ? ESCAPE '\\')"
    " ORDER BY ts DESC, id DESC LIMIT ?"
)


def like(text):
    escaped = text.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_")
    return "%" + escaped + "%"


def main():
    path, text, limit, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    db = sqlite3.connect("file:" + path + "?mode=ro", uri=True)
    pattern = like(text)
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        rows = db.execute(SELECT, (pattern, pattern, limit)).fetchall()
        times.append((time.perf_counter() - start) * 1000)
    times.sort()
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
    print(f"{statistics.median(times):.3f} {p99:.3f} {len(rows)}")


if __name__ == "__main__":
    main()
