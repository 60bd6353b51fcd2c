#!/usr/bin/env python3
"""The Python side of bench/sheets_write_bench.cpp.

  sheets_write.py openpyxl ROWS OUT     a one-sheet workbook, openpyxl write-only
  sheets_write.py csv ROWS OUT          the same sheet by the csv module
  sheets_write.py xlsxwriter ROWS OUT   the excel.write rows, xlsxwriter constant_memory
  sheets_write.py xlsxwriter-sheet ROWS OUT  the write_xlsx sheet, xlsxwriter constant_memory
  sheets_write.py json ROWS OUT         those rows as the arguments' JSON text
  sheets_write.py xlsxwriter-json OUT.json OUT
                                        json.loads of that text, then as xlsxwriter

Each prints {"seconds", "cpu_seconds", "peak_kb"}: the time of the write
alone, on the wall and on the CPU (the rows are made before the clocks start,
as the C++ side makes its own before timing),
and the process's high-water mark of resident memory. The cells are made by
the same formulas as in the C++ side, so both write the same values.
"""

import csv
import datetime
import json
import sys
import time

CITIES = ["Paris", "Lyon", "Genève", "Zürich", "Lille", "Nantes", "Bern"]
HEADERS = ["id", "name", "city", "amount", "paid", "day", "quantity", "note", "ratio", "extra"]


def day(r):
    return "2024-%02d-%02d" % (r % 12 + 1, r % 28 + 1)


def cells(r):
    """Row r of the 10-column sheet: int, text, repeated text, decimal,
    boolean, date text, int, text with quotes and commas now and then,
    a long decimal, and an empty cell every fourth row."""
    return [
        r + 1,
        "Customer %d" % r,
        CITIES[r % len(CITIES)],
        (r * 37 % 10007) / 100.0 + 0.25,
        r % 3 == 0,
        day(r),
        r % 97,
        'said "hi", then left' if r % 10 == 0 else "note %d" % r,
        r / 7.0,
        None if r % 4 == 0 else r * 3,
    ]


def record(r):
    """The row's objects of the excel.write call (5 columns)."""
    return {
        "id": r + 1,
        "customer": "Customer %d" % r,
        "amount": (r * 37 % 10007) / 100.0 + 0.25,
        "when": day(r),
        "paid": r % 3 == 0,
    }


def clocks():
    """Wall time and this process's CPU time, in seconds."""
    return time.perf_counter(), time.process_time()


def since(start):
    wall, cpu = clocks()
    return wall - start[0], cpu - start[1]


def peak_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def write_openpyxl(rows, out):
    import openpyxl
    data = [cells(r) for r in range(rows)]
    start = clocks()
    wb = openpyxl.Workbook(write_only=True)
    ws = wb.create_sheet("Data")
    ws.append(HEADERS)
    for row in data:
        ws.append(row)
    wb.save(out)
    return since(start)


def text(v):
    if v is None:
        return ""
    if isinstance(v, bool):
        return "true" if v else "false"
    return str(v)


def write_csv(rows, out):
    data = [cells(r) for r in range(rows)]
    start = clocks()
    with open(out, "w", newline="", encoding="utf-8") as f:
        f.write("\ufeff")
        w = csv.writer(f)
        w.writerow(HEADERS)
        for row in data:
            w.writerow([text(v) for v in row])
    return since(start)


def xlsxwriter_rows(records, out):
    """excel.write's job by hand: bold frozen header, a date for each date
    text, the amount's number format, widths from the longest value."""
    import xlsxwriter
    wb = xlsxwriter.Workbook(out, {"constant_memory": True})
    ws = wb.add_worksheet("Sales")
    bold = wb.add_format({"bold": True})
    money = wb.add_format({"num_format": "#,##0.00"})
    date = wb.add_format({"num_format": "yyyy-mm-dd"})
    columns = []
    for rec in records:
        for k in rec:
            if k not in columns:
                columns.append(k)
    widths = [len(c) for c in columns]
    for i, c in enumerate(columns):
        ws.write_string(0, i, c, bold)
    ws.freeze_panes(1, 0)
    for n, rec in enumerate(records, start=1):
        for i, c in enumerate(columns):
            v = rec.get(c)
            if v is None:
                continue
            if isinstance(v, bool):
                ws.write_boolean(n, i, v)
                width = 5
            elif isinstance(v, (int, float)):
                ws.write_number(n, i, v, money if c == "amount" else None)
                width = len(repr(float(v)).removesuffix(".0"))
            else:
                try:
                    when = datetime.date.fromisoformat(v) if len(v) == 10 else None
                except ValueError:
                    when = None
                if when:
                    ws.write_datetime(n, i, datetime.datetime(when.year, when.month, when.day), date)
                    width = 10
                else:
                    ws.write_string(n, i, v)
                    width = len(v)
            widths[i] = max(widths[i], width)
    for i, w in enumerate(widths):
        ws.set_column(i, i, min(max(w, 6), 60) + 2)
    wb.close()


def write_xlsxwriter_sheet(rows, out):
    """write_xlsx's sheet (the 10 columns under a bold frozen header) in
    xlsxwriter's constant_memory mode, which streams each row to its file."""
    import xlsxwriter
    data = [cells(r) for r in range(rows)]
    start = clocks()
    wb = xlsxwriter.Workbook(out, {"constant_memory": True})
    ws = wb.add_worksheet("Data")
    bold = wb.add_format({"bold": True})
    ws.freeze_panes(1, 0)
    ws.write_row(0, 0, HEADERS, bold)
    for n, row in enumerate(data, start=1):
        for i, v in enumerate(row):
            if v is None:
                continue
            if isinstance(v, bool):
                ws.write_boolean(n, i, v)
            elif isinstance(v, (int, float)):
                ws.write_number(n, i, v)
            else:
                ws.write_string(n, i, v)
    wb.close()
    return since(start)


def write_xlsxwriter(rows, out):
    records = [record(r) for r in range(rows)]
    start = clocks()
    xlsxwriter_rows(records, out)
    return since(start)


def write_xlsxwriter_json(source, out):
    with open(source, encoding="utf-8") as f:
        arguments = f.read()
    start = clocks()
    records = json.loads(arguments)["sheets"]["Sales"]
    xlsxwriter_rows(records, out)
    return since(start)


def main():
    mode = sys.argv[1]
    if mode == "json":
        rows, out = int(sys.argv[2]), sys.argv[3]
        with open(out, "w", encoding="utf-8") as f:
            json.dump({"path": "/files/sales.xlsx", "sheets": {"Sales": [record(r) for r in range(rows)]},
                       "formats": {"amount": "#,##0.00"}}, f, ensure_ascii=False, separators=(",", ":"))
        return
    if mode == "xlsxwriter-json":
        seconds, cpu = write_xlsxwriter_json(sys.argv[2], sys.argv[3])
    else:
        rows, out = int(sys.argv[2]), sys.argv[3]
        seconds, cpu = {"openpyxl": write_openpyxl, "csv": write_csv,
                   "xlsxwriter": write_xlsxwriter,
                   "xlsxwriter-sheet": write_xlsxwriter_sheet}[mode](rows, out)
    print(json.dumps({"seconds": seconds, "cpu_seconds": cpu, "peak_kb": peak_kb()}))


if __name__ == "__main__":
    main()
