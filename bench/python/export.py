#!/usr/bin/env python3
"""The Python side of the table export in bench/exchange_bench.cpp: the
same table of the same app file read with sqlite3 and written as CSV (the
csv module) or XLSX (openpyxl, write-only), id first and then the fields'
labels, as the export route writes it.

  export.py csv|xlsx APP.velmodb TABLE OUT COLUMNS LABELS

COLUMNS and LABELS are JSON lists (the fields in order, their labels). It
prints {"seconds", "read_seconds", "write_seconds", "rows", "bytes",
"peak_kb"}: the wall time of the whole export, of the read (every row
fetched into a list) and of the write to OUT, the rows written, the file's
size and the process's high-water mark of resident memory.
"""

import csv
import json
import os
import resource
import sqlite3
import sys
import time


def main(argv):
    if len(argv) != 7 or argv[1] not in ("csv", "xlsx"):
        print(__doc__, file=sys.stderr)
        return 2
    form, db, table, out, columns, labels = argv[1:]
    columns = json.loads(columns)
    labels = json.loads(labels)
    start = time.perf_counter()
    con = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
    select = "SELECT %s FROM \"%s\" ORDER BY \"id\"" % (
        ", ".join('"%s"' % c for c in ["id"] + columns),
        table,
    )
    rows = con.execute(select).fetchall()
    con.close()
    read = time.perf_counter()
    headers = ["id"] + labels
    if form == "csv":
        with open(out, "w", newline="", encoding="utf-8-sig") as f:
            w = csv.writer(f)
            w.writerow(headers)
            w.writerows(rows)
    else:
        import openpyxl

        wb = openpyxl.Workbook(write_only=True)
        ws = wb.create_sheet(table)
        ws.append(headers)
        for r in rows:
            ws.append(r)
        wb.save(out)
    done = time.perf_counter()
    print(
        json.dumps(
            {
                "seconds": done - start,
                "read_seconds": read - start,
                "write_seconds": done - read,
                "rows": len(rows),
                "bytes": os.path.getsize(out),
                "peak_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
            }
        )
    )
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
